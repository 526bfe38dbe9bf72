// Descriptors libcurl makes for the plug-in: close-on-exec for a multi
// handle's wakeup sockets, send queues of sockets, and resets of abandoned
// connections.
#include "descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace notify {
namespace {

struct UnixSocket {
    int fd;
    ino_t inode;
    bool operator==(const UnixSocket &other) const noexcept { return fd == other.fd && inode == other.inode; }
};

bool inheritable_unix_socket(int fd, ino_t *inode) noexcept {
    const int flags = fcntl(fd, F_GETFD);
    struct stat st {};
    int domain = 0;
    socklen_t len = sizeof domain;
    if (flags < 0 || (flags & FD_CLOEXEC) != 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
        return false;
    *inode = st.st_ino;
    return true;
}

// The process's AF_UNIX sockets without FD_CLOEXEC; false when they could
// not be listed.
bool list_inheritable_unix_sockets(std::vector<UnixSocket> &out) noexcept {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    const int own = dirfd(dir);
    bool ok = true;
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        ino_t inode = 0;
        if (end == entry->d_name || *end != '\0' || fd == own || !inheritable_unix_socket(static_cast<int>(fd), &inode))
            continue;
        try {
            out.push_back(UnixSocket{static_cast<int>(fd), inode});
        } catch (...) {
            ok = false;
            break;
        }
    }
    closedir(dir);
    return ok;
}

int ioctl_count(int fd, unsigned long request) noexcept {
    int count = 0;
    return ioctl(fd, request, &count) == 0 ? count : -1;
}

// Marks the wakeup pair of multi close-on-exec among the candidates: a
// wakeup writes one byte into the pair, which its reading end then holds and
// its writing end still has queued until the poll below drains it.
void mark_wakeup_pair(CURLM *multi, const std::vector<UnixSocket> &candidates) noexcept {
    if (curl_multi_wakeup(multi) != CURLM_OK)
        return;
    int reader = -1;
    int writer = -1;
    int found = 0;
    for (const UnixSocket &socket : candidates) {
        if (ioctl_count(socket.fd, SIOCINQ) == 1) {
            reader = socket.fd;
            ++found;
        } else if (ioctl_count(socket.fd, SIOCOUTQ) > 0) {
            writer = socket.fd;
            ++found;
        }
    }
    curl_multi_poll(multi, nullptr, 0, 0, nullptr);
    if (found != 2 || reader < 0 || writer < 0)
        return;
    for (const int fd : {reader, writer})
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

CURLM *new_multi_handle() noexcept {
    std::vector<UnixSocket> before;
    const bool listed = list_inheritable_unix_sockets(before);
    CURLM *multi = curl_multi_init();
    std::vector<UnixSocket> after;
    if (multi == nullptr || !listed || !list_inheritable_unix_sockets(after))
        return multi;
    std::vector<UnixSocket> candidates;
    try {
        for (const UnixSocket &socket : after)
            if (std::find(before.begin(), before.end(), socket) == before.end())
                candidates.push_back(socket);
    } catch (...) {
        return multi;
    }
    if (candidates.size() >= 2)
        mark_wakeup_pair(multi, candidates);
    return multi;
}

int queued_send_bytes(curl_socket_t fd) noexcept {
    return ioctl_count(fd, SIOCOUTQ);
}

int close_discarding_unsent(curl_socket_t fd) noexcept {
    if (ioctl_count(fd, SIOCOUTQNSD) > 0) {
        const struct linger reset {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    return close(fd);
}

}  // namespace notify
