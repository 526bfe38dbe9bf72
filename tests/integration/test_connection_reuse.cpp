// Connection reuse across the sends of one notifier: HTTP(S) sends reuse the
// server's connection, a connection the server dropped is replaced, a
// notifier keeps one idle connection, and mail sends open and end their own
// connections.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fault_peers.h"
#include "http_peers.h"
#include "mail_peers.h"
#include "plugin_host.h"

using namespace testsupport;

namespace {

TEST(ConnectionReuse, SecondHttpSendUsesTheOpenConnection) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 204}})");
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/event")}, {"message", "m"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    for (int i = 0; i < 3; ++i) {
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    ASSERT_TRUE(peer.wait_requests(3));
    EXPECT_EQ(peer.connection_count(), 1u);
}

TEST(ConnectionReuse, ConnectionsAreNotSharedBetweenNotifiers) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 204}})");
    ASSERT_TRUE(peer.ok());
    Notifier a("http", {{"upload_url", peer.url("/a")}});
    Notifier b("http", {{"upload_url", peer.url("/b")}});
    ASSERT_TRUE(a.ok() && b.ok());
    for (Notifier *n : {&a, &b, &a, &b}) {
        auto r = send_and_wait(*n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    EXPECT_EQ(peer.connection_count(), 2u);
}

TEST(ConnectionReuse, AConnectionTheServerDroppedIsReplaced) {
    REQUIRE_TEST_NETNS();
    // Every reply leaves the connection looking open, then the server closes it.
    HttpPeer peer(R"({"default": {"status": 200, "drop_after_reply": true}})");
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/event")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.wait_connections(i));  // the previous connection was taken down
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << "send " << i << ": " << r->message;
    }
    EXPECT_EQ(peer.requests().size(), 3u);
    EXPECT_EQ(peer.connection_count(), 3u);
}

// A redirect chain across four servers that all keep their connections open:
// the notifier keeps only the last one, and its next send reuses it.
TEST(ConnectionReuse, ANotifierKeepsOneIdleConnection) {
    REQUIRE_TEST_NETNS();
    HttpPeer last(R"({"default": {"status": 200}})");
    ASSERT_TRUE(last.ok());
    std::vector<std::unique_ptr<HttpPeer>> hops;
    std::string target = last.url("/end");
    for (int i = 0; i < 3; ++i) {
        hops.push_back(
            std::make_unique<HttpPeer>(R"({"default": {"status": 302, "location": ")" + target + R"("}})"));
        ASSERT_TRUE(hops.back()->ok());
        target = hops.back()->url("/hop");
    }
    const FdCensus before = fd_census();
    Notifier n("http", {{"upload_url", target}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    ASSERT_TRUE(last.wait_requests(1));
    EXPECT_EQ(fd_census().network, before.network + 1);
    // The first server has no connection left; the next send opens one.
    r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(hops.back()->connection_count(), 2u);
    EXPECT_EQ(fd_census().network, before.network + 1);
}

TEST(ConnectionReuse, EveryMailOpensAndEndsItsOwnConnection) {
    REQUIRE_TEST_NETNS();
    SmtpPeer peer;
    ASSERT_TRUE(peer.ok());
    Notifier n("smtp", {{"host", peer.addr()},
                        {"port", peer.port_text()},
                        {"email_from", "cam@example.com"},
                        {"email_to", "ops@example.com"},
                        {"message", "m"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    for (int i = 0; i < 2; ++i) {
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    const auto connections = peer.connections();
    ASSERT_EQ(connections.size(), 2u);
    for (const auto &c : connections) {
        ASSERT_FALSE(c.lines.empty());
        EXPECT_EQ(c.lines.back(), "QUIT");  // ended by the client after its mail
    }
    EXPECT_EQ(peer.messages().size(), 2u);
}

}  // namespace
