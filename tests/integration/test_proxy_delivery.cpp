// Delivery through tinyproxy with proxy authentication: plain HTTP forwarded
// by the proxy, HTTPS tunnelled with CONNECT, and a refused proxy log-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <curl/curl.h>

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

// Through a proxy the socket guard sees only the proxy: the proxy reads the
// URL's host itself, in every form a resolver takes. Each numeric form
// reaches the loopback server for bare libcurl through this proxy; the
// plug-in's validation refuses every form, and a notifier created with one
// anyway (validation skipped) fails every send without asking the proxy.
// (The names with a trailing dot reach loopback where the proxy's resolver
// maps them, such as a DNS server that answers for "localhost." as RFC 6761,
// section 6.3, allows; the namespace has no DNS server, so they have no
// control here.)
TEST(ProxyDelivery, LoopbackUrlIsNeverFetchedThroughTheProxy) {
    REQUIRE_TEST_NETNS();
    HttpPeer inside(R"({"default": {"status": 200, "body": "inside"}})", "127.0.0.1");
    ASSERT_TRUE(inside.ok());
    TinyProxy proxy(kProxyUser, kProxyPassword, inside.port());
    ASSERT_TRUE(proxy.ok());
    const std::string port = inside.port_text();
    struct Form {
        const char *host;
        bool resolved_here;  // this proxy reaches the loopback server through it
    };
    // A libcurl that reads a URL's host without decoding it (7.68) asks the
    // proxy for "%31%32%37.0.0.1" as written, which this proxy cannot
    // resolve.
    const bool decodes_host = [] {
        CURLU *u = curl_url();
        char *host = nullptr;
        const bool decoded =
            u != nullptr && curl_url_set(u, CURLUPART_URL, "http://%31%32%37.0.0.1/", 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && std::string(host) == "127.0.0.1";
        curl_free(host);
        curl_url_cleanup(u);
        return decoded;
    }();
    const std::vector<Form> forms {
        {"127.1", true},        {"0x7f.0.0.1", true},  {"2130706433", true},
        {"017700000001", true}, {"0177.0.0.01", true}, {"%31%32%37.0.0.1", decodes_host},
        {"localhost.", false},  {"127.0.0.1.", false}, {"LOCALHOST.", false},
    };
    const std::string proxy_url = "http://" + std::string(kProxyUser) + ":" + kProxyPassword + "@" +
                                  proxy.addr() + ":" + proxy.port_text();
    size_t inside_requests = 0;
    for (const Form &form : forms) {
        if (!form.resolved_here)
            continue;
        SCOPED_TRACE(form.host);
        CURL *h = curl_easy_init();
        ASSERT_NE(h, nullptr);
        curl_easy_setopt(h, CURLOPT_URL,
                         (std::string("http://") + form.host + ":" + port + "/control").c_str());
        curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
        curl_easy_setopt(
            h, CURLOPT_WRITEFUNCTION, +[](char *, size_t s, size_t n, void *) { return s * n; });
        const CURLcode code = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(h);
        ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
        ASSERT_EQ(status, 200);
        ASSERT_TRUE(inside.wait_requests(++inside_requests)) << proxy.log();
    }
    const size_t inside_connections = inside.connection_count();

    const std::string refusal = "Loopback and unspecified addresses are not allowed for HTTP notifications";
    for (const Form &form : forms) {
        SCOPED_TRACE(form.host);
        const std::string url = std::string("http://") + form.host + ":" + port + "/inside";
        Params params = proxy_params(proxy, kProxyPassword);
        params["upload_url"] = url;
        LogCapture logs;
        Notifier n("http", params);
        ASSERT_TRUE(n.ok()) << n.create_error();
        n.validate();
        ASSERT_TRUE(n.wait_reports(1));
        const StateReport validated = n.reports()[0];
        EXPECT_EQ(validated.state, PLUGIN_STATE_VALIDATED);
        EXPECT_TRUE(validated.has_error);
        EXPECT_EQ(validated.code, HOST_ERR_PARAMS);
        EXPECT_EQ(logs.count_exact(kLevelInfo, refusal + ": " + url), 1u);
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->has_error);
        EXPECT_EQ(r->code, HOST_ERR_SEND);
        EXPECT_EQ(r->message, refusal);
        EXPECT_EQ(logs.count_exact(kLevelError, refusal), 1u);
    }
    EXPECT_EQ(inside.requests().size(), inside_requests);
    EXPECT_EQ(inside.connection_count(), inside_connections);
    EXPECT_EQ(proxy.log().find("/inside"), std::string::npos) << proxy.log();
}
