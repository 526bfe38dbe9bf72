// A server that sets 50 cookies of 3.9 KB with every reply (libcurl takes at
// most 50 a reply) must not grow the host: a notifier keeps at most 64
// cookies and 64 KB of them, the ones set longest ago going first, with one
// warning a send. The jar is read where it shows, in the Cookie header of the
// next request the peer receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "fault_peers.h"
#include "http_peers.h"
#include "outcomes.h"
#include "plugin_host.h"

using namespace testsupport;

namespace {

constexpr int kLevelWarning = 0x10;
constexpr int kPerReply = 50;

// A cookie's name: the tag of its send and its index.
std::string cookie_name(const std::string &tag, int index) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%02d", tag.c_str(), index);
    return name;
}

// The peer's script: a 200 reply setting 50 cookies.
std::string cookie_script(const std::string &tag, const std::string &value) {
    std::string headers;
    for (int i = 0; i < kPerReply; ++i) {
        if (i > 0)
            headers += ", ";
        headers += R"([")"
                   "Set-Cookie"
                   R"(", ")" +
                   cookie_name(tag, i) + "=" + value + R"(; Path=/"])";
    }
    return R"({"status": 200, "body": "ok", "headers": [)" + headers + "]}";
}

// The cookie names of a request's Cookie header, in its order.
std::vector<std::string> sent_cookies(const std::string &request) {
    std::vector<std::string> names;
    const std::string marker = "\r\nCookie: ";
    const size_t start = request.find(marker);
    if (start == std::string::npos)
        return names;
    const size_t end = request.find("\r\n", start + marker.size());
    for (const auto &pair : split(request.substr(start + marker.size(), end - start - marker.size()), "; "))
        names.push_back(pair.substr(0, pair.find('=')));
    return names;
}

std::string dropped_line(int n) {
    return "Dropped " + std::to_string(n) +
           " cookies set longest ago: a notifier keeps at most 64 cookies and 64 KB of them";
}

TEST(CookieBound, HostileCookiesKeepTheJarBounded) {
    REQUIRE_TEST_NETNS();
    FaultPeer peer(FaultPeer::Protocol::kHttp, R"({"status": 200, "body": "ok"})");
    ASSERT_TRUE(peer.ok()) << peer.log();
    LogCapture logs;
    Notifier n("http", {{"upload_url", peer.url("/c")}});
    ASSERT_TRUE(n.ok()) << n.create_error();

    // Five replies of 50 cookies of 3.9 KB: 16 of them fit in 64 KB, the 16
    // set last. libcurl 7.84 and later send at most 8 KB of cookies, longer
    // names first, so the names of an earlier send are longer: were its
    // cookies still kept, they would be the ones sent. An older libcurl sends
    // every cookie kept.
    const bool header_capped = loaded_libcurl_at_least(0x075400);
    const std::string big(3900, 'x');
    constexpr int kBigSends = 5;
    for (int send = 1; send <= kBigSends; ++send) {
        SCOPED_TRACE("big send " + std::to_string(send));
        peer.set_script(cookie_script("s" + std::to_string(send) + std::string(kBigSends - send, 'p'), big));
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    // Then two replies of 50 small cookies: the 64 newest are all sent.
    for (const char *tag : {"t6", "t7"}) {
        peer.set_script(cookie_script(tag, "v"));
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    peer.set_script(R"({"status": 200, "body": "ok"})");
    auto last = send_and_wait(n);
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->has_error) << last->message;

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(kBigSends + 3));
    EXPECT_TRUE(sent_cookies(requests[0]).empty()) << requests[0].substr(0, 300);
    for (int send = 1; send < kBigSends; ++send) {
        SCOPED_TRACE("request after big send " + std::to_string(send));
        const auto names = sent_cookies(requests[static_cast<size_t>(send)]);
        const std::string tag = "s" + std::to_string(send) + std::string(kBigSends - send, 'p');
        if (header_capped) {
            ASSERT_EQ(names.size(), 2u);
            for (const auto &name : names)
                EXPECT_EQ(name.rfind(tag + "_", 0), 0u) << name;
        } else {
            std::set<std::string> kept;
            for (int i = kPerReply - 16; i < kPerReply; ++i)
                kept.insert(cookie_name(tag, i));
            EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), kept);
            EXPECT_EQ(names.size(), 16u);
        }
    }
    // After the first small reply: 14 big cookies of send 5 and 50 small
    // ones; after the second, the 64 newest small ones alone.
    std::set<std::string> expected;
    for (int i = 36; i < kPerReply; ++i)
        expected.insert(cookie_name("t6", i));
    for (int i = 0; i < kPerReply; ++i)
        expected.insert(cookie_name("t7", i));
    const auto final_names = sent_cookies(requests.back());
    EXPECT_EQ(std::set<std::string>(final_names.begin(), final_names.end()), expected);
    EXPECT_EQ(final_names.size(), 64u);

    std::vector<std::string> warnings;
    for (const auto &line : logs.lines())
        if (line.level == kLevelWarning)
            warnings.push_back(line.message);
    EXPECT_EQ(warnings, (std::vector<std::string> {dropped_line(34), dropped_line(50), dropped_line(50),
                                                   dropped_line(50), dropped_line(50), dropped_line(2),
                                                   dropped_line(50)}));
}

}  // namespace
