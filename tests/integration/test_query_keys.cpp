// Query keys that a strict HTTP/1.1 server accepts: parameter keys with
// UTF-8, spaces, controls, "#" and stray "%" sent to the h11 peer, which
// refuses a request line with a byte that a request target may not hold;
// each request target compared, byte for byte, with the one expected.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_peers.h"
#include "log_capture.h"
#include "plugin_host.h"

using namespace testsupport;

namespace {

// The request line that the peer recorded for its only request, "" without
// one.
std::string request_line(const H11Peer &peer) {
    const auto recs = peer.requests();
    EXPECT_EQ(recs.size(), 1u);
    return recs.size() == 1 ? recs[0].substr(0, recs[0].find("\r\n")) : std::string();
}

}  // namespace

// The peer is as strict as it needs to be: a UTF-8 key written into the URL
// as it is (what the plug-in sent before its keys were encoded) goes out raw
// through libcurl and is refused.
TEST(QueryKeys, StrictPeerRefusesARawUtf8Key) {
    REQUIRE_TEST_NETNS();
    H11Peer peer;
    ASSERT_TRUE(peer.ok());
    CURL *curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    const std::string url = peer.url("/q?Stra\303\237e=1");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    std::string body;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char *data, size_t, size_t n, void *out) {
            static_cast<std::string *>(out)->append(data, n);
            return n;
        });
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(rc, CURLE_OK);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body.rfind("illegal request line", 0), 0u) << body;
    const auto conns = peer.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].raw.substr(0, conns[0].raw.find("\r\n")), "GET /q?Stra\303\237e=1 HTTP/1.1");
    EXPECT_NE(conns[0].event_with_prefix("rejected: "), "") << testing::PrintToString(conns[0].events);
    EXPECT_TRUE(peer.requests().empty());
}

// Every byte of a key that a query may not hold goes out as "%XX"; what it
// may hold stays as written, "+" and escapes included, and the key's text
// after a "#" is not lost.
TEST(QueryKeys, EncodedKeysMakeARequestLineThatAStrictServerAccepts) {
    REQUIRE_TEST_NETNS();
    struct Case {
        const char *name;
        Params params;       // besides upload_url (path /q)
        std::string target;  // the request target the peer must see
    };
    const std::vector<Case> cases {
        {"UTF-8",
         {{"parameters", "Stra\303\237e={event_name}&\xf0\x9f\x9a\xaa=1"}},
         "/q?Stra%C3%9Fe=door%201&%F0%9F%9A%AA=1"},
        {"space and controls", {{"parameters", "my key=1&t\tk\x7f=2"}}, "/q?my%20key=1&t%09k%7F=2"},
        {"hash", {{"parameters", "a#b=1&c=2"}}, "/q?a%23b=1&c=2"},
        {"stray percent",
         {{"parameters", "100%=1&%zz=2&%4=3&%%41=4"}},
         "/q?100%25=1&%25zz=2&%254=3&%25%41=4"},
        {"unsafe characters", {{"parameters", "\"<>[\\]^`{|}=1"}}, "/q?%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D=1"},
        {"kept as written",
         {{"parameters", "k%C3%A4+x=1&a:b@c/d?e=2&!$'()*,;~._-=3"}},
         "/q?k%C3%A4+x=1&a:b@c/d?e=2&!$'()*,;~._-=3"},
        {"after the message",
         {{"message", "Alarm {event_name}"}, {"parameters", "\xc3\xa4 #%=x%20y"}},
         "/q?Message=Alarm%20door%201&%C3%A4%20%23%25=x%20y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        H11Peer peer;
        ASSERT_TRUE(peer.ok());
        LogCapture logs;
        Params params = c.params;
        params["upload_url"] = peer.url("/q");
        Notifier n("http", params);
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n, Params {{"TESSEL_EVENTNAME", "door 1"}});
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        // A refusal would end without an error record, with a warning.
        EXPECT_TRUE(logs.lines().empty()) << testing::PrintToString(logs.lines());
        EXPECT_EQ(request_line(peer), "GET " + c.target + " HTTP/1.1");
        const auto conns = peer.connections();
        ASSERT_EQ(conns.size(), 1u);
        EXPECT_EQ(conns[0].event_with_prefix("target "), "target " + c.target);
    }
}
