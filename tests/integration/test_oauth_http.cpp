// OAuth 2.0 for HTTP(S) notifiers against real peers: a token endpoint over
// HTTPS with the test CA (tests/peers/http_peer.py with scripted replies)
// and the notification's server, each recording the exact bytes it got.
// Shown: the grant and the client's credentials as sent, the Bearer header
// of every send, one grant for several sends and a new one without an
// expiry, the one re-send after a refused token (and none after a 403),
// each failure text of the endpoint, the CA policy and the socket guard on
// the token request, and a destroy during it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"
#include "log_capture.h"
#include "outcomes.h"
#include "plugin_host.h"
#include "test_ca.h"
#include "tls_peers.h"

using namespace testsupport;

namespace {

// A JSON string literal of text.
std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The script of a token endpoint that gives route at /token.
std::string token_script(int status, const std::string &body, const std::string &more = "") {
    return R"({"routes": {"/token": {"status": )" + std::to_string(status) +
           R"(, "headers": [["Content-Type", "application/json"]], "body": )" + json_string(body) + more +
           "}}}";
}

// A realistic access token: 2 KB of base64url-like text, unique per name.
std::string access_token(const std::string &name) {
    std::string token = "eyJ0eXAiOiJKV1QifQ." + name + ".";
    while (token.size() < 2048)
        token += "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_";
    return token;
}

std::string bearer_reply(const std::string &token, const std::string &expires = R"(, "expires_in": 3600)") {
    return R"({"access_token": ")" + token + R"(", "token_type": "Bearer")" + expires + "}";
}

// The body of a recorded request (after its header block).
std::string body_of(const std::string &request) {
    const std::size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// The value of a header of a recorded request, "" when missing.
std::string header_of(const std::string &request, const std::string &name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = request.find(key);
    if (at == std::string::npos)
        return "";
    const std::size_t from = at + key.size();
    return request.substr(from, request.find("\r\n", from) - from);
}

class OAuthHttp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_test_netns())
            GTEST_SKIP() << "needs the private test network namespace";
    }

    Params oauth_params(const HttpsPeer &endpoint, const std::string &upload_url, const Params &extra = {}) {
        Params params {{"upload_url", upload_url},
                       {"oauth2_token_url", endpoint.url("/token")},
                       {"oauth2_client_id", "cam:1"},
                       {"oauth2_client_secret", "s&x=1"}};
        for (const auto &[k, v] : extra)
            params[k] = v;
        return params;
    }

    TestCa ca_;
    ServerCert cert_ = ca_.issue("token-peer", {}, {kTestAddr4});
    CaPathScope ca_scope_ {ca_.ca_dir()};
};

}  // namespace

