// Delivery through tinyproxy with proxy authentication: plain HTTP forwarded
// by the proxy, HTTPS tunnelled with CONNECT, and a refused proxy log-in.
#include <gtest/gtest.h>

#include <string>

#include "http_peers.h"
#include "outcomes.h"
#include "plugin_host.h"
#include "test_ca.h"

using namespace testsupport;

namespace {

constexpr const char *kProxyUser = "relay";
constexpr const char *kProxyPassword = "relay-pass";

Params proxy_params(const TinyProxy &proxy, const std::string &password) {
    return {{"proxy_host", proxy.addr()},
            {"proxy_port", std::to_string(proxy.port())},
            {"proxy_login", kProxyUser},
            {"proxy_password", password}};
}

}  // namespace

TEST(ProxyDelivery, HttpGoesThroughTheProxy) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 200}})");
    ASSERT_TRUE(peer.ok());
    TinyProxy proxy(kProxyUser, kProxyPassword, peer.port());
    ASSERT_TRUE(proxy.ok());
    Params params = proxy_params(proxy, kProxyPassword);
    params["upload_url"] = peer.url("/via-proxy");
    params["message"] = "hello";
    Notifier n("http", params);
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto recs = peer.requests();
    ASSERT_EQ(recs.size(), 1u);
    // The proxy forwards the request in origin form; the proxy credentials
    // stay with the proxy.
    EXPECT_EQ(recs[0].rfind("GET /via-proxy?Message=hello HTTP/1.", 0), 0u) << recs[0];
    EXPECT_EQ(recs[0].find("Proxy-Authorization"), std::string::npos) << recs[0];
    EXPECT_NE(proxy.log().find("GET http://198.18.0.1:" + std::to_string(peer.port()) +
                               "/via-proxy?Message=hello HTTP/1.1"),
              std::string::npos)
        << proxy.log();
}

// A bare IPv6 address as proxy_host is one host (libcurl would cut it at a
// colon into a host and a port): it gets brackets.
TEST(ProxyDelivery, BareIpv6ProxyHostIsOneHost) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 200}})");
    ASSERT_TRUE(peer.ok());
    TinyProxy proxy(kProxyUser, kProxyPassword, peer.port(), kTestAddr6);
    ASSERT_TRUE(proxy.ok());
    Params params = proxy_params(proxy, kProxyPassword);
    ASSERT_EQ(params["proxy_host"], kTestAddr6);
    params["upload_url"] = peer.url("/via-ipv6-proxy");
    Notifier n("http", params);
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_NE(
        proxy.log().find("GET http://198.18.0.1:" + std::to_string(peer.port()) + "/via-ipv6-proxy HTTP/1.1"),
        std::string::npos)
        << proxy.log();
}

TEST(ProxyDelivery, HttpsIsTunnelledThroughTheProxy) {
    REQUIRE_TEST_NETNS();
    TestCa ca;
    NginxTls nginx(ca.issue("notify-peer", {}, {kTestAddr4}));
    ASSERT_TRUE(nginx.ok());
    TinyProxy proxy(kProxyUser, kProxyPassword, nginx.port());
    ASSERT_TRUE(proxy.ok());
    CaPathScope scope(ca.ca_dir());
    Params params = proxy_params(proxy, kProxyPassword);
    params["upload_url"] = nginx.url("/ok");
    Notifier n("https", params);
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_TRUE(nginx.wait_requests(1));
    EXPECT_EQ(nginx.access_log(), "GET /ok 200\n");
    EXPECT_NE(proxy.log().find("CONNECT 198.18.0.1:" + std::to_string(nginx.port())), std::string::npos)
        << proxy.log();
}

TEST(ProxyDelivery, RefusedProxyLoginOverHttpIsOnlyLogged) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 200}})");
    ASSERT_TRUE(peer.ok());
    TinyProxy proxy(kProxyUser, kProxyPassword, peer.port());
    ASSERT_TRUE(proxy.ok());
    Params params = proxy_params(proxy, "wrong");
    params["upload_url"] = peer.url("/via-proxy");
    LogCapture logs;
    Notifier n("http", params);
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    // tinyproxy answers the first, credential-less request with 407 and the
    // one with wrong credentials with 401; the code and the status line are
    // the last reply's.
    EXPECT_EQ(logs.count_exact(kLevelWarning,
                               http_refusal_line(401, "HTTP/1.0 401 Unauthorized", peer.url("/via-proxy"))),
              1u);
    EXPECT_TRUE(peer.requests().empty());
}

TEST(ProxyDelivery, RefusedProxyLoginOverHttpsFailsTheTunnel) {
    REQUIRE_TEST_NETNS();
    TestCa ca;
    NginxTls nginx(ca.issue("notify-peer", {}, {kTestAddr4}));
    ASSERT_TRUE(nginx.ok());
    TinyProxy proxy(kProxyUser, kProxyPassword, nginx.port());
    ASSERT_TRUE(proxy.ok());
    CaPathScope scope(ca.ca_dir());
    Params params = proxy_params(proxy, "wrong");
    params["upload_url"] = nginx.url("/ok");
    Notifier n("https", params);
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    // libcurl 7.88's text when the proxy refuses the CONNECT, and the
    // proxy's own status line (tinyproxy answers a wrong password with 401).
    EXPECT_TRUE(ended_with_error(
        *r,
        "Failure when receiving data from the peer (56), proxy CONNECT reply: HTTP/1.0 401 Unauthorized"));
    EXPECT_EQ(nginx.access_log(), "");
}

TEST(ProxyDelivery, ProxyOnLoopbackIsRefusedByTheGuard) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 200}})");
    ASSERT_TRUE(peer.ok());
    TinyProxy proxy(kProxyUser, kProxyPassword, peer.port(), "127.0.0.1");
    ASSERT_TRUE(proxy.ok());
    Params params = proxy_params(proxy, kProxyPassword);
    params["upload_url"] = peer.url("/via-proxy");
    LogCapture logs;
    Notifier n("http", params);
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    // libcurl 7.88 reports a refused proxy socket like a refused server one.
    EXPECT_TRUE(ended_with_error(*r, "Couldn't connect to server (7)"));
    EXPECT_TRUE(logs.contains(kGuardLine));
    EXPECT_TRUE(peer.requests().empty());
}
