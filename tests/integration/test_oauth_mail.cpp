// OAuth 2.0 for mail against real peers: token endpoints over HTTPS with
// the test CA (tests/peers/http_peer.py, tests/peers/oauth_token_peer.py),
// aiosmtpd (tests/peers/smtp_peer.py) with XOAUTH2 and OAUTHBEARER beside
// PLAIN and CRAM-MD5, and Postfix with Dovecot's oauth2 passdb, which asks
// the token peer's introspection endpoint, each recording what it got.
// Shown: one grant for several mails with each mechanism and the token as
// issued in the AUTH message, a refused token renewed once, the
// refresh-token grant with rotation, a destroy during the token request, and
// a server that offers no OAuth mechanism ending the mail before anything
// of it is sent, with no password mechanism tried.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mail_peers.h"
#include "mta_peers.h"
#include "oauth_peers.h"
#include "outcomes.h"
#include "plugin_host.h"
#include "test_ca.h"
#include "text.h"
#include "tls_peers.h"

using namespace testsupport;

namespace {

constexpr const char *kNoMechanism = "Mail server offers no OAuth mechanism (OAUTHBEARER or XOAUTH2)";

class OAuthMail : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_test_netns())
            GTEST_SKIP() << "needs the private test network namespace";
    }

    TestCa ca_;
    ServerCert cert_ = ca_.issue("token-peer", {}, {kTestAddr4});
    CaPathScope ca_scope_ {ca_.ca_dir()};
};

}  // namespace

TEST_F(OAuthMail, AServerWithoutAnOAuthMechanismGetsNoMailAndNoPassword) {
    HttpsPeer endpoint(
        R"({"routes": {"/token": {"status": 200, "headers": [["Content-Type", "application/json"]],
                           "body": "{\"access_token\": \"tok\", \"token_type\": \"Bearer\", \"expires_in\": 3600}"}}})",
        cert_);
    ASSERT_TRUE(endpoint.ok());
    struct Case {
        const char *name;
        SmtpPeerOptions options;
    };
    SmtpPeerOptions passwords;
    passwords.auth = "cam@example.com:pw";
    passwords.auth_mechanisms = "LOGIN PLAIN";
    SmtpPeerOptions starttls = passwords;
    starttls.tls = SmtpTls::kStartTls;
    starttls.require_starttls = true;
    const ServerCert mail_cert = ca_.issue("mail-peer", {}, {kTestAddr4});
    starttls.cert = &mail_cert;
    const std::vector<Case> cases = {
        {"LOGIN and PLAIN", passwords},
        {"no AUTH", SmtpPeerOptions {}},
        {"LOGIN and PLAIN after STARTTLS", starttls},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        SmtpPeer smtp(c.options);
        ASSERT_TRUE(smtp.ok());
        Params params {{"host", kTestAddr4},
                       {"port", smtp.port_text()},
                       {"login", "cam@example.com"},
                       {"email_from", "cam@example.com"},
                       {"email_to", "ops@example.com"},
                       {"message", "m"},
                       {"oauth2_token_url", endpoint.url("/token")},
                       {"oauth2_client_id", "cam"}};
        if (c.options.tls == SmtpTls::kStartTls)
            params["encryption"] = "starttls";
        Notifier n("smtp", params);
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_TRUE(ended_with_error(*r, kNoMechanism));
        EXPECT_EQ(logs.count_exact(kLevelError, kNoMechanism), 1u);
        EXPECT_EQ(logs.count("The mail server offers no AUTH"), 0u);
        EXPECT_TRUE(smtp.messages().empty());
        // The client's lines: EHLO (and STARTTLS, EHLO), then QUIT at most.
        const std::vector<PeerConnection> conns = smtp.connections();
        ASSERT_EQ(conns.size(), 1u);
        for (const std::string &line : conns[0].lines)
            EXPECT_TRUE(line.rfind("EHLO ", 0) == 0 || line == "STARTTLS" || line == "QUIT") << line;
        EXPECT_GE(endpoint.requests().size(), 1u);  // the token was got: the check is the server's offer
    }
}

