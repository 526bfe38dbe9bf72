// The peers of the delivery guarantees, checked with plain libcurl clients
// before the plug-in is tested against them: what each one answers, and
// that its records (requests, messages, arrival times, the receiver's
// verification, the policy's decisions) say what happened.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "http_peers.h"
#include "mail_peers.h"
#include "mta_peers.h"
#include "netns.h"
#include "retry_peers.h"
#include "test_ca.h"

namespace {

using namespace testsupport;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

size_t collect(char *data, size_t size, size_t nmemb, void *userp) {
    static_cast<std::string *>(userp)->append(data, size * nmemb);
    return size * nmemb;
}

struct Outcome {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string headers;
    double before_s = 0, after_s = 0;  // the steady clock around the attempt
};

// One request on a new connection; a POST of body when body is not null.
Outcome fetch(const std::string &url, const char *body = nullptr,
              const std::vector<std::string> &lines = {}) {
    Outcome out;
    CURL *curl = curl_easy_init();
    curl_slist *list = nullptr;
    for (const auto &line : lines)
        list = curl_slist_append(list, line.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    std::string ignored;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ignored);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (body != nullptr)
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    out.before_s = now_s();
    out.code = curl_easy_perform(curl);
    out.after_s = now_s();
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(list);
    return out;
}

struct MailSource {
    std::string data;
    size_t at = 0;
};

size_t read_mail(char *buf, size_t size, size_t nmemb, void *userp) {
    auto *src = static_cast<MailSource *>(userp);
    const size_t n = std::min(size * nmemb, src->data.size() - src->at);
    src->data.copy(buf, n, src->at);
    src->at += n;
    return n;
}

// One mail on a new connection.
Outcome send_mail(const std::string &url, const std::string &from, const std::string &to,
                  const std::string &data) {
    Outcome out;
    MailSource src {data};
    CURL *curl = curl_easy_init();
    curl_slist *rcpt = curl_slist_append(nullptr, to.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_mail);
    curl_easy_setopt(curl, CURLOPT_READDATA, &src);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    out.before_s = now_s();
    out.code = curl_easy_perform(curl);
    out.after_s = now_s();
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(rcpt);
    return out;
}

std::string header_value(const std::string &headers, const std::string &name) {
    std::smatch m;
    const std::regex re("(?:^|\r\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    return std::regex_search(headers, m, re) ? m[1].str() : std::string();
}

class RetryPeers : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_TEST_NETNS(); }
};

