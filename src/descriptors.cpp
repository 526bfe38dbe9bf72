// Descriptors libcurl makes for the plug-in: close-on-exec for a multi
// handle's wakeup descriptors, send queues of sockets, and resets of abandoned
// connections.
#include "descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

namespace notify {
namespace {

int ioctl_count(int fd, unsigned long request) noexcept {
    int count = 0;
    return ioctl(fd, request, &count) == 0 ? count : -1;
}

bool inheritable(int fd) noexcept {
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

// The process's open descriptors, ascending (without the one that lists
// them); false when they cannot be listed.
bool open_descriptors(std::vector<int> *out) noexcept {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    const int own = dirfd(dir);
    bool ok = true;
    try {
        while (const struct dirent *entry = readdir(dir)) {
            char *end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd != own)
                out->push_back(static_cast<int>(fd));
        }
        std::sort(out->begin(), out->end());
    } catch (...) {
        ok = false;  // out of memory
    }
    closedir(dir);
    return ok;
}

bool readable(int fd) noexcept {
    struct pollfd p {
        fd, POLLIN, 0
    };
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool same_address(const sockaddr_storage &a, socklen_t a_len, const sockaddr_storage &b,
                  socklen_t b_len) noexcept {
    return a_len == b_len && std::memcmp(&a, &b, a_len) == 0;
}

// Whether a wake writes through w into the channel whose reading end is r.
bool writes_to(int w, int r) noexcept {
    struct stat ws {};
    struct stat rs {};
    if (fstat(w, &ws) != 0 || fstat(r, &rs) != 0)
        return false;
    if (S_ISFIFO(ws.st_mode) && S_ISFIFO(rs.st_mode))
        return ws.st_dev == rs.st_dev && ws.st_ino == rs.st_ino;  // the two ends of one pipe
    if (!S_ISSOCK(ws.st_mode) || !S_ISSOCK(rs.st_mode))
        return false;
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(w, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0)
        return false;
    if (domain == AF_UNIX)
        return ioctl_count(w, SIOCOUTQ) > 0;  // it holds the byte that r has not read yet
    sockaddr_storage peer {};
    sockaddr_storage local {};
    socklen_t peer_len = sizeof peer;
    socklen_t local_len = sizeof local;
    return getpeername(w, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0 &&
           getsockname(r, reinterpret_cast<sockaddr *>(&local), &local_len) == 0 &&
           same_address(peer, peer_len, local, local_len);
}

// The descriptors of after that are not in before (both ascending) and that
// a child would inherit.
std::vector<int> new_inheritable(const std::vector<int> &before, const std::vector<int> &after) {
    std::vector<int> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    added.erase(std::remove_if(added.begin(), added.end(), [](int fd) { return !inheritable(fd); }),
                added.end());
    return added;
}

void set_close_on_exec(int fd) noexcept { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Marks the descriptors of the woken channel among candidates.
void mark_channel(const std::vector<int> &candidates, const WakeupChannel &kind, void *channel) {
    std::vector<pollfd> polls;
    for (const int fd : candidates)
        if (!readable(fd))
            polls.push_back(pollfd {fd, POLLIN, 0});
    if (polls.empty() || !kind.wake(channel))
        return;
    // A loopback TCP pair delivers the byte a moment after the write.
    constexpr int kArrivalMs = 200;
    if (poll(polls.data(), polls.size(), kArrivalMs) > 0) {
        for (const pollfd &p : polls) {
            if ((p.revents & POLLIN) == 0)
                continue;
            set_close_on_exec(p.fd);
            for (const int w : candidates)
                if (w != p.fd && writes_to(w, p.fd))
                    set_close_on_exec(w);
        }
    }
    kind.drain(channel);
}

// Multi handles are made one at a time, so that two of them never take each
// other's descriptors for their own.
std::mutex g_making;

}  // namespace

void *open_marking_wakeup(const WakeupChannel &kind, void *context) noexcept {
    std::unique_lock<std::mutex> making(g_making, std::defer_lock);
    try {
        making.lock();
    } catch (...) {
        return kind.open(context);
    }
    std::vector<int> before;
    const bool listed = open_descriptors(&before);
    void *channel = kind.open(context);
    std::vector<int> after;
    if (channel != nullptr && listed && open_descriptors(&after)) {
        try {
            mark_channel(new_inheritable(before, after), kind, channel);
        } catch (...) {
            // Out of memory: the channel stays as libcurl made it.
        }
    }
    return channel;
}

CURLM *new_multi_handle() noexcept {
    const WakeupChannel multi {
        [](void *) -> void * { return curl_multi_init(); },
        [](void *channel) { return curl_multi_wakeup(static_cast<CURLM *>(channel)) == CURLM_OK; },
        [](void *channel) { curl_multi_poll(static_cast<CURLM *>(channel), nullptr, 0, 0, nullptr); },
    };
    return static_cast<CURLM *>(open_marking_wakeup(multi, nullptr));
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