namespace {

// The mail of the OAuth tests to aiosmtpd and to Postfix.
Params oauth_mail(const std::string &host, int port, const OAuthTokenPeer &endpoint,
                  const Params &extra = {}) {
    Params params {{"host", host},
                   {"port", std::to_string(port)},
                   {"login", kMtaLogin},
                   {"email_from", "cam@notify.test"},
                   {"email_to", "ops@notify.test"},
                   {"subject", "Door"},
                   {"message", "opened"},
                   {"oauth2_token_url", endpoint.token_url()},
                   {"oauth2_client_id", "cam"},
                   {"oauth2_client_secret", "s3cret"}};
    for (const auto &[k, v] : extra)
        params[k] = v;
    return params;
}

// aiosmtpd offering XOAUTH2 and OAUTHBEARER for the endpoint's tokens, and
// PLAIN and CRAM-MD5 beside them (for a password the plug-in must not try).
SmtpPeerOptions token_smtp(const OAuthTokenPeer &endpoint, const std::string &oauth_mechanisms = "") {
    SmtpPeerOptions opts;
    opts.oauth_tokens = endpoint.issued_path();
    opts.oauth_revoked = endpoint.revoked_path();
    opts.oauth_mechanisms = oauth_mechanisms;
    opts.auth = std::string(kMtaLogin) + ":pw";
    opts.auth_mechanisms = "PLAIN,CRAM-MD5";
    return opts;
}

// The decoded client message of the connection's AUTH with mechanism: the
// initial response of its AUTH line, or the line after it (libcurl sends
// none without CURLOPT_SASL_IR); "" when there is none.
std::string auth_message(const PeerConnection &conn, const std::string &mechanism) {
    const std::string command = "AUTH " + mechanism;
    for (size_t i = 0; i < conn.lines.size(); ++i) {
        const std::string &line = conn.lines[i];
        if (line.rfind(command + " ", 0) == 0)
            return base64_decode(line.substr(command.size() + 1));
        if (line == command && i + 1 < conn.lines.size())
            return base64_decode(conn.lines[i + 1]);
    }
    return "";
}

}  // namespace

// One grant serves several mails; the AUTH carries the token with each
// mechanism libcurl picks (OAUTHBEARER where offered, else XOAUTH2), never
// PLAIN or CRAM-MD5, and the token exactly as the endpoint issued it.
TEST_F(OAuthMail, OneGrantServesSeveralMailsWithEachMechanism) {
    struct Case {
        const char *offered;  // the OAuth mechanisms the server offers
        const char *used;
        std::string start;  // of the client's message (RFC 7628, section 3.1; XOAUTH2)
    };
    const Case cases[] = {
        {"XOAUTH2,OAUTHBEARER", "OAUTHBEARER",
         std::string("n,a=") + kMtaLogin + ",\x01host=" + kTestAddr4 + "\x01"},
        {"XOAUTH2", "XOAUTH2",
         std::string("user=") + kMtaLogin +
             "\x01"
             "auth=Bearer "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offered);
        OAuthTokenPeer endpoint(R"({"replies": [{"token": {"expires_in": 3600}}]})", cert_);
        ASSERT_TRUE(endpoint.ok());
        SmtpPeer smtp(token_smtp(endpoint, c.offered));
        ASSERT_TRUE(smtp.ok());
        Notifier n("smtp", oauth_mail(smtp.addr(), smtp.port(), endpoint));
        ASSERT_TRUE(n.ok()) << n.create_error();
        for (int i = 0; i < 3; ++i) {
            auto r = send_and_wait(n);
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->has_error) << r->message;
        }
        EXPECT_EQ(smtp.messages().size(), 3u);
        const std::vector<OAuthGrant> grants = endpoint.grants();
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0].grant_type, "client_credentials");
        EXPECT_EQ(grants[0].basic_id, "cam");
        EXPECT_EQ(grants[0].basic_secret, "s3cret");
        const std::vector<OAuthIssued> issued = endpoint.issued();
        ASSERT_EQ(issued.size(), 1u);
        EXPECT_GE(issued[0].token.size(), 2048u);
        const std::vector<PeerConnection> conns = smtp.connections();
        ASSERT_EQ(conns.size(), 3u);
        for (const PeerConnection &conn : conns) {
            EXPECT_TRUE(conn.has_event(std::string("auth ") + c.used + " " + kMtaLogin + " ok"));
            const std::string message = auth_message(conn, c.used);
            EXPECT_EQ(message.rfind(c.start, 0), 0u) << message.substr(0, 80);
            const std::string end = "auth=Bearer " + issued[0].token + "\x01\x01";
            ASSERT_GE(message.size(), end.size());
            EXPECT_EQ(message.substr(message.size() - end.size()), end);
            EXPECT_EQ(conn.raw.find("AUTH PLAIN"), std::string::npos);
            EXPECT_EQ(conn.raw.find("AUTH CRAM-MD5"), std::string::npos);
        }
    }
}