// The script of the retry tests: two refused attempts, the transient
// replies with every form of Retry-After, then 204.
TEST_F(RetryPeers, HttpPeerRefusesThenAnswersItsScript) {
    HttpPeer peer(retry_script(2, {
                                      R"({"status": 503, "headers": [["Retry-After", "3"]]})",
                                      R"({"status": 503, "headers": [["Retry-After", "@HTTPDATE+5@"]]})",
                                      R"({"status": 503, "headers": [["Retry-After", "@RFC850DATE+5@"]]})",
                                      R"({"status": 429, "headers": [["Retry-After", "@ASCTIMEDATE+5@"]]})",
                                      R"({"status": 503})",
                                      R"({"status": 408})",
                                      R"({"status": 500})",
                                  }));
    ASSERT_TRUE(peer.ok()) << peer.log();
    const std::string url = peer.url("/alarm");
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < 10; ++i) {
        outcomes.push_back(fetch(url));
        // The peer counts a refusal some time after the kernel gave it.
        ASSERT_TRUE(peer.wait_arrivals(i + 1)) << i;
    }

    // A refusal, not a time-out: at once, with libcurl's "Couldn't connect".
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(outcomes[i].code, CURLE_COULDNT_CONNECT) << i;
        EXPECT_LT(outcomes[i].after_s - outcomes[i].before_s, 1.0) << i;
    }
    const long statuses[] = {503, 503, 503, 429, 503, 408, 500, 204};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(outcomes[i + 2].code, CURLE_OK) << i;
        EXPECT_EQ(outcomes[i + 2].status, statuses[i]) << i;
    }
    EXPECT_EQ(header_value(outcomes[2].headers, "Retry-After"), "3");
    const std::string day = "(Mon|Tue|Wed|Thu|Fri|Sat|Sun)";
    const std::string month = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)";
    EXPECT_TRUE(std::regex_match(header_value(outcomes[3].headers, "Retry-After"),
                                 std::regex(day + ", \\d\\d " + month + " \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
        << outcomes[3].headers;
    EXPECT_TRUE(
        std::regex_match(header_value(outcomes[4].headers, "Retry-After"),
                         std::regex("[A-Z][a-z]+day, \\d\\d-" + month + "-\\d\\d \\d\\d:\\d\\d:\\d\\d GMT")))
        << outcomes[4].headers;
    EXPECT_TRUE(std::regex_match(header_value(outcomes[5].headers, "Retry-After"),
                                 std::regex(day + " " + month + " [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}")))
        << outcomes[5].headers;
    EXPECT_EQ(header_value(outcomes[6].headers, "Retry-After"), "");

    // Every attempt is in the arrivals, in order, on the test's own clock.
    const std::vector<Arrival> arrivals = peer.arrivals();
    ASSERT_EQ(arrivals.size(), 10u);
    for (size_t i = 0; i < arrivals.size(); ++i) {
        EXPECT_EQ(arrivals[i].refused, i < 2) << i;
        EXPECT_GE(arrivals[i].time_s, outcomes[i].before_s - 0.001) << i;
        // A refusal is counted after the kernel gave it, but before the
        // next attempt (the loop above waits for it).
        const double latest = i < 2 ? outcomes[i + 1].before_s : outcomes[i].after_s;
        EXPECT_LE(arrivals[i].time_s, latest + 0.001) << i;
    }
    for (double gap : arrival_gaps(arrivals))
        EXPECT_GE(gap, 0.0);
    const std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(requests.size(), 8u);
    for (const auto &request : requests)
        EXPECT_EQ(request.compare(0, 26, "GET /alarm HTTP/1.1\r\nHost:"), 0) << request;
}

// A POST whose body the peer reads in full, then closes without a reply.
TEST_F(RetryPeers, HttpPeerClosesAfterReadingAPost) {
    HttpPeer peer(retry_script(0, {R"({"fault": "close_before_reply"})"}));
    ASSERT_TRUE(peer.ok()) << peer.log();
    const Outcome first = fetch(peer.url("/alarm"), "{\"alarm\": 1}");
    EXPECT_EQ(first.code, CURLE_GOT_NOTHING);
    const Outcome second = fetch(peer.url("/alarm"), "{\"alarm\": 1}");
    EXPECT_EQ(second.status, 204);
    const std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto &request : requests) {
        EXPECT_EQ(request.compare(0, 22, "POST /alarm HTTP/1.1\r\n"), 0) << request;
        EXPECT_EQ(request.substr(request.size() - 16), "\r\n\r\n{\"alarm\": 1}") << request;
    }
    EXPECT_EQ(peer.arrivals().size(), 2u);
}

TEST_F(RetryPeers, SmtpPeerGreylistsTheFirstAttempt) {
    SmtpPeerOptions opts;
    opts.greylist_first = 1;
    SmtpPeer peer(opts);
    ASSERT_TRUE(peer.ok()) << peer.log();
    const std::string mail = "Subject: alarm\r\nMessage-ID: <1@cam.example>\r\n\r\nmotion\r\n";
    const Outcome first =
        send_mail(peer.url("/cam.example", "smtp"), "cam@example.com", "ops@example.com", mail);
    EXPECT_NE(first.code, CURLE_OK);
    EXPECT_EQ(first.status, 450);
    const Outcome second =
        send_mail(peer.url("/cam.example", "smtp"), "cam@example.com", "ops@example.com", mail);
    EXPECT_EQ(second.code, CURLE_OK);
    const auto connections = peer.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_TRUE(connections[0].has_event("greylisted"));
    EXPECT_FALSE(connections[1].has_event("greylisted"));
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].connection, 2);
    EXPECT_EQ(messages[0].data, mail);
    EXPECT_EQ(peer.arrivals().size(), 2u);
}

// The mail of the first attempt arrives whole; its reply never comes.
TEST_F(RetryPeers, SmtpPeerDropsTheConnectionAfterTheData) {
    SmtpPeerOptions opts;
    opts.drop_after_data_first = 1;
    SmtpPeer peer(opts);
    ASSERT_TRUE(peer.ok()) << peer.log();
    const std::string mail = "Subject: alarm\r\nMessage-ID: <2@cam.example>\r\n\r\nmotion\r\n";
    const Outcome first =
        send_mail(peer.url("/cam.example", "smtp"), "cam@example.com", "ops@example.com", mail);
    EXPECT_NE(first.code, CURLE_OK);
    const Outcome second =
        send_mail(peer.url("/cam.example", "smtp"), "cam@example.com", "ops@example.com", mail);
    EXPECT_EQ(second.code, CURLE_OK);
    const auto connections = peer.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_TRUE(connections[0].has_event("peer-closed-after-data"));
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].data, mail);
    EXPECT_EQ(messages[1].data, mail);
}

