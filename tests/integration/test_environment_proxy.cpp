// The configuration comes only from the host: proxies in the environment of
// the host's process (http_proxy, https_proxy, all_proxy, no_proxy and their
// upper-case forms, and the scheme-named ones libcurl reads for mail) are
// used by no handle. A recording peer stands where every one of them points;
// it must see nothing, and each send reaches its server directly (or through
// the configured proxy, whatever no_proxy says).
#include <stdlib.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "fault_peers.h"
#include "http_peers.h"
#include "mail_peers.h"
#include "plugin_host.h"
#include "test_ca.h"

using namespace testsupport;

namespace {

// Sets environment variables for its lifetime; the old values come back.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::string> &vars) {
        for (const auto &[name, value] : vars) {
            const char *old = getenv(name.c_str());
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Every proxy variable libcurl reads for the web and mail schemes, pointing
// at the recording peer (an HTTP proxy URL; SOCKS for all_proxy).
std::map<std::string, std::string> proxy_environment(const FaultPeer &recorder) {
    const std::string http = "http://" + recorder.addr() + ":" + recorder.port_text();
    const std::string socks = "socks5://" + recorder.addr() + ":" + recorder.port_text();
    std::map<std::string, std::string> vars;
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "smtp_proxy", "SMTP_PROXY",
                             "smtps_proxy", "pop3_proxy", "POP3_PROXY"})
        vars[name] = http;
    vars["all_proxy"] = socks;
    vars["ALL_PROXY"] = socks;
    return vars;
}

TEST(EnvironmentProxy, HttpAndHttpsSendsGoDirect) {
    REQUIRE_TEST_NETNS();
    FaultPeer recorder(FaultPeer::Protocol::kHttp, R"({"status": 200, "body": "proxied"})");
    ASSERT_TRUE(recorder.ok()) << recorder.log();
    HttpPeer web(R"({"default": {"status": 200}})", kTestAddr6);
    ASSERT_TRUE(web.ok());
    TestCa ca;
    const ServerCert cert = ca.issue("notify-peer", {}, {kTestAddr4});
    CaPathScope ca_scope(ca.ca_dir());
    NginxTls tls(cert);
    ASSERT_TRUE(tls.ok());
    ScopedEnvironment env(proxy_environment(recorder));

    Notifier http("http", {{"upload_url", web.url("/direct")}});
    ASSERT_TRUE(http.ok()) << http.create_error();
    auto r = send_and_wait(http);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto records = web.requests();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("GET /direct HTTP/1.1\r\n", 0), 0u) << records[0];

    Notifier https("https", {{"upload_url", tls.url("/ok")}});
    ASSERT_TRUE(https.ok()) << https.create_error();
    r = send_and_wait(https);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_TRUE(tls.wait_requests(1));

    EXPECT_TRUE(recorder.connections().empty());
}

TEST(EnvironmentProxy, MailAndPopLogInGoDirect) {
    REQUIRE_TEST_NETNS();
    FaultPeer recorder(FaultPeer::Protocol::kHttp, R"({"status": 200})");
    ASSERT_TRUE(recorder.ok()) << recorder.log();
    SmtpPeer smtp;
    ASSERT_TRUE(smtp.ok()) << smtp.log();
    FaultPeer pop(FaultPeer::Protocol::kPop3, R"({"mode": "accept", "user": "alice", "password": "pw"})");
    ASSERT_TRUE(pop.ok()) << pop.log();
    ScopedEnvironment env(proxy_environment(recorder));

    Notifier n("smtp", {{"host", smtp.addr()},
                        {"port", smtp.port_text()},
                        {"email_from", "cam@example.com"},
                        {"email_to", "ops@example.com"},
                        {"message", "m"},
                        {"pop_host", pop.addr()},
                        {"pop_port", pop.port_text()},
                        {"pop_login", "alice"},
                        {"pop_password", "pw"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(smtp.messages().size(), 1u) << smtp.log();
    const auto logins = pop.connections();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].has_event("login ok")) << logins[0].raw;
    EXPECT_TRUE(recorder.connections().empty());
}

// no_proxy names the server, which would send the request around the
// configured proxy.
TEST(EnvironmentProxy, NoProxyDoesNotBypassTheConfiguredProxy) {
    REQUIRE_TEST_NETNS();
    FaultPeer proxy(FaultPeer::Protocol::kHttp, R"({"status": 200, "body": "via proxy"})");
    ASSERT_TRUE(proxy.ok()) << proxy.log();
    HttpPeer web(R"({"default": {"status": 200}})", kTestAddr6);
    ASSERT_TRUE(web.ok());
    for (const char *name : {"no_proxy", "NO_PROXY"}) {
        SCOPED_TRACE(name);
        ScopedEnvironment env(std::map<std::string, std::string> {{name, "*"}});
        Notifier n("http", {{"upload_url", web.url("/through")},
                            {"proxy_host", proxy.addr()},
                            {"proxy_port", proxy.port_text()}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto &request : requests)
        EXPECT_EQ(request.rfind("GET " + web.url("/through") + " HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_TRUE(web.requests().empty());
}

}  // namespace
