// The older forms of libcurl's newer options, on the machine's libcurl: the
// test hook makes the plug-in's probe answer "unknown" for every option, as
// libcurl 7.68 answers, and the plug-in then takes each option's fallback.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "curl_compat.h"
#include "curl_options.h"
#include "http_peers.h"
#include "mail_peers.h"
#include "netns.h"
#include "unit_notifier.h"
#include "vantor.h"

using namespace testsupport;
using unittest::UnitNotifier;

namespace {

// The probe as libcurl 7.68 would answer it, while the scope lives.
class FallbackScope {
public:
    FallbackScope() { notify::force_curl_fallbacks(true); }
    ~FallbackScope() { notify::force_curl_fallbacks(false); }
    FallbackScope(const FallbackScope &) = delete;
    FallbackScope &operator=(const FallbackScope &) = delete;
};

TEST(CurlCompat, ProbeAgreesWithTheLibcurlLoaded) {
    EXPECT_EQ(notify::curl_has_option(notify::CurlOption::kMailRcptAllowFails),
              plugin_uses_option(kMailRcptAllowFailsOption));
    EXPECT_EQ(notify::curl_has_option(notify::CurlOption::kPrereqFunction),
              plugin_uses_option(kPrereqFunctionOption));
    EXPECT_EQ(notify::curl_has_option(notify::CurlOption::kQuickExit), plugin_uses_option(kQuickExitOption));
    {
        FallbackScope fallbacks;
        for (int i = 0; i < static_cast<int>(notify::CurlOption::kCount); ++i)
            EXPECT_FALSE(notify::curl_has_option(static_cast<notify::CurlOption>(i))) << i;
    }
    EXPECT_FALSE(notify::curl_has_option(notify::CurlOption::kCount));
}

// Both forms of the protocol restriction let exactly the listed protocols
// through: a refused one fails before any connection, an allowed one tries
// to connect (to a closed loopback port).
struct ProtocolCase {
    const char *name;
    const char *allowed;
    const char *url;
    CURLcode expected;
};
void PrintTo(const ProtocolCase &c, std::ostream *os) { *os << c.name; }

class CurlCompatProtocols : public ::testing::TestWithParam<std::tuple<ProtocolCase, bool>> {};

TEST_P(CurlCompatProtocols, OnlyTheListedProtocolsAreUsed) {
    const ProtocolCase &c = std::get<0>(GetParam());
    const bool forced = std::get<1>(GetParam());
    std::optional<FallbackScope> fallbacks;
    if (forced)
        fallbacks.emplace();
    CURL *handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(notify::restrict_protocols(handle, c.allowed), CURLE_OK);
    curl_easy_setopt(handle, CURLOPT_URL, c.url);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    EXPECT_EQ(curl_easy_perform(handle), c.expected) << c.url;
    curl_easy_cleanup(handle);
}

const ProtocolCase kProtocolCases[] = {
    {"HttpAllowed", "http,https", "http://127.0.0.1:1/", CURLE_COULDNT_CONNECT},
    {"SmtpRefusedForWeb", "http,https", "smtp://127.0.0.1:1/", CURLE_UNSUPPORTED_PROTOCOL},
    {"HttpRefusedForMail", "smtp,smtps", "http://127.0.0.1:1/", CURLE_UNSUPPORTED_PROTOCOL},
    {"Pop3Allowed", "pop3,pop3s", "pop3://127.0.0.1:1/", CURLE_COULDNT_CONNECT},
    {"CaseIgnored", "HTTP", "http://127.0.0.1:1/", CURLE_COULDNT_CONNECT},
};

INSTANTIATE_TEST_SUITE_P(Forms, CurlCompatProtocols,
                         ::testing::Combine(::testing::ValuesIn(kProtocolCases), ::testing::Bool()),
                         [](const auto &p) {
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) ? "Fallback" : "Probed");
                         });

// Without a pre-request callback every POST opens a connection of its own;
// with it the second one reuses the first's.
TEST(CurlCompat, PostsOpenOneConnectionEachWithoutThePreRequestCallback) {
    REQUIRE_TEST_NETNS();
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "fallback" : "probed");
        std::optional<FallbackScope> fallbacks;
        if (forced)
            fallbacks.emplace();
        HttpPeer peer(R"({"default": {"status": 200}})");
        ASSERT_TRUE(peer.ok());
        UnitNotifier n("http", {{"upload_url", peer.url("/post")}, {"method", "POST"}, {"body", "b"}});
        ASSERT_NE(n.raw(), nullptr);
        for (int i = 0; i < 3; ++i) {
            const auto r = n.send();
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->has_error) << r->message;
        }
        ASSERT_EQ(peer.requests().size(), 3u);
        const bool reuses = !forced && plugin_uses_option(kPrereqFunctionOption);
        EXPECT_EQ(peer.connection_count(), reuses ? 1u : 3u);
    }
}

// Without MAIL_RCPT_ALLOWFAILS libcurl ends the mail at the first refused
// recipient, for every recipient: the send fails naming it. A mail to one
// recipient ends as the server's final word, as with any libcurl.
struct RefusalCase {
    const char *name;
    const char *to;
    bool fails;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class CurlCompatRecipients : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CurlCompatRecipients, RefusedRecipientWithoutAllowFails) {
    REQUIRE_TEST_NETNS();
    const RefusalCase &c = GetParam();
    SmtpPeerOptions opts;
    opts.rcpt_reply = "550 5.1.1 No such user";
    SmtpPeer peer(opts);
    ASSERT_TRUE(peer.ok());
    FallbackScope fallbacks;
    UnitNotifier n("smtp", {{"host", peer.addr()},
                            {"port", peer.port_text()},
                            {"email_from", "cam@example.com"},
                            {"email_to", c.to},
                            {"subject", "s"},
                            {"message", "m"}});
    ASSERT_NE(n.raw(), nullptr);
    const auto r = n.send();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_error, c.fails) << r->message;
    if (c.fails) {
        EXPECT_EQ(r->code, HOST_ERR_SEND);
        EXPECT_EQ(r->message, "Recipient refused: a@example.com: 550 5.1.1 No such user");
    }
    EXPECT_TRUE(peer.messages().empty());
    const auto connections = peer.connections();
    ASSERT_EQ(connections.size(), 1u);
    const std::string &raw = connections[0].raw;
    EXPECT_NE(raw.find("RCPT TO:<a@example.com>\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("RCPT TO:<b@example.com>"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("DATA\r\n"), std::string::npos) << raw;
}

INSTANTIATE_TEST_SUITE_P(Mail, CurlCompatRecipients,
                         ::testing::Values(RefusalCase {"TwoRecipients", "a@example.com, b@example.com",
                                                        true},
                                           RefusalCase {"OneRecipient", "a@example.com", false}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
