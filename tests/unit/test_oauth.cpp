// OAuth 2.0 without a network: the reading of token replies (RFC 6749,
// sections 5.1 and 5.2), the cache time from expires_in, the form body of a
// token request, the Bearer challenge of a 401, and the checks of the
// oauth2_* parameters by validation and, for a host that skips it, by every
// send; and, with real peers, the one time bound of a token request and the
// send it serves.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "http_peers.h"
#include "http_smtp_notify.h"
#include "log_capture.h"
#include "netns.h"
#include "notify_internal.h"
#include "oauth_peers.h"
#include "test_ca.h"
#include "unit_notifier.h"

namespace {

using testsupport::kLevelError;
using testsupport::kLevelWarning;

struct ReplyCase {
    const char *name;
    long status;
    std::string body;
    // Expected: the failure text ("" for a token), whether it is transient,
    // and for a token its text, rotated refresh token and cache time.
    std::string failure;
    bool transient = false;
    std::string token = {};
    std::string refresh = {};
    gint64 lifetime = 0;
};

std::string long_text(char c, std::size_t n) { return std::string(n, c); }

TEST(OAuthReply, ReadsTokensAndNamesEachFailure) {
    const std::string big_token = long_text('t', 4096);
    const std::string deep = long_text('[', 40) + long_text(']', 40);
    const std::vector<ReplyCase> cases = {
        {"bearer", 200, R"({"access_token":"abc","token_type":"Bearer","expires_in":3600})", "", false, "abc",
         "", 3540},
        {"any case, string expiry", 200, R"({"access_token":"abc","token_type":"bEARER","expires_in":"120"})",
         "", false, "abc", "", 60},
        {"fractional expiry", 200, R"({"access_token":"abc","token_type":"bearer","expires_in":90.7})", "",
         false, "abc", "", 30},
        {"no expiry: this send only", 200, R"({"access_token":"abc","token_type":"Bearer"})", "", false,
         "abc", "", 0},
        {"rotated refresh token", 200,
         R"({"access_token":"abc","token_type":"Bearer","refresh_token":"r2","expires_in":600})", "", false,
         "abc", "r2", 540},
        {"large token", 200, R"({"access_token":")" + big_token + R"(","token_type":"Bearer"})", "", false,
         big_token},
        {"201 is a success too", 201, R"({"access_token":"abc","token_type":"Bearer"})", "", false, "abc"},
        {"mac token", 200, R"({"access_token":"abc","token_type":"mac"})",
         "OAuth token type is not Bearer: mac"},
        {"no token type", 200, R"({"access_token":"abc"})", "OAuth token type is not Bearer: (none)"},
        {"hostile token type", 200, R"({"access_token":"abc","token_type":"x\r\n[CRITICAL] y"})",
         "OAuth token type is not Bearer: x\\r\\n[CRITICAL] y"},
        {"no access_token", 200, R"({"token_type":"Bearer"})", "OAuth token reply has no access_token"},
        {"empty access_token", 200, R"({"access_token":"","token_type":"Bearer"})",
         "OAuth token reply has no access_token"},
        {"access_token with a line break", 200,
         R"({"access_token":"abc\r\nX-Injected: 1","token_type":"Bearer"})",
         "OAuth token reply has no access_token"},
        {"access_token with a blank", 200, R"({"access_token":"a b","token_type":"Bearer"})",
         "OAuth token reply has no access_token"},
        {"access_token with a SASL separator", 200, R"({"access_token":"a\u0001b","token_type":"Bearer"})",
         "OAuth token reply has no access_token"},
        {"numeric access_token", 200, R"({"access_token":12,"token_type":"Bearer"})",
         "OAuth token reply has no access_token"},
        {"not JSON", 200, "<html>hello</html>", "OAuth token reply is not JSON"},
        {"an array", 200, R"([{"access_token":"abc"}])", "OAuth token reply is not JSON"},
        {"empty body", 200, "", "OAuth token reply is not JSON"},
        {"nested too deep", 200, deep, "OAuth token reply is not JSON"},
        {"invalid_grant", 400, R"({"error":"invalid_grant","error_description":"Token expired"})",
         "OAuth token request failed: invalid_grant: Token expired"},
        {"error without description", 401, R"({"error":"invalid_client"})",
         "OAuth token request failed: invalid_client"},
        {"hostile description", 400,
         "{\"error\":\"invalid_request\",\"error_description\":\"a\\u001b[31mb\\nc\"}",
         "OAuth token request failed: invalid_request: a\\x1b[31mb\\nc"},
        {"description cut at 200 characters", 400,
         R"({"error":"e","error_description":")" + long_text('d', 500) + R"("})",
         "OAuth token request failed: e: " + long_text('d', 197)},
        {"5xx with JSON error is transient", 503, R"({"error":"temporarily_unavailable"})",
         "OAuth token request failed: temporarily_unavailable", true},
        {"429 is transient", 429, "slow down", "OAuth token request failed: HTTP 429", true},
        {"500 without JSON", 500, "<h1>oops</h1>", "OAuth token request failed: HTTP 500", true},
        {"404 without JSON", 404, "", "OAuth token request failed: HTTP 404"},
        {"error field not a string", 400, R"({"error":7})", "OAuth token request failed: HTTP 400"},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        const notify::TokenReply reply = notify::read_token_reply(c.status, c.body.data(), c.body.size());
        EXPECT_EQ(reply.failure ? std::string(reply.failure.get()) : std::string(), c.failure);
        if (!c.failure.empty()) {
            EXPECT_EQ(reply.transient, c.transient);
            continue;
        }
        ASSERT_TRUE(reply.access_token);
        EXPECT_EQ(reply.access_token.get(), c.token);
        EXPECT_EQ(reply.refresh_token ? std::string(reply.refresh_token.get()) : std::string(), c.refresh);
        EXPECT_EQ(reply.lifetime_s, c.lifetime);
    }
}

TEST(OAuthReply, DescriptionCutCountsCharactersNotBytes) {
    std::string description;
    for (int i = 0; i < 300; ++i)
        description += "\xc3\xa9";  // é
    const std::string body = R"({"error":"e","error_description":")" + description + R"("})";
    const notify::TokenReply reply = notify::read_token_reply(400, body.data(), body.size());
    ASSERT_TRUE(reply.failure);
    std::string expected = "OAuth token request failed: e: ";
    for (int i = 0; i < 197; ++i)
        expected += "\xc3\xa9";
    EXPECT_EQ(reply.failure.get(), expected);
}

TEST(OAuthLifetime, ExpiresInSetsTheCacheTime) {
    const std::map<std::string, gint64> cases = {
        {"3600", 3540}, {"61", 1},        {"60", 0},        {"0", 0},
        {"", 0},        {"-5", 0},        {"12a", 0},       {" 3600", 0},
        {"3600.5", 0},  {"86460", 86400}, {"86461", 86400}, {"999999999999999999999999", 86400},
    };
    for (const auto &[text, lifetime] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(notify::token_lifetime_s(text.c_str()), lifetime);
    }
    EXPECT_EQ(notify::token_lifetime_s(nullptr), 0);
}

TEST(OAuthRequestBody, GrantsAndClientCredentialsAreFormEncoded) {
    struct Case {
        const char *refresh;
        const char *scope;
        const char *secret;
        bool in_body;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, "s", false, "grant_type=client_credentials"},
        {nullptr, "https://mail.example/.default mail.send", "s", false,
         "grant_type=client_credentials&scope=https%3A%2F%2Fmail.example%2F.default%20mail.send"},
        {"r/1+2=", nullptr, "s", false, "grant_type=refresh_token&refresh_token=r%2F1%2B2%3D"},
        {nullptr, nullptr, "s&x=1", true,
         "grant_type=client_credentials&client_id=cam%3A1&client_secret=s%26x%3D1"},
        {"r", "a", nullptr, true, "grant_type=refresh_token&refresh_token=r&scope=a&client_id=cam%3A1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        notify::GCharPtr body(notify::token_request_body(c.refresh, c.scope, "cam:1", c.secret, c.in_body));
        EXPECT_EQ(body.get(), c.expected);
    }
}

TEST(OAuthChallenge, BearerAmongTheChallengesOfWwwAuthenticate) {
    const std::map<std::string, bool> cases = {
        {"WWW-Authenticate: Bearer\r\n", true},
        {"www-authenticate: bearer realm=\"api\", error=\"invalid_token\"\r\n", true},
        {"WWW-Authenticate : Basic realm=\"x\", Bearer realm=\"y\"\r\n", true},
        {"WWW-Authenticate: Basic realm=\"x\"\r\n", false},
        {"WWW-Authenticate: Basic realm=\"a, Bearer b\"\r\n", false},
        {"WWW-Authenticate: Basic realm=\"x\", bearer=1\r\n", false},
        {"WWW-Authenticate: Bearerx\r\n", false},
        {"WWW-Authenticate: Digest realm=\"x\", qop=\"auth\"\r\n", false},
        {"X-WWW-Authenticate: Bearer\r\n", false},
        {"WWW-Authenticated: Bearer\r\n", false},
        {"Proxy-Authenticate: Bearer\r\n", false},
        {"WWW-Authenticate:\r\n", false},
    };
    for (const auto &[line, bearer] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(notify::is_bearer_challenge(line.data(), line.size()), bearer);
    }
}

// The oauth2_* checks of validation: each refused configuration logs its
// line and "Parameter(s) invalid!".
struct ValidationCase {
    const char *name;
    std::string type;
    std::map<std::string, std::string> params;
    std::vector<std::string> lines;  // the error lines; none: accepted
};

std::map<std::string, std::string> http_oauth(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> params = {{"upload_url", "https://hooks.example.com/cam"},
                                                 {"oauth2_token_url", "https://login.example.com/token"},
                                                 {"oauth2_client_id", "cam1"}};
    for (auto &[k, v] : extra)
        params[k] = v;
    return params;
}

std::map<std::string, std::string> mail_oauth(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> params = {
        {"host", "mail.example.com"},      {"email_to", "ops@example.com"},
        {"email_from", "cam@example.com"}, {"encryption", "starttls"},
        {"login", "cam@example.com"},      {"oauth2_token_url", "https://login.example.com/token"},
        {"oauth2_client_id", "cam1"}};
    for (auto &[k, v] : extra)
        params[k] = v;
    return params;
}

TEST(OAuthValidate, RefusedConfigurationsNameTheirParameter) {
    const std::vector<ValidationCase> cases = {
        {"http accepted", "https", http_oauth({}), {}},
        {"mail accepted", "smtp", mail_oauth({}), {}},
        {"body client auth", "https", http_oauth({{"oauth2_client_auth", "body"}}), {}},
        {"basic client auth", "https", http_oauth({{"oauth2_client_auth", "Basic"}}), {}},
        {"http token URL",
         "https",
         http_oauth({{"oauth2_token_url", "http://login.example.com/token"}}),
         {"Parameter oauth2_token_url is invalid: http://login.example.com/token"}},
        {"token URL without host",
         "https",
         http_oauth({{"oauth2_token_url", "https://"}}),
         {"Parameter oauth2_token_url is invalid: https://"}},
        {"loopback token URL, user information not shown",
         "smtp",
         mail_oauth({{"oauth2_token_url", "https://u:pw@127.0.0.1:8443/token"}}),
         {"Parameter oauth2_token_url is invalid: https://127.0.0.1:8443/token"}},
        {"no client id",
         "https",
         http_oauth({{"oauth2_client_id", ""}}),
         {"Parameter oauth2_client_id is missing"}},
        {"unknown client auth",
         "https",
         http_oauth({{"oauth2_client_auth", "jwt"}}),
         {"Parameter oauth2_client_auth is invalid: jwt"}},
        {"mail without login", "smtp", mail_oauth({{"login", ""}}), {"Parameter login is missing"}},
        {"login with a comma",
         "smtp",
         mail_oauth({{"login", "a,b@example.com"}}),
         {"Parameter login is invalid for OAuth: a,b@example.com"}},
        {"login with =",
         "smtp",
         mail_oauth({{"login", "a=b@example.com"}}),
         {"Parameter login is invalid for OAuth: a=b@example.com"}},
        {"with pop_host",
         "smtp",
         mail_oauth({{"pop_host", "pop.example.com"}}),
         {"OAuth is not used with pop_host"}},
        {"validate_server_cert applies to the token request of plain mail",
         "smtp",
         mail_oauth({{"encryption", ""}, {"validate_server_cert", "maybe"}}),
         {"Parameter validate_server_cert is invalid: maybe"}},
    };
    for (const ValidationCase &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture logs;
        unittest::UnitNotifier notifier(c.type, c.params);
        ASSERT_NE(notifier.raw(), nullptr);
        logs.clear();
        plugin_validate(notifier.raw());
        std::vector<std::string> errors;
        for (const testsupport::LogLine &line : logs.lines())
            if (line.level == kLevelError)
                errors.push_back(line.message);
        EXPECT_EQ(errors, c.lines);
        EXPECT_EQ(logs.contains("Parameter(s) invalid!"), !c.lines.empty());
    }
}

TEST(OAuthValidate, EverySendOfAMailNotifierThatValidationRefusesFailsBeforeSending) {
    const std::map<std::string, std::map<std::string, std::string>> cases = {
        {"Parameter login is missing", mail_oauth({{"login", ""}})},
        {"Parameter login is invalid for OAuth", mail_oauth({{"login", "a,b@example.com"}})},
        {"OAuth is not used with pop_host", mail_oauth({{"pop_host", "pop.example.com"}})},
    };
    for (const auto &[text, params] : cases) {
        SCOPED_TRACE(text);
        unittest::UnitNotifier notifier("smtp", params);
        ASSERT_NE(notifier.raw(), nullptr);
        const auto report = notifier.send();
        ASSERT_TRUE(report.has_value());
        EXPECT_TRUE(report->has_error);
        EXPECT_EQ(report->code, HOST_ERR_SEND);
        EXPECT_EQ(report->message, text);
    }
}

TEST(OAuthValidate, PlainMailWithATokenWarnsOfCredentialsWithoutEncryption) {
    testsupport::LogCapture logs;
    unittest::UnitNotifier notifier("smtp", mail_oauth({{"encryption", ""}}));
    ASSERT_NE(notifier.raw(), nullptr);
    EXPECT_EQ(logs.count_exact(kLevelWarning,
                               "Credentials are configured for a mail connection without encryption"),
              1u);
}

}  // namespace

