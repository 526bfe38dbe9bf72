// The socket guard of HTTP notifiers: no connection to a loopback or
// unspecified address, whether written in the URL or reached by a redirect;
// the test addresses pass with a real transfer.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "http_peers.h"
#include "outcomes.h"
#include "plugin_host.h"

using namespace testsupport;

namespace {

// Whether the loaded libcurl's URL parser takes url. libcurl 7.68 refuses
// "[::]" itself, so that such a URL fails before any connection is tried
// and never reaches the guard.
bool libcurl_parses(const std::string &url) {
    CURLU *u = curl_url();
    const bool parsed = u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(u);
    return parsed;
}

}  // namespace

TEST(SocketGuard, RefusesLoopbackPeerWithoutConnecting) {
    REQUIRE_TEST_NETNS();
    HttpPeer loopback(R"({"default": {"status": 200}})", "127.0.0.1");
    ASSERT_TRUE(loopback.ok());
    LogCapture logs;
    Notifier n("http", {{"upload_url", loopback.url("/")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    // libcurl 7.88's text for a socket that the open callback refused.
    EXPECT_TRUE(ended_with_error(*r, "Couldn't connect to server (7)"));
    EXPECT_EQ(logs.count_exact(kLevelWarning, kGuardLine), 1u);
    EXPECT_EQ(loopback.connection_count(), 0u);
    EXPECT_TRUE(loopback.requests().empty());
}

TEST(SocketGuard, RefusesEveryLoopbackAndUnspecifiedForm) {
    REQUIRE_TEST_NETNS();
    // Nothing listens on these; the guard's log line tells a refusal from a
    // failed connection.
    const ReservedPort refused;
    for (const std::string host : {"127.0.0.1", "127.255.255.254", "0.0.0.0", "[::1]", "[::]",
                                   "[::ffff:127.0.0.1]", "[::ffff:0.0.0.0]", "[::127.0.0.1]"}) {
        SCOPED_TRACE(host);
        const std::string url = "http://" + host + ":" + refused.text() + "/";
        LogCapture logs;
        Notifier n("http", {{"upload_url", url}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, HOST_ERR_SEND);
        EXPECT_TRUE(r->has_error);
        if (libcurl_parses(url)) {
            EXPECT_EQ(logs.count_exact(kLevelWarning, kGuardLine), 1u);
        } else {
            EXPECT_TRUE(ended_with_error(*r, "URL using bad/illegal format or missing URL (3)"));
            EXPECT_FALSE(logs.contains(kGuardLine));
        }
    }
}

TEST(SocketGuard, LetsTheTestAddressesThrough) {
    REQUIRE_TEST_NETNS();
    for (const char *addr : {kTestAddr4, kTestAddr6}) {
        SCOPED_TRACE(addr);
        HttpPeer peer(R"({"default": {"status": 200}})", addr);
        ASSERT_TRUE(peer.ok());
        LogCapture logs;
        Notifier n("http", {{"upload_url", peer.url("/guarded")}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        EXPECT_FALSE(logs.contains(kGuardLine));
        const auto recs = peer.requests();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].rfind("GET /guarded HTTP/1.1\r\n", 0), 0u) << recs[0];
    }
}

TEST(SocketGuard, RefusesARedirectToLoopback) {
    REQUIRE_TEST_NETNS();
    HttpPeer loopback(R"({"default": {"status": 200}})", "127.0.0.1");
    ASSERT_TRUE(loopback.ok());
    HttpPeer peer(R"({"default": {"status": 302, "location": ")" + loopback.url("/inside") + R"("}})");
    ASSERT_TRUE(peer.ok());
    LogCapture logs;
    Notifier n("http", {{"upload_url", peer.url("/outside")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, HOST_ERR_SEND);
    // The redirect's target is refused by the URL rules before any connect.
    EXPECT_EQ(r->message, "Redirect to a refused address");
    EXPECT_EQ(logs.count_exact(kLevelError, "Redirect to a refused address"), 1u);
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(loopback.connection_count(), 0u);
}
