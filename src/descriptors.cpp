// Descriptors libcurl makes for the plug-in: close-on-exec for a multi
// handle's wakeup sockets, send queues of sockets, and resets of abandoned
// connections.
#include "descriptors.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <mutex>

namespace notify {
namespace {

int ioctl_count(int fd, unsigned long request) noexcept {
    int count = 0;
    return ioctl(fd, request, &count) == 0 ? count : -1;
}

bool inheritable_unix_socket(int fd) noexcept {
    const int flags = fcntl(fd, F_GETFD);
    int domain = 0;
    socklen_t len = sizeof domain;
    return flags >= 0 && (flags & FD_CLOEXEC) == 0 &&
           getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

// The two lowest free descriptor numbers, or false.
bool lowest_free_pair(int *first, int *second) noexcept {
    const int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (a < 0)
        return false;
    const int b = fcntl(a, F_DUPFD_CLOEXEC, 0);
    close(a);
    if (b < 0)
        return false;
    close(b);
    *first = a;
    *second = b;
    return true;
}

// Whether first and second are the wakeup pair of multi: a wakeup writes one
// byte into the pair, which its reading end then holds and its writing end
// has queued until the poll that follows drains it.
bool is_wakeup_pair(CURLM *multi, int first, int second) noexcept {
    if (!inheritable_unix_socket(first) || !inheritable_unix_socket(second) ||
        curl_multi_wakeup(multi) != CURLM_OK)
        return false;
    const bool filled = (ioctl_count(first, SIOCINQ) == 1 && ioctl_count(second, SIOCOUTQ) > 0) ||
                        (ioctl_count(second, SIOCINQ) == 1 && ioctl_count(first, SIOCOUTQ) > 0);
    curl_multi_poll(multi, nullptr, 0, 0, nullptr);
    return filled;
}

// Multi handles are made one at a time, so that two sends never take each
// other's descriptors for their own.
std::mutex g_making;

}  // namespace

CURLM *new_multi_handle() noexcept {
    std::unique_lock<std::mutex> making(g_making, std::defer_lock);
    try {
        making.lock();
    } catch (...) {
        return curl_multi_init();
    }
    // socketpair() takes the two lowest free descriptors: those are the
    // wakeup pair's unless another thread of the host opens one meanwhile,
    // which the check notices.
    int first = -1;
    int second = -1;
    const bool predicted = lowest_free_pair(&first, &second);
    CURLM *multi = curl_multi_init();
    if (multi != nullptr && predicted && is_wakeup_pair(multi, first, second))
        for (const int fd : {first, second})
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return multi;
}

int queued_send_bytes(curl_socket_t fd) noexcept { return ioctl_count(fd, SIOCOUTQ); }

int close_discarding_unsent(curl_socket_t fd) noexcept {
    int unsent = ioctl_count(fd, SIOCOUTQNSD);
    if (unsent < 0)
        // A kernel (before 2.6.38) or an emulator (qemu-user) without it:
        // the whole queue, unacknowledged bytes included, stands in.
        unsent = ioctl_count(fd, SIOCOUTQ);
    if (unsent > 0) {
        const struct linger reset { 1, 0 };
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    return close(fd);
}

}  // namespace notify
