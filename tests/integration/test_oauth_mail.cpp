// OAuth 2.0 for mail against real peers: a token endpoint over HTTPS with
// the test CA (tests/peers/http_peer.py) and aiosmtpd (tests/peers/
// smtp_peer.py), each recording the exact bytes it got. Shown here: a
// server that offers no OAuth mechanism (only password mechanisms, or no
// AUTH at all) ends the mail before anything of it is sent, and no password
// mechanism is tried.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "mail_peers.h"
#include "outcomes.h"
#include "plugin_host.h"
#include "test_ca.h"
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
