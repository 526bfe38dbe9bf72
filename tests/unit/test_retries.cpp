// Retries of HTTP(S) sends against the real HTTP peer (tests/peers/http_peer.py
// scripts: refused first connections, a sequence of replies, a close after
// reading the request), with the retry waits scaled down
// (g_retry_time_scale): how many requests arrived, the planned waits the
// warnings show (within the jitter bounds, or the Retry-After exactly), the
// one FINISHED with the last attempt's outcome, the same webhook-id on every
// attempt, and a destroy during a wait that ends the send at once.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "http_peers.h"
#include "mail_peers.h"
#include "mta_peers.h"
#include "test_ca.h"
#include "log_capture.h"
#include "netns.h"
#include "notify_internal.h"
#include "retry_peers.h"
#include "unit_notifier.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using unittest::ScaleScope;
using unittest::UnitNotifier;

namespace {

// One "Attempt N of M failed, next in S s: TEXT" warning, read back.
struct AttemptLine {
    int attempt = 0, attempts = 0;
    double wait_s = 0;
    std::string text;
};

std::vector<AttemptLine> attempt_lines(const LogCapture &logs) {
    static const std::regex re(R"(^Attempt (\d+) of (\d+) failed, next in (\d+\.\d) s: (.*)$)");
    std::vector<AttemptLine> out;
    for (const LogLine &line : logs.lines()) {
        std::smatch m;
        std::string message = line.message;
        // The plug-in's prefix comes before the text.
        const size_t at = message.find("Attempt ");
        if (at == std::string::npos)
            continue;
        message = message.substr(at);
        if (line.level == kLevelWarning && std::regex_match(message, m, re))
            out.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stod(m[3]), m[4]});
    }
    return out;
}

// The value of a header in one raw request the peer recorded, "" for none.
std::string request_header(const std::string &request, const std::string &name) {
    std::smatch m;
    const std::regex re("(?:^|\r?\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    return std::regex_search(request, m, re) ? m[1].str() : std::string();
}

// A bound of a planned wait (seconds, as the warning shows it).
struct Bound {
    double low, high;
};

struct RetryCase {
    const char *name;
    int refuse_first;
    std::vector<std::string> replies;  // the peer's first replies; 204 after them
    const char *retries;
    double scale;
    size_t requests;             // requests the peer got
    std::vector<Bound> waits;    // one per warning, in order
    const char *text;            // in every warning's TEXT
    const char *error;           // the FINISHED error text contains it; nullptr: no error record
    const char *info = nullptr;  // an info line logged once
};
void PrintTo(const RetryCase &c, std::ostream *os) { *os << c.name; }

// Backoff bounds of retry n: half to all of min(2^(n-1), 60) s.
Bound backoff(int n) {
    const double full = std::min(60.0, static_cast<double>(1 << (n - 1)));
    return {full / 2, full};
}

class HttpRetries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(HttpRetries, TransientAttemptsAreTriedAgainAfterTheirWaits) {
    REQUIRE_TEST_NETNS();
    const RetryCase &c = GetParam();
    HttpPeer peer(retry_script(c.refuse_first, c.replies));
    ASSERT_TRUE(peer.ok()) << peer.log();
    LogCapture logs;
    ScaleScope scale(notify::g_retry_time_scale, c.scale);
    UnitNotifier n("http", {{"upload_url", peer.url("/alarm")}, {"retries", c.retries}});
    ASSERT_NE(n.raw(), nullptr);
    const std::optional<StateReport> r = n.send(milliseconds(30000));
    ASSERT_TRUE(r);
    if (c.error == nullptr) {
        EXPECT_FALSE(r->has_error) << r->message;
    } else {
        EXPECT_TRUE(r->has_error);
        EXPECT_NE(r->message.find(c.error), std::string::npos) << r->message;
    }
    EXPECT_EQ(peer.requests().size(), c.requests);
    if (c.refuse_first > 0) {
        const std::vector<Arrival> arrivals = peer.arrivals();
        ASSERT_EQ(arrivals.size(), static_cast<size_t>(c.refuse_first) + 1);
        for (int i = 0; i < c.refuse_first; ++i)
            EXPECT_TRUE(arrivals[i].refused);
        // Each wait is at least half of its planned backoff, scaled.
        const std::vector<double> gaps = arrival_gaps(arrivals);
        for (size_t i = 0; i < gaps.size(); ++i)
            EXPECT_GE(gaps[i], backoff(static_cast<int>(i) + 1).low * c.scale * 0.9) << "gap " << i;
    }
    const std::vector<AttemptLine> lines = attempt_lines(logs);
    ASSERT_EQ(lines.size(), c.waits.size());
    const int attempts = std::atoi(c.retries) + 1;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].attempt, static_cast<int>(i) + 1);
        EXPECT_EQ(lines[i].attempts, attempts);
        EXPECT_GE(lines[i].wait_s, c.waits[i].low) << "wait " << i;
        EXPECT_LE(lines[i].wait_s, c.waits[i].high) << "wait " << i;
        EXPECT_NE(lines[i].text.find(c.text), std::string::npos) << lines[i].text;
    }
    if (c.info != nullptr) {
        EXPECT_EQ(logs.count_exact(kLevelInfo, c.info), 1u);
    }
}

