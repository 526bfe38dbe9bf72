// The kernel's random source.
#include "random_source.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace notify {

// Collects kernel random bytes and turns eight of them at a time into a bounded number. Both read
// loops advance the same count, so the second source fills only what the first left missing. A
// call interrupted by a signal is repeated; another error or an empty read ends its loop.
bool random_bytes(unsigned char *buf, std::size_t n) noexcept {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(buf + got, n - got, GRND_NONBLOCK);
        if (r > 0)
            got += static_cast<std::size_t>(r);
        else if (r == 0 || errno != EINTR)
            break;
    }
    if (got < n) {
        const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            while (got < n) {
                const ssize_t r = read(fd, buf + got, n - got);
                if (r > 0)
                    got += static_cast<std::size_t>(r);
                else if (r == 0 || errno != EINTR)
                    break;
            }
            close(fd);
        }
    }
    return got == n;
}

// For bound 10, UINT64_MAX % 10 is 5, so limit ends in 610 and the six highest values are redrawn.
// *out is written only on success.
bool random_below(std::uint64_t bound, std::uint64_t *out) noexcept {
    if (bound == 0)
        return false;
    // The draws from limit on would favour the low remainders.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t value = 0;
    bool ok = true;
    do {
        unsigned char bytes[sizeof value];
        ok = random_bytes(bytes, sizeof bytes);
        std::memcpy(&value, bytes, sizeof value);
    } while (ok && value >= limit);
    if (ok)
        *out = value % bound;
    return ok;
}

}  // namespace notify
