// Signed webhooks against a real receiver (tests/peers/webhook_receiver.js,
// the standardwebhooks package's Webhook.verify): every request of a send
// verifies, in both forms of the secret, with and without a body; one
// delivery id per send, the same on a redirect hop to the configured host
// name, new for the next send; a hop to another host name carries none of
// the three lines.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "http_peers.h"
#include "log_capture.h"
#include "outcomes.h"
#include "plugin_host.h"
#include "retry_peers.h"

using namespace testsupport;

namespace {

constexpr const char *kBody = "{\"event\": 1}";

std::string base64(const std::string &bytes) {
    gchar *text = g_base64_encode(reinterpret_cast<const guchar *>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

struct SecretCase {
    const char *name;
    std::string ours;      // webhook_secret
    std::string receiver;  // the same key as the receiver takes it
    const char *method;    // "" for the default GET
    std::string body;      // body parameter ("" for none)
    std::string expected_body;
};
void PrintTo(const SecretCase &c, std::ostream *os) { *os << c.name; }

class SignedWebhooks : public ::testing::TestWithParam<SecretCase> {};

// Two sends: every request verifies, its body is the one signed, and each
// send has its own id of the documented form.
TEST_P(SignedWebhooks, EveryRequestVerifiesWithItsOwnDeliveryId) {
    REQUIRE_TEST_NETNS();
    const SecretCase &c = GetParam();
    WebhookReceiver receiver(c.receiver);
    ASSERT_TRUE(receiver.ok()) << receiver.log();
    Params params {{"upload_url", receiver.url("/hook")}, {"webhook_secret", c.ours}};
    if (c.method[0] != '\0')
        params["method"] = c.method;
    if (!c.body.empty())
        params["body"] = c.body;
    Notifier n("http", params);
    ASSERT_TRUE(n.ok()) << n.create_error();
    for (int i = 0; i < 2; ++i) {
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    ASSERT_TRUE(receiver.wait_deliveries(2)) << receiver.log();
    const auto deliveries = receiver.deliveries();
    ASSERT_EQ(deliveries.size(), 2u);
    const std::regex id_form("msg_[A-Za-z0-9]{24}");
    for (const auto &d : deliveries) {
        EXPECT_TRUE(d.verified) << d.error;
        EXPECT_FALSE(d.repeat);
        EXPECT_EQ(d.body, c.expected_body);
        EXPECT_EQ(d.method, c.method[0] != '\0' ? c.method : "GET");
        EXPECT_TRUE(std::regex_match(d.id, id_form)) << d.id;
        const long long stamp = std::stoll(d.header("webhook-timestamp"));
        EXPECT_LE(std::llabs(stamp - static_cast<long long>(g_get_real_time() / G_USEC_PER_SEC)), 60);
    }
    EXPECT_NE(deliveries[0].id, deliveries[1].id);
    EXPECT_EQ(receiver.ids().size(), 2u);
}

const std::string kRawKey = "HookKeyBytes-0123456789";

INSTANTIATE_TEST_SUITE_P(
    Secrets, SignedWebhooks,
    ::testing::Values(SecretCase {"PrefixedSecretPost", "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw",
                                  "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "POST", kBody, kBody},
                      SecretCase {"PlainSecretPut", kRawKey, base64(kRawKey), "PUT", "x\r\ny", "x\r\ny"},
                      SecretCase {"PostWithoutBody", kRawKey, base64(kRawKey), "POST", "", ""},
                      SecretCase {"GetSignsAnEmptyBody", kRawKey, base64(kRawKey), "", "", ""}),
    [](const auto &c) { return std::string(c.param.name); });

struct HopCase {
    const char *name;
    int status;                 // the first reply's redirect
    const char *receiver_addr;  // kTestAddr4: the configured host name
    bool signed_hop;
    const char *hop_method;
    const char *hop_body;
};
void PrintTo(const HopCase &c, std::ostream *os) { *os << c.name; }

class SignedWebhookHops : public ::testing::TestWithParam<HopCase> {};

// The first request goes to a redirecting peer, the hop to the receiver:
// the same id on both requests to the configured host name, a signature
// over the hop's own body (none after a 303), and no webhook line at all on
// a hop to another host name.
TEST_P(SignedWebhookHops, FollowTheRedirectRuleOfHeaderLines) {
    REQUIRE_TEST_NETNS();
    const HopCase &c = GetParam();
    WebhookReceiver receiver(kExampleWebhookSecret, 0, 204, c.receiver_addr);
    ASSERT_TRUE(receiver.ok()) << receiver.log();
    HttpPeer first(R"({"default": {"status": )" + std::to_string(c.status) + R"(, "location": ")" +
                   receiver.url("/hop") + R"("}})");
    ASSERT_TRUE(first.ok());
    LogCapture logs;
    Notifier n("http", {{"upload_url", first.url("/first")},
                        {"method", "POST"},
                        {"body", "alarm"},
                        {"http_headers", "Content-Type: text/plain\nX-Cam: 7"},
                        {"webhook_secret", kExampleWebhookSecret}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    ASSERT_TRUE(receiver.wait_deliveries(1)) << receiver.log();
    const auto requests = first.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(requests[0], m, std::regex("\r\nwebhook-id: (msg_[A-Za-z0-9]{24})\r\n")))
        << requests[0];
    const std::string first_id = m[1];
    EXPECT_NE(requests[0].find("\r\nwebhook-timestamp: "), std::string::npos);
    EXPECT_NE(requests[0].find("\r\nwebhook-signature: v1,"), std::string::npos);
    const auto hop = receiver.deliveries().at(0);
    EXPECT_EQ(hop.method, c.hop_method);
    EXPECT_EQ(hop.body, c.hop_body);
    if (c.signed_hop) {
        EXPECT_FALSE(r->has_error) << r->message;
        EXPECT_TRUE(hop.verified) << hop.error;
        EXPECT_EQ(hop.id, first_id);
        EXPECT_EQ(hop.header("X-Cam"), "7");
    } else {
        // The receiver refuses the unsigned request with 400, logged only.
        EXPECT_FALSE(hop.verified);
        EXPECT_EQ(hop.error, "Missing required headers");
        EXPECT_EQ(hop.id, "");
        for (const char *name : {"webhook-id", "webhook-timestamp", "webhook-signature", "X-Cam"})
            EXPECT_EQ(hop.header(name), "") << name;
        EXPECT_EQ(logs.count("Redirect to another host, configured header lines not sent"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Hops, SignedWebhookHops,
                         ::testing::Values(HopCase {"SameHost307", 307, kTestAddr4, true, "POST", "alarm"},
                                           HopCase {"SameHost303AsGet", 303, kTestAddr4, true, "GET", ""},
                                           HopCase {"OtherHost307", 307, kTestAddr6, false, "POST", "alarm"}),
                         [](const auto &c) { return std::string(c.param.name); });

// A notifier without webhook_secret sends none of the lines; one with an
// invalid secret that the host did not validate sends nothing.
TEST(SignedWebhooksOff, NoSecretNoLinesAndAnInvalidOneSendsNothing) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 204}})");
    ASSERT_TRUE(peer.ok());
    Notifier plain("http", {{"upload_url", peer.url("/plain")}, {"method", "POST"}, {"body", "b"}});
    ASSERT_TRUE(plain.ok());
    auto r = send_and_wait(plain);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].find("webhook-"), std::string::npos) << peer.requests()[0];

    LogCapture logs;
    Notifier invalid("http", {{"upload_url", peer.url("/invalid")}, {"webhook_secret", "whsec_c2hvcnQ="}});
    ASSERT_TRUE(invalid.ok());
    r = send_and_wait(invalid);
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, "Parameter webhook_secret is invalid"));
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(logs.count_exact(kLevelError, "Parameter webhook_secret is invalid"), 1u);
}

}  // namespace