constexpr const char *k503 = R"({"status": 503})";

INSTANTIATE_TEST_SUITE_P(
    Peers, HttpRetries,
    ::testing::Values(RetryCase {"RefusedTwiceThenAnswered",
                                 2,
                                 {},
                                 "3",
                                 0.1,
                                 1,
                                 {backoff(1), backoff(2)},
                                 "Couldn't connect to server (7)",
                                 nullptr},
                      RetryCase {"RetryAfterSecondsIsTheWait",
                                 0,
                                 {R"({"status": 503, "headers": [["Retry-After", "3"]]})"},
                                 "2",
                                 0.01,
                                 2,
                                 {{3.0, 3.0}},
                                 "HTTP/1.1 503",
                                 nullptr},
                      RetryCase {"RetryAfterImfDate",
                                 0,
                                 {R"({"status": 503, "headers": [["Retry-After", "@HTTPDATE+5@"]]})"},
                                 "2",
                                 0.01,
                                 2,
                                 {{3.0, 5.0}},
                                 "HTTP/1.1 503",
                                 nullptr},
                      RetryCase {"RetryAfterRfc850Date",
                                 0,
                                 {R"({"status": 429, "headers": [["Retry-After", "@RFC850DATE+4@"]]})"},
                                 "1",
                                 0.01,
                                 2,
                                 {{2.0, 4.0}},
                                 "HTTP/1.1 429",
                                 nullptr},
                      RetryCase {"RetryAfterAsctimeDate",
                                 0,
                                 {R"({"status": 503, "headers": [["Retry-After", "@ASCTIMEDATE+4@"]]})"},
                                 "1",
                                 0.01,
                                 2,
                                 {{2.0, 4.0}},
                                 "HTTP/1.1 503",
                                 nullptr},
                      RetryCase {"EveryTransientReplyThen204",
                                 0,
                                 {k503, R"({"status": 429})", R"({"status": 408})", R"({"status": 500})",
                                  R"({"status": 502})", R"({"status": 504})"},
                                 "6",
                                 0.01,
                                 7,
                                 {backoff(1), backoff(2), backoff(3), backoff(4), backoff(5), backoff(6)},
                                 "HTTP/1.1 ",
                                 nullptr},
                      // Run out on a 429: its outcome as without retries, logged only.
                      RetryCase {"RunsOutOn429",
                                 0,
                                 {R"({"status": 429})", R"({"status": 429})"},
                                 "1",
                                 0.01,
                                 2,
                                 {backoff(1)},
                                 "HTTP/1.1 429",
                                 nullptr},
                      RetryCase {"RunsOutOn503",
                                 0,
                                 {k503, k503, k503},
                                 "2",
                                 0.01,
                                 3,
                                 {backoff(1), backoff(2)},
                                 "HTTP/1.1 503",
                                 "503"},
                      RetryCase {"RetryAfterBeyond60EndsTheRetries",
                                 0,
                                 {R"({"status": 503, "headers": [["Retry-After", "120"]]})"},
                                 "3",
                                 0.01,
                                 1,
                                 {},
                                 "",
                                 "503",
                                 "Retry-After of 120 s is beyond 60 s; not retried"},
                      RetryCase {
                          "FinalReplyIsNotRetried", 0, {R"({"status": 404})"}, "3", 0.01, 1, {}, "", nullptr},
                      RetryCase {"NoRetriesWithoutTheParameter", 0, {k503}, "0", 0.01, 1, {}, "", "503"}),
    [](const auto &c) { return std::string(c.param.name); });

// A request that reached the server and got no reply (the peer closes after
// reading it): a GET is tried again; a POST only with webhook_secret, then
// with the same webhook-id on both attempts.
struct CloseCase {
    const char *name;
    const char *method;
    bool signed_;
    size_t requests;
    bool fails;
};
void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }

class HttpRetriesAfterClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(HttpRetriesAfterClose, ARequestThatMayHaveArrivedIsRepeatedOnlyWhereRecognisable) {
    REQUIRE_TEST_NETNS();
    const CloseCase &c = GetParam();
    HttpPeer peer(retry_script(0, {R"({"fault": "close_before_reply"})"}));
    ASSERT_TRUE(peer.ok()) << peer.log();
    LogCapture logs;
    ScaleScope scale(notify::g_retry_time_scale, 0.01);
    std::map<std::string, std::string> params {
        {"upload_url", peer.url("/alarm")}, {"method", c.method}, {"body", "alarm"}, {"retries", "2"}};
    if (c.signed_)
        params["webhook_secret"] = kExampleWebhookSecret;
    UnitNotifier n("http", params);
    ASSERT_NE(n.raw(), nullptr);
    const std::optional<StateReport> r = n.send(milliseconds(30000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_error, c.fails) << r->message;
    if (c.fails) {
        EXPECT_EQ(r->message, "Server returned nothing (no headers, no data) (52)");
    }
    const std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(attempt_lines(logs).size(), c.requests - 1);
    if (c.signed_) {
        const std::string id = request_header(requests[0], "webhook-id");
        EXPECT_EQ(id.rfind("msg_", 0), 0u) << id;
        for (const auto &request : requests)
            EXPECT_EQ(request_header(request, "webhook-id"), id);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, HttpRetriesAfterClose,
                         ::testing::Values(CloseCase {"GetIsRepeated", "GET", false, 2, false},
                                           CloseCase {"PostWithoutSecretIsNot", "POST", false, 1, true},
                                           CloseCase {"SignedPostIsRepeatedWithItsId", "POST", true, 2,
                                                      false}),
                         [](const auto &c) { return std::string(c.param.name); });

// plugin_destroy during a retry's wait (a Retry-After of 30 s, unscaled)
// ends the send at once: FINISHED "Transfer stopped before completion"
// before destroy returns, no second request.
TEST(HttpRetriesDestroy, DestroyDuringAWaitEndsTheSendAtOnce) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(retry_script(0, {R"({"status": 503, "headers": [["Retry-After", "30"]]})"}));
    ASSERT_TRUE(peer.ok()) << peer.log();
    LogCapture logs;
    UnitNotifier n("http", {{"upload_url", peer.url("/alarm")}, {"retries", "2"}});
    ASSERT_NE(n.raw(), nullptr);
    plugin_start(n.raw(), nullptr);
    ASSERT_TRUE(logs.wait_for("Attempt 1 of 3 failed, next in 30.0 s"));
    const auto t0 = steady_clock::now();
    n.destroy();
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_LT(took, 1000);
    const std::vector<StateReport> finished = n.finished();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].has_error);
    EXPECT_EQ(finished[0].message, "Transfer stopped before completion");
    EXPECT_EQ(peer.requests().size(), 1u);
}

// An OAuth token request refused on its connection is a transient failure
// of the send: each attempt asks for the token again; the last attempt's
// failure is the outcome, and the server never gets a request.
TEST(HttpRetriesOAuth, ARefusedTokenRequestIsTriedAgain) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(retry_script(0, {}));
    ASSERT_TRUE(peer.ok()) << peer.log();
    LogCapture logs;
    ScaleScope scale(notify::g_retry_time_scale, 0.01);
    UnitNotifier n("http", {{"upload_url", peer.url("/alarm")},
                            {"oauth2_token_url", std::string("https://") + kTestAddr4 + ":9/token"},
                            {"oauth2_client_id", "cam1"},
                            {"retries", "2"}});
    ASSERT_NE(n.raw(), nullptr);
    const std::optional<StateReport> r = n.send(milliseconds(30000));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_error);
    const std::vector<AttemptLine> lines = attempt_lines(logs);
    ASSERT_EQ(lines.size(), 2u);
    for (const AttemptLine &line : lines)
        EXPECT_EQ(line.text, r->message);
    EXPECT_EQ(peer.requests().size(), 0u);
}

// ---- mail ----------------------------------------------------------------------