TEST_F(OAuthHttp, OneGrantServesSeveralSendsEachWithTheBearerHeader) {
    const std::string token = access_token("one");
    HttpsPeer endpoint(token_script(200, bearer_reply(token)), cert_);
    HttpPeer target(R"({"default": {"status": 204}})");
    ASSERT_TRUE(endpoint.ok() && target.ok());
    Notifier n("https", oauth_params(endpoint, target.url("/hook"), {{"oauth2_scope", "notify:write read"}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    for (int i = 0; i < 3; ++i) {
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    const std::vector<std::string> grants = endpoint.requests();
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].rfind("POST /token HTTP/1.1\r\n", 0), 0u) << grants[0];
    // Basic with id and secret form-encoded first (RFC 6749, section 2.3.1).
    EXPECT_EQ(header_of(grants[0], "Authorization"), "Basic Y2FtJTNBMTpzJTI2eCUzRDE=");
    EXPECT_EQ(header_of(grants[0], "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header_of(grants[0], "Accept"), "application/json");
    EXPECT_EQ(body_of(grants[0]), "grant_type=client_credentials&scope=notify%3Awrite%20read");
    const std::vector<std::string> sends = target.requests();
    ASSERT_EQ(sends.size(), 3u);
    for (const std::string &request : sends)
        EXPECT_EQ(header_of(request, "Authorization"), "Bearer " + token);
}

TEST_F(OAuthHttp, ClientCredentialsInTheBodyAndPublicClients) {
    struct Case {
        const char *name;
        Params extra;
        std::string body;
        std::string authorization;
    };
    const std::vector<Case> cases = {
        {"body",
         {{"oauth2_client_auth", "body"}},
         "grant_type=client_credentials&client_id=cam%3A1&client_secret=s%26x%3D1",
         ""},
        {"public client",
         {{"oauth2_client_secret", ""}},
         "grant_type=client_credentials&client_id=cam%3A1",
         ""},
        {"refresh grant",
         {{"oauth2_refresh_token", "r/1+2"}},
         "grant_type=refresh_token&refresh_token=r%2F1%2B2",
         "Basic Y2FtJTNBMTpzJTI2eCUzRDE="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpsPeer endpoint(token_script(200, bearer_reply("tok")), cert_);
        HttpPeer target(R"({"default": {"status": 204}})");
        ASSERT_TRUE(endpoint.ok() && target.ok());
        Notifier n("http", oauth_params(endpoint, target.url("/hook"), c.extra));
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        const std::vector<std::string> grants = endpoint.requests();
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(body_of(grants[0]), c.body);
        EXPECT_EQ(header_of(grants[0], "Authorization"), c.authorization);
    }
}

TEST_F(OAuthHttp, ATokenWithoutAUsableExpiryServesOneSend) {
    for (const std::string expires : {"", R"(, "expires_in": 60)", R"(, "expires_in": "soon")"}) {
        SCOPED_TRACE(expires);
        HttpsPeer endpoint(token_script(200, bearer_reply("tok", expires)), cert_);
        HttpPeer target(R"({"default": {"status": 204}})");
        ASSERT_TRUE(endpoint.ok() && target.ok());
        Notifier n("http", oauth_params(endpoint, target.url("/hook")));
        ASSERT_TRUE(n.ok()) << n.create_error();
        for (int i = 0; i < 2; ++i) {
            auto r = send_and_wait(n);
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->has_error) << r->message;
        }
        EXPECT_EQ(endpoint.requests().size(), 2u);
    }
}

TEST_F(OAuthHttp, ARefusedTokenIsRenewedOnceAndA403IsNot) {
    struct Case {
        const char *name;
        std::string route;
        size_t grants;
        size_t sends;
        int code;
    };
    const std::vector<Case> cases = {
        {"401 Bearer",
         R"({"status": 401, "headers": [["WWW-Authenticate", "Bearer error=\"invalid_token\""]]})", 2, 2,
         401},
        {"401 Basic", R"({"status": 401, "headers": [["WWW-Authenticate", "Basic realm=\"x\""]]})", 1, 1,
         401},
        {"403",
         R"({"status": 403, "headers": [["WWW-Authenticate", "Bearer error=\"insufficient_scope\""]]})", 1, 1,
         403},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        HttpsPeer endpoint(token_script(200, bearer_reply("tok")), cert_);
        HttpPeer target(R"({"default": )" + c.route + "}");
        ASSERT_TRUE(endpoint.ok() && target.ok());
        Notifier n("http", oauth_params(endpoint, target.url("/hook")));
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        // A second refusal ends the send as any 4xx does: logged only.
        EXPECT_FALSE(r->has_error) << r->message;
        EXPECT_EQ(endpoint.requests().size(), c.grants);
        EXPECT_EQ(target.requests().size(), c.sends);
        EXPECT_EQ(logs.count("OAuth token refused by the server: getting a new one"), c.grants - 1);
        EXPECT_EQ(logs.count("HTTP response code: " + std::to_string(c.code)), 1u);
    }
}