// Postfix asks the policy service at RCPT: the first attempt of the pair is
// deferred with 450, the next delivered.
TEST_F(RetryPeers, PostfixGreylistsThroughThePolicyService) {
    GreylistPolicy policy;
    ASSERT_TRUE(policy.ok()) << policy.log();
    TestCa ca;
    const ServerCert cert = ca.issue("mx.notify.test", {"mx.notify.test"}, {kTestAddr4});
    PostfixOptions opts;
    opts.policy_port = policy.port();
    PostfixPeer postfix(cert, opts);
    ASSERT_TRUE(postfix.ok()) << postfix.log();
    const std::string user = mta_users().front();
    const std::string to = user + "@" + kMtaDomain;
    const std::string url = url_base("smtp", kTestAddr4, postfix.smtp_port()) + "/cam.example.com";
    const std::string mail = "From: cam@example.com\r\nTo: " + to +
                             "\r\nSubject: alarm\r\nMessage-ID: <3@cam.example.com>\r\n"
                             "Date: Sat, 26 Dec 2026 02:00:00 +0000\r\n\r\nmotion\r\n";
    const Outcome first = send_mail(url, "cam@example.com", to, mail);
    EXPECT_NE(first.code, CURLE_OK);
    EXPECT_EQ(first.status, 450);
    const Outcome second = send_mail(url, "cam@example.com", to, mail);
    EXPECT_EQ(second.code, CURLE_OK) << postfix.log();
    ASSERT_TRUE(postfix.wait_mail(user, 1)) << postfix.log();
    EXPECT_NE(postfix.mailbox(user)[0].raw.find("Message-ID: <3@cam.example.com>"), std::string::npos);
    const auto decisions = policy.decisions();
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0].action, "450 4.2.0 Greylisted, try again later");
    EXPECT_EQ(decisions[1].action, "DUNNO");
    for (const auto &d : decisions) {
        EXPECT_EQ(d.sender, "cam@example.com");
        EXPECT_EQ(d.recipient, to);
        EXPECT_EQ(d.protocol_state, "RCPT");
        EXPECT_EQ(d.client_address, kTestAddr4);
    }
}

// The published example verifies at the receiver (its clock set to the
// example's time); a changed body with the same id does not, and counts as
// a repeat of the id.
TEST_F(RetryPeers, WebhookReceiverVerifiesThePublishedExample) {
    WebhookReceiver receiver(kExampleWebhookSecret, kExampleWebhookTimestamp);
    ASSERT_TRUE(receiver.ok()) << receiver.log();
    const std::vector<std::string> lines = {
        std::string("webhook-id: ") + kExampleWebhookId,
        "webhook-timestamp: " + std::to_string(kExampleWebhookTimestamp),
        std::string("webhook-signature: ") + kExampleWebhookSignature,
        "Content-Type: application/json",
    };
    const Outcome good = fetch(receiver.url("/hook"), kExampleWebhookBody, lines);
    EXPECT_EQ(good.status, 204);
    const Outcome bad = fetch(receiver.url("/hook"), "{\"test\": 2432232315}", lines);
    EXPECT_EQ(bad.status, 400);
    const Outcome unsigned_request = fetch(receiver.url("/hook"), kExampleWebhookBody);
    EXPECT_EQ(unsigned_request.status, 400);
    ASSERT_TRUE(receiver.wait_deliveries(3)) << receiver.log();
    const auto deliveries = receiver.deliveries();
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_TRUE(deliveries[0].verified) << deliveries[0].error;
    EXPECT_EQ(deliveries[0].body, kExampleWebhookBody);
    EXPECT_EQ(deliveries[0].method, "POST");
    EXPECT_EQ(deliveries[0].target, "/hook");
    EXPECT_EQ(deliveries[0].id, kExampleWebhookId);
    EXPECT_FALSE(deliveries[0].repeat);
    EXPECT_EQ(deliveries[0].header("Webhook-Signature"), kExampleWebhookSignature);
    EXPECT_FALSE(deliveries[1].verified);
    EXPECT_EQ(deliveries[1].error, "No matching signature found");
    EXPECT_TRUE(deliveries[1].repeat);
    EXPECT_FALSE(deliveries[2].verified);
    EXPECT_EQ(deliveries[2].error, "Missing required headers");
    EXPECT_EQ(deliveries[2].id, "");
    EXPECT_EQ(receiver.ids(), std::vector<std::string> {kExampleWebhookId});
    EXPECT_EQ(receiver.arrivals().size(), 3u);
}

// On its own clock, the example is too old to be taken.
TEST_F(RetryPeers, WebhookReceiverRefusesAnOldTimestamp) {
    WebhookReceiver receiver(kExampleWebhookSecret);
    ASSERT_TRUE(receiver.ok()) << receiver.log();
    const Outcome old = fetch(receiver.url("/hook"), kExampleWebhookBody,
                              {std::string("webhook-id: ") + kExampleWebhookId,
                               "webhook-timestamp: " + std::to_string(kExampleWebhookTimestamp),
                               std::string("webhook-signature: ") + kExampleWebhookSignature});
    EXPECT_EQ(old.status, 400);
    ASSERT_TRUE(receiver.wait_deliveries(1));
    EXPECT_EQ(receiver.deliveries()[0].error, "Message timestamp too old");
}

}  // namespace