// A token the server refuses ("Login denied" after XOAUTH2's 334 error
// challenge, or after OAUTHBEARER's and a 535) is dropped: a new grant, and
// the mail goes out inside the same send. A second refusal ends the send.
TEST_F(OAuthMail, ARefusedTokenIsRenewedOnceWithEachMechanism) {
    for (const char *mechanism : {"XOAUTH2", "OAUTHBEARER"}) {
        SCOPED_TRACE(mechanism);
        LogCapture logs;
        OAuthTokenPeer endpoint(R"({"replies": [{"token": {"expires_in": 3600}}]})", cert_);
        ASSERT_TRUE(endpoint.ok());
        SmtpPeer smtp(token_smtp(endpoint, mechanism));
        ASSERT_TRUE(smtp.ok());
        Notifier n("smtp", oauth_mail(smtp.addr(), smtp.port(), endpoint));
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        ASSERT_EQ(endpoint.issued().size(), 1u);
        endpoint.revoke(endpoint.issued()[0].token);
        r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        EXPECT_EQ(endpoint.grants().size(), 2u);
        EXPECT_EQ(smtp.messages().size(), 2u);
        EXPECT_EQ(logs.count("OAuth token refused by the server: getting a new one"), 1u);
        const std::vector<PeerConnection> conns = smtp.connections();
        ASSERT_EQ(conns.size(), 3u);
        EXPECT_TRUE(conns[1].has_event(std::string("auth ") + mechanism + " " + kMtaLogin + " fail"));
        EXPECT_TRUE(conns[2].has_event(std::string("auth ") + mechanism + " " + kMtaLogin + " ok"));

        // Every token refused: one renewal, then the refusal is the outcome.
        endpoint.revoke_all();
        r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_EQ(endpoint.grants().size(), 3u);
        EXPECT_EQ(smtp.messages().size(), 2u);
        EXPECT_EQ(smtp.connections().size(), 5u);
        // As any refused AUTH: an error record, or the warning of a 5xx.
        EXPECT_TRUE(r->message.rfind("Login denied (67)", 0) == 0 || logs.contains("Login denied (67)"))
            << r->message;
    }
}

