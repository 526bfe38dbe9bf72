// Close-on-exec for the descriptors of a multi handle's wakeup, whatever
// libcurl makes them of: a Unix-domain pair (autotools builds), a loopback
// TCP pair (CMake builds before 7.86), a pipe, an eventfd. Descriptors that
// are opened meanwhile and belong to no wakeup stay as they are.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>

#include "descriptors.h"

namespace {

bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::set<int> open_descriptors() {
    std::set<int> out;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return out;
    while (const dirent *e = readdir(dir))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(dir))
            out.insert(std::atoi(e->d_name));
    closedir(dir);
    return out;
}

enum class Kind { kUnixPair, kTcpPair, kPipe, kEventfd };

// A wakeup channel as a libcurl may make it, plus an unrelated inheritable
// descriptor opened at the same time (as another thread of the host may).
struct Channel {
    Kind kind;
    int read_end = -1;
    int write_end = -1;
    int unrelated = -1;
};

bool make_tcp_pair(int *a, int *b) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
    *a = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
    ok = ok && *a >= 0 && connect(*a, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    *b = ok ? accept(listener, nullptr, nullptr) : -1;
    if (listener >= 0)
        close(listener);
    return ok && *b >= 0;
}

void *open_channel(void *context) {
    auto *c = static_cast<Channel *>(context);
    int fds[2] = {-1, -1};
    bool ok = false;
    switch (c->kind) {
    case Kind::kUnixPair:
        ok = socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0;
        break;
    case Kind::kTcpPair:
        ok = make_tcp_pair(&fds[0], &fds[1]);
        break;
    case Kind::kPipe:
        ok = pipe(fds) == 0;
        break;
    case Kind::kEventfd:
        fds[0] = fds[1] = eventfd(0, 0);
        ok = fds[0] >= 0;
        break;
    }
    c->read_end = fds[0];
    c->write_end = fds[1];
    c->unrelated = open("/dev/null", O_RDONLY);
    return ok ? c : nullptr;
}

bool wake(void *channel) {
    auto *c = static_cast<Channel *>(channel);
    const std::uint64_t one = 1;  // an eventfd takes eight bytes; the others one
    return write(c->write_end, &one, c->kind == Kind::kEventfd ? sizeof one : 1) > 0;
}

void drain(void *channel) {
    auto *c = static_cast<Channel *>(channel);
    std::uint64_t buf = 0;
    (void)!read(c->read_end, &buf, c->kind == Kind::kEventfd ? sizeof buf : 1);
}

struct KindCase {
    const char *name;
    Kind kind;
};
void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

class WakeupDescriptors : public ::testing::TestWithParam<KindCase> {};

TEST_P(WakeupDescriptors, BothEndsCloseOnExecAndNothingElse) {
    Channel c {GetParam().kind};
    const notify::WakeupChannel kind {&open_channel, &wake, &drain};
    ASSERT_EQ(notify::open_marking_wakeup(kind, &c), &c);
    EXPECT_TRUE(close_on_exec(c.read_end));
    EXPECT_TRUE(close_on_exec(c.write_end));
    EXPECT_FALSE(close_on_exec(c.unrelated)) << "not the wakeup's";
    // Drained: the channel holds nothing a later wait would see.
    pollfd p {c.read_end, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(c.read_end);
    if (c.write_end != c.read_end)
        close(c.write_end);
    close(c.unrelated);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WakeupDescriptors,
                         ::testing::Values(KindCase {"UnixPair", Kind::kUnixPair},
                                           KindCase {"LoopbackTcpPair", Kind::kTcpPair},
                                           KindCase {"Pipe", Kind::kPipe},
                                           KindCase {"Eventfd", Kind::kEventfd}),
                         [](const auto &p) { return std::string(p.param.name); });

// libcurl's own multi handle: whatever it opened is close-on-exec.
TEST(MultiWakeup, EveryDescriptorOfANewMultiHandleIsCloseOnExec) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    const std::set<int> before = open_descriptors();
    CURLM *multi = notify::new_multi_handle();
    ASSERT_NE(multi, nullptr);
    int added = 0;
    for (const int fd : open_descriptors()) {
        if (before.count(fd) != 0)
            continue;
        ++added;
        EXPECT_TRUE(close_on_exec(fd)) << fd;
    }
    EXPECT_GT(added, 0) << "the wakeup's descriptors";
    curl_multi_cleanup(multi);
    curl_global_cleanup();
}

}  // namespace