// The value of a header field in a recorded message, "" for none.
std::string message_header(const std::string &data, const std::string &name) {
    std::smatch m;
    const std::regex re("(?:^|\r\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    const std::string head = data.substr(0, data.find("\r\n\r\n"));
    return std::regex_search(head, m, re) ? m[1].str() : std::string();
}

struct MailRetryCase {
    const char *name;
    int greylist_first;
    int drop_after_data_first;
    size_t connections;  // the peer saw
    size_t messages;     // the peer recorded (each one with the same Date and Message-ID)
    const char *text;    // in the warning's TEXT
};
void PrintTo(const MailRetryCase &c, std::ostream *os) { *os << c.name; }

class MailRetries : public ::testing::TestWithParam<MailRetryCase> {};

// A greylisting server (450 at RCPT) and one that drops the connection after
// the end of the data (the mail may have arrived: sent again on purpose):
// the second attempt delivers, with the first attempt's Date and Message-ID.
TEST_P(MailRetries, ATransientFailureIsTriedAgainWithTheSameMessage) {
    REQUIRE_TEST_NETNS();
    const MailRetryCase &c = GetParam();
    SmtpPeerOptions opts;
    opts.greylist_first = c.greylist_first;
    opts.drop_after_data_first = c.drop_after_data_first;
    SmtpPeer peer(opts);
    ASSERT_TRUE(peer.ok()) << peer.log();
    LogCapture logs;
    ScaleScope scale(notify::g_retry_time_scale, 0.01);
    UnitNotifier n("smtp", {{"host", peer.addr()},
                            {"port", peer.port_text()},
                            {"email_from", "cam@example.com"},
                            {"email_to", "ops@example.com"},
                            {"subject", "Retry"},
                            {"message", "Alarm"},
                            {"retries", "2"}});
    ASSERT_NE(n.raw(), nullptr);
    const std::optional<StateReport> r = n.send(milliseconds(30000));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(peer.connection_count(), c.connections);
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), c.messages);
    const std::string id = message_header(messages[0].data, "Message-ID");
    const std::string date = message_header(messages[0].data, "Date");
    EXPECT_FALSE(id.empty());
    for (const auto &m : messages) {
        EXPECT_EQ(message_header(m.data, "Message-ID"), id);
        EXPECT_EQ(message_header(m.data, "Date"), date);
        EXPECT_EQ(m.data, messages[0].data);
    }
    const std::vector<AttemptLine> lines = attempt_lines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].attempts, 3);
    EXPECT_GE(lines[0].wait_s, backoff(1).low);
    EXPECT_LE(lines[0].wait_s, backoff(1).high);
    EXPECT_NE(lines[0].text.find(c.text), std::string::npos) << lines[0].text;
}

INSTANTIATE_TEST_SUITE_P(Peers, MailRetries,
                         ::testing::Values(MailRetryCase {"GreylistedFirst", 1, 0, 2, 1, "450"},
                                           MailRetryCase {"DroppedAfterTheData", 0, 1, 2, 2, "(56)"}),
                         [](const auto &c) { return std::string(c.param.name); });

// plugin_destroy during a mail's wait between attempts (no thread holds it)
// ends the send at once.
TEST(MailRetriesDestroy, DestroyDuringAWaitEndsTheSendAtOnce) {
    REQUIRE_TEST_NETNS();
    SmtpPeerOptions opts;
    opts.greylist_first = 5;
    SmtpPeer peer(opts);
    ASSERT_TRUE(peer.ok()) << peer.log();
    LogCapture logs;
    // The first wait of half to one second, stretched to 15 to 30 s.
    ScaleScope scale(notify::g_retry_time_scale, 30.0);
    UnitNotifier n("smtp", {{"host", peer.addr()},
                            {"port", peer.port_text()},
                            {"email_from", "cam@example.com"},
                            {"email_to", "ops@example.com"},
                            {"subject", "Retry"},
                            {"message", "Alarm"},
                            {"retries", "2"}});
    ASSERT_NE(n.raw(), nullptr);
    plugin_start(n.raw(), nullptr);
    ASSERT_TRUE(logs.wait_for("Attempt 1 of 3 failed"));
    const auto t0 = steady_clock::now();
    n.destroy();
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_LT(took, 1000);
    const std::vector<StateReport> finished = n.finished();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].message, "Transfer stopped before completion");
    EXPECT_EQ(peer.connection_count(), 1u);
}

// Postfix greylisting through its policy service: the first attempt is
// deferred with 450 at RCPT, the second is delivered into the mailbox, with
// the policy asked twice for the same pair.
TEST(MailRetriesPostfix, GreylistedByThePolicyThenDelivered) {
    REQUIRE_TEST_NETNS();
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
    LogCapture logs;
    ScaleScope scale(notify::g_retry_time_scale, 0.01);
    UnitNotifier n("smtp", {{"host", kTestAddr4},
                            {"port", std::to_string(postfix.smtp_port())},
                            {"email_from", "cam@example.com"},
                            {"email_to", to},
                            {"subject", "Retry"},
                            {"message", "Alarm"},
                            {"retries", "1"}});
    ASSERT_NE(n.raw(), nullptr);
    const std::optional<StateReport> r = n.send(milliseconds(30000));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message << postfix.log();
    const std::vector<AttemptLine> lines = attempt_lines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("450"), std::string::npos) << lines[0].text;
    ASSERT_TRUE(postfix.wait_mail(user, 1)) << postfix.log();
    EXPECT_NE(postfix.mailbox(user)[0].raw.find("Message-ID: <"), std::string::npos);
    const auto decisions = policy.decisions();
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0].action, "450 4.2.0 Greylisted, try again later");
    EXPECT_EQ(decisions[1].action, "DUNNO");
}

}  // namespace
