/*
 * Tells whether the process runs in the test network: the environment mark must be set, and a TCP
 * socket must bind to both test addresses, which normally fails where an address is not
 * configured.
 */
#include "netns.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "sockets.h"

namespace testsupport {

namespace {

bool can_bind(const char *addr) {
    const std::optional<SocketAddress> a = parse_address(addr);
    if (!a)
        return false;
    const int fd = socket(a->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = bind(fd, a->get(), a->length) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool in_test_netns() {
    // Worked out on the first call and kept, so later changes to the environment have no effect.
    static const bool result = [] {
        const char *mark = std::getenv("NOTIFY_TEST_NETNS");
        if (mark == nullptr || std::strcmp(mark, "1") != 0)
            return false;
        return can_bind(kTestAddr4) && can_bind(kTestAddr6);
    }();
    return result;
}

}  // namespace testsupport