// The token request and the transfer it serves share one bound: a token
// endpoint that takes 1.5 s of a 2 s bound leaves 0.5 s to a server that
// answers after 1.5 s, which alone would fit.
TEST(OAuthBound, TheTokenRequestAndTheSendShareOneBound) {
    if (!testsupport::in_test_netns())
        GTEST_SKIP() << "needs the private test network namespace";
    testsupport::TestCa ca;
    testsupport::CaPathScope ca_scope(ca.ca_dir());
    testsupport::OAuthTokenPeer endpoint(
        R"({"replies": [{"token": {"expires_in": 3600}, "delay_ms": 1500}]})",
        ca.issue("token-peer", {}, {testsupport::kTestAddr4}));
    testsupport::HttpPeer target(R"({"default": {"status": 204, "delay_ms": 1500}})");
    ASSERT_TRUE(endpoint.ok() && target.ok());
    unittest::LimitScope bound(notify::g_transfer_timeout_s, 2);
    unittest::UnitNotifier notifier("http", {{"upload_url", target.url("/hook")},
                                             {"oauth2_token_url", endpoint.token_url()},
                                             {"oauth2_client_id", "cam"}});
    ASSERT_NE(notifier.raw(), nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const auto report = notifier.send();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->has_error);
    EXPECT_EQ(report->message, "Timeout was reached (28)");
    EXPECT_LT(took, std::chrono::milliseconds(2800));
    EXPECT_EQ(endpoint.grants().size(), 1u);
    // The next send has the whole bound again (the token is cached).
    const auto second = notifier.send();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_error) << second->message;
}