TEST_F(OAuthHttp, EachFailureOfTheTokenEndpointHasItsText) {
    struct Case {
        const char *name;
        std::string script;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"invalid_client",
         token_script(401, R"({"error": "invalid_client", "error_description": "Unknown client"})"),
         "OAuth token request failed: invalid_client: Unknown client"},
        {"hostile description",
         token_script(400, "{\"error\": \"invalid_grant\", \"error_description\": \"x\\r\\n\\u001b[31m" +
                               std::string(300, 'y') + "\"}"),
         "OAuth token request failed: invalid_grant: x\\r\\n\\x1b[31m" + std::string(200 - 23, 'y')},
        {"503 without JSON", token_script(503, "<h1>down</h1>"), "OAuth token request failed: HTTP 503"},
        {"not JSON", token_script(200, "<html></html>"), "OAuth token reply is not JSON"},
        {"too large", token_script(200, "{\"pad\": \"" + std::string(70000, 'p') + "\"}"),
         "OAuth token reply is too large"},
        {"mac", token_script(200, R"({"access_token": "t", "token_type": "mac"})"),
         "OAuth token type is not Bearer: mac"},
        {"no access_token", token_script(200, R"({"token_type": "Bearer"})"),
         "OAuth token reply has no access_token"},
        // libcurl's own text: measured 56 on 7.68 and 7.81, 52 on 7.88.
        {"connection closed", R"({"default": {"fault": "close_before_reply"}})",
         loaded_libcurl_at_least(0x075800) ? "Server returned nothing (no headers, no data) (52)"
                                           : "Failure when receiving data from the peer (56)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        HttpsPeer endpoint(c.script, cert_);
        HttpPeer target(R"({"default": {"status": 204}})");
        ASSERT_TRUE(endpoint.ok() && target.ok());
        Notifier n("http", oauth_params(endpoint, target.url("/hook")));
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_TRUE(ended_with_error(*r, c.text));
        EXPECT_EQ(logs.count_exact(kLevelError, c.text), 1u);
        EXPECT_EQ(target.requests().size(), 0u);  // nothing is sent without a token
    }
}

TEST_F(OAuthHttp, TheTokenRequestTrustsOnlyTheHostDirectoryUnlessValidationIsOff) {
    TestCa other_ca;
    const ServerCert foreign = other_ca.issue("token-peer", {}, {kTestAddr4});
    for (const std::string validate : {"", "0"}) {
        SCOPED_TRACE(validate);
        HttpsPeer endpoint(token_script(200, bearer_reply("tok")), foreign);
        HttpPeer target(R"({"default": {"status": 204}})");
        ASSERT_TRUE(endpoint.ok() && target.ok());
        Notifier n("http", oauth_params(endpoint, target.url("/hook"), {{"validate_server_cert", validate}}));
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        if (validate.empty()) {
            EXPECT_TRUE(ended_with_error(*r, "SSL peer certificate or SSH remote key was not OK (60)"));
            EXPECT_EQ(endpoint.requests().size(), 0u);
        } else {
            EXPECT_FALSE(r->has_error) << r->message;
            EXPECT_EQ(endpoint.requests().size(), 1u);
        }
    }
}

TEST_F(OAuthHttp, TheSocketGuardRefusesALoopbackTokenEndpointAlsoForMail) {
    const ServerCert local = ca_.issue("localhost", {"localhost"}, {"127.0.0.1"});
    HttpsPeer endpoint(token_script(200, bearer_reply("tok")), local, "127.0.0.1");
    HttpPeer target(R"({"default": {"status": 204}})");
    ASSERT_TRUE(endpoint.ok() && target.ok());
    const std::string token_url = "https://localhost:" + endpoint.port_text() + "/token";
    const Params common {{"oauth2_token_url", token_url}, {"oauth2_client_id", "cam"}};
    Params http = common;
    http["upload_url"] = target.url("/hook");
    Params mail = common;
    mail.insert({{"host", kTestAddr4},
                 {"port", "1"},
                 {"login", "cam@example.com"},
                 {"email_from", "cam@example.com"},
                 {"email_to", "ops@example.com"}});
    for (const auto &[type, params] : {std::pair<std::string, Params>("http", http), {"smtp", mail}}) {
        SCOPED_TRACE(type);
        LogCapture logs;
        Notifier n(type, params);  // validation, which refuses the URL, is skipped
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_TRUE(ended_with_error(*r, "Couldn't connect to server (7)"));
        EXPECT_GE(logs.count(kGuardLine), 1u);
    }
    EXPECT_EQ(endpoint.connection_count(), 0u);
    EXPECT_EQ(target.requests().size(), 0u);
}

