// The promise of the test harness that the refused-connection cases rest on:
// a reserved port refuses connections, the system hands it to no one else,
// and a peer of its owner can still listen on it.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fault_peers.h"
#include "netns.h"
#include "sockets.h"

using namespace testsupport;

namespace {

// Whether a TCP connection to addr:port is refused.
bool refused(const std::string &addr, int port) {
    const SocketAddress a = *parse_address(addr, port);
    const int fd = socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool result = fd >= 0 && connect(fd, a.get(), a.length) != 0 && errno == ECONNREFUSED;
    if (fd >= 0)
        close(fd);
    return result;
}

TEST(ReservedPort, IsRefusedAndNeverHandedOutWhileItsOwnerMayListenOnIt) {
    REQUIRE_TEST_NETNS();
    for (const char *addr : {kTestAddr4, kTestAddr6}) {
        SCOPED_TRACE(addr);
        const ReservedPort port(addr);
        ASSERT_TRUE(port.ok());
        EXPECT_TRUE(refused(addr, port.port()));
        // Peers take their ports from the system: it must never give them
        // this one (a bounded sample of its choices).
        SocketAddress any = *parse_address(addr);
        for (int i = 0; i < 2000; ++i) {
            const int fd = socket(any.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            socklen_t length = any.length;
            ASSERT_EQ(bind(fd, any.get(), any.length), 0);
            ASSERT_EQ(getsockname(fd, any.get(), &length), 0);
            close(fd);
            ASSERT_NE(any.port(), port.port()) << "after " << i << " ports";
        }
        {
            FaultPeer peer(FaultPeer::Protocol::kHttp, "{}", addr, port.port());
            ASSERT_TRUE(peer.ok()) << peer.log();
            EXPECT_EQ(peer.port(), port.port());
            EXPECT_TRUE(wait_for_port(addr, port.port()));
        }
        // Refused again once the owner's peer has gone.
        EXPECT_TRUE(refused(addr, port.port()));
    }
}

}  // namespace