// The refresh-token grant with rotation: each reply hands out a new refresh
// token, which the next grant uses (tokens without expiry serve one mail).
TEST_F(OAuthMail, RotatedRefreshTokensReplaceTheConfiguredOne) {
    OAuthTokenPeer endpoint(R"({"replies": [{"token": {"expires_in": null, "refresh_token": "rot-1"}},
                                            {"token": {"expires_in": null, "refresh_token": "rot-2"}},
                                            {"token": {"expires_in": null}}]})",
                            cert_);
    ASSERT_TRUE(endpoint.ok());
    SmtpPeer smtp(token_smtp(endpoint));
    ASSERT_TRUE(smtp.ok());
    Notifier n("smtp", oauth_mail(smtp.addr(), smtp.port(), endpoint,
                                  {{"oauth2_refresh_token", "configured"}, {"oauth2_scope", "mail.send"}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    for (int i = 0; i < 4; ++i) {
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    const std::vector<OAuthGrant> grants = endpoint.grants();
    ASSERT_EQ(grants.size(), 4u);
    const char *expected[] = {"configured", "rot-1", "rot-2", "rot-2"};
    for (size_t i = 0; i < grants.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(grants[i].grant_type, "refresh_token");
        EXPECT_EQ(grants[i].refresh_token, expected[i]);
        EXPECT_EQ(grants[i].scope, "mail.send");
    }
    EXPECT_EQ(smtp.messages().size(), 4u);
}

TEST_F(OAuthMail, DestroyDuringTheTokenRequestSendsNoMail) {
    OAuthTokenPeer endpoint(R"({"replies": [{"token": {}, "delay_ms": 20000}]})", cert_);
    ASSERT_TRUE(endpoint.ok());
    SmtpPeer smtp(token_smtp(endpoint));
    ASSERT_TRUE(smtp.ok());
    Notifier n("smtp", oauth_mail(smtp.addr(), smtp.port(), endpoint));
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.start();
    ASSERT_TRUE(endpoint.wait_grants(1));
    const auto t0 = std::chrono::steady_clock::now();
    n.destroy();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    auto r = n.wait_finished(std::chrono::seconds(1));
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, "Transfer stopped before completion"));
    EXPECT_EQ(smtp.connection_count(), 0u);
}

// Postfix with Dovecot's oauth2 passdb, which asks the endpoint's
// introspection on every AUTH: a real MTA checks the token, offering one
// OAuth mechanism (so libcurl uses it).
class OAuthPostfixDelivery : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        if (!in_test_netns())
            GTEST_SKIP() << "needs the private test network namespace";
    }
};

TEST_P(OAuthPostfixDelivery, DeliversWithALiveTokenAndRenewsARevokedOne) {
    TestCa ca;
    CaPathScope ca_scope(ca.ca_dir());
    OAuthTokenPeer tokens(R"({"replies": [{"token": {"expires_in": 3600}}]})",
                          ca.issue("token-peer", {}, {kTestAddr4}));
    ASSERT_TRUE(tokens.ok());
    PostfixOptions opts;
    opts.oauth2_introspection_url = tokens.introspection_url();
    opts.oauth2_ca_cert = ca.ca_cert();
    opts.oauth2_mechanisms = GetParam();
    PostfixPeer postfix(ca.issue("mx.notify.test", {"mx.notify.test"}, {kTestAddr4}), opts);
    ASSERT_TRUE(postfix.ok());
    LogCapture logs;
    Notifier n("smtp", oauth_mail(postfix.addr(), postfix.smtp_port(), tokens, {{"encryption", "starttls"}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message << postfix.log();
    EXPECT_TRUE(postfix.wait_mail("ops", 1));
    EXPECT_EQ(tokens.grants().size(), 1u);
    EXPECT_EQ(tokens.introspections(), 1u);
    // Dovecot refuses the revoked token: a new one, and the mail goes out.
    tokens.revoke(tokens.issued().back().token);
    r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message << postfix.log();
    EXPECT_TRUE(postfix.wait_mail("ops", 2));
    EXPECT_EQ(tokens.grants().size(), 2u);
    EXPECT_EQ(tokens.introspections(), 3u);
    EXPECT_EQ(logs.count("OAuth token refused by the server: getting a new one"), 1u);
    const std::vector<Delivered> box = postfix.mailbox("ops");
    ASSERT_EQ(box.size(), 2u);
    const ReadMail mail = read_mail(box[1].path);
    EXPECT_TRUE(mail.parsed) << mail.error;
    EXPECT_EQ(mail.subject, "Door");
    EXPECT_EQ(mail.body, "opened");
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, OAuthPostfixDelivery, ::testing::Values("xoauth2", "oauthbearer"));