TEST_F(OAuthHttp, DestroyDuringTheTokenRequestEndsTheSendAtOnce) {
    HttpsPeer endpoint(token_script(200, bearer_reply("tok"), R"(, "delay_ms": 20000)"), cert_);
    HttpPeer target(R"({"default": {"status": 204}})");
    ASSERT_TRUE(endpoint.ok() && target.ok());
    Notifier n("http", oauth_params(endpoint, target.url("/hook")));
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.start();
    ASSERT_TRUE(endpoint.wait_requests(1));
    const auto t0 = std::chrono::steady_clock::now();
    n.destroy();
    const auto took = std::chrono::steady_clock::now() - t0;
    auto r = n.wait_finished(std::chrono::seconds(1));
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, "Transfer stopped before completion"));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(target.requests().size(), 0u);
}

TEST_F(OAuthHttp, TheTokenRequestGoesThroughTheNotifiersProxy) {
    HttpsPeer endpoint(token_script(200, bearer_reply("tok")), cert_);
    HttpPeer target(R"({"default": {"status": 204}})");
    ASSERT_TRUE(endpoint.ok() && target.ok());
    TinyProxy proxy("relay", "relaypw", endpoint.port());
    ASSERT_TRUE(proxy.ok());
    Notifier n("http", oauth_params(endpoint, target.url("/hook"),
                                    {{"proxy_host", proxy.addr()},
                                     {"proxy_port", std::to_string(proxy.port())},
                                     {"proxy_login", "relay"},
                                     {"proxy_password", "relaypw"}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    ASSERT_EQ(endpoint.requests().size(), 1u);
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(header_of(target.requests()[0], "Authorization"), "Bearer tok");
    EXPECT_NE(proxy.log().find("CONNECT 198.18.0.1:" + endpoint.port_text()), std::string::npos)
        << proxy.log();
}

TEST_F(OAuthHttp, ATokenIsRenewedOnceItsCacheTimeHasRunOut) {
    // 61 s: cached for the one second before the last minute of its life.
    HttpsPeer endpoint(token_script(200, bearer_reply("tok", R"(, "expires_in": 61)")), cert_);
    HttpPeer target(R"({"default": {"status": 204}})");
    ASSERT_TRUE(endpoint.ok() && target.ok());
    Notifier n("http", oauth_params(endpoint, target.url("/hook")));
    ASSERT_TRUE(n.ok()) << n.create_error();
    for (int i = 0; i < 2; ++i) {
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    EXPECT_EQ(endpoint.requests().size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(endpoint.requests().size(), 2u);
    EXPECT_EQ(target.requests().size(), 3u);
}

// The token follows the credential rule of redirects: a hop on the
// configured origin carries it, a hop to another origin does not.
TEST_F(OAuthHttp, TheTokenGoesOnlyToTheConfiguredOrigin) {
    const std::string token = access_token("origin");
    HttpsPeer endpoint(token_script(200, bearer_reply(token)), cert_);
    HttpPeer elsewhere(R"({"default": {"status": 204}})");
    ASSERT_TRUE(endpoint.ok() && elsewhere.ok());
    HttpPeer origin(R"({"routes": {"/hook": {"status": 302, "location": "@SELF@/moved"},
                                   "/moved": {"status": 302, "location": ")" +
                    elsewhere.url("/away") + R"("}}})");
    ASSERT_TRUE(origin.ok());
    Notifier n("http", oauth_params(endpoint, origin.url("/hook")));
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const std::vector<std::string> here = origin.requests();
    ASSERT_EQ(here.size(), 2u);
    for (const std::string &request : here)
        EXPECT_EQ(header_of(request, "Authorization"), "Bearer " + token) << request;
    const std::vector<std::string> away = elsewhere.requests();
    ASSERT_EQ(away.size(), 1u);
    EXPECT_EQ(away[0].rfind("GET /away HTTP/1.1\r\n", 0), 0u) << away[0];
    EXPECT_EQ(header_of(away[0], "Authorization"), "") << away[0];
    EXPECT_EQ(away[0].find(token), std::string::npos);
}
