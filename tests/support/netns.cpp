#include "netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

bool can_bind(int family, const char *addr) {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t len = 0;
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
        v4->sin_family = AF_INET;
        if (inet_pton(AF_INET, addr, &v4->sin_addr) != 1) return false;
        len = sizeof *v4;
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        v6->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, addr, &v6->sin6_addr) != 1) return false;
        len = sizeof *v6;
    }
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool in_test_netns() {
    static const bool result = [] {
        const char *mark = std::getenv("NOTIFY_TEST_NETNS");
        if (mark == nullptr || std::strcmp(mark, "1") != 0) return false;
        return can_bind(AF_INET, kTestAddr4) && can_bind(AF_INET6, kTestAddr6);
    }();
    return result;
}

}  // namespace testsupport
