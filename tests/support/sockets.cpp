/*
 * Turns textual addresses into socket addresses and builds two port helpers on them.
 * parse_address() fills a SocketAddress that ReservedPort binds to and wait_for_port() connects
 * to. ReservedPort owns a descriptor from construction to destruction, and a move hands it on.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "process.h"

namespace testsupport {

// Ports are stored in network byte order, so ntohs() is needed before use as a number. An address
// with neither family, such as a default-constructed one, gives -1.
int SocketAddress::port() const {
    if (family() == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
    if (family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
    return -1;
}

// Both pointers view the same zeroed storage, so fields not set here, such as the IPv6 scope id,
// stay 0. length is that of the family in use, as bind() and connect() expect. port has to fit in
// 16 bits.
std::optional<SocketAddress> parse_address(const std::string &addr, int port) {
    SocketAddress out;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out.storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out.storage);
    if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof *v4;
        return out;
    }
    if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof *v6;
        return out;
    }
    return std::nullopt;
}

ReservedPort::ReservedPort(const std::string &addr) {
    std::optional<SocketAddress> a = parse_address(addr);
    if (!a) {
        ADD_FAILURE() << "no address: " << addr;
        return;
    }
    fd_ = socket(a->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // getsockname() overwrites the length it is given, so it gets a copy.
    socklen_t length = a->length;
    // SO_REUSEADDR has to be set before bind() to let a server share the port later. Binding to
    // port 0 makes the system choose a free one, and getsockname() writes that choice back into a.
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd_, a->get(), a->length) != 0 || getsockname(fd_, a->get(), &length) != 0) {
        // The message is built before close(), which could change errno.
        ADD_FAILURE() << "cannot reserve a port on " << addr << ": " << std::strerror(errno);
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return;
    }
    port_ = a->port();
}

ReservedPort::~ReservedPort() {
    if (fd_ >= 0)
        close(fd_);
}

ReservedPort::ReservedPort(ReservedPort &&other) noexcept : fd_(other.fd_), port_(other.port_) {
    // With -1 left behind, the source's destructor does not close the descriptor a second time.
    other.fd_ = -1;
    other.port_ = -1;
}

ReservedPort &ReservedPort::operator=(ReservedPort &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = other.fd_;
        port_ = other.port_;
        other.fd_ = -1;
        other.port_ = -1;
    }
    return *this;
}

bool wait_for_port(const std::string &addr, int port, std::chrono::milliseconds timeout) {
    // A text that is no address returns false at once, as waiting could not help.
    const std::optional<SocketAddress> a = parse_address(addr, port);
    if (!a)
        return false;
    return wait_until(
        [&] {
            // Each try uses a new socket, since one whose connect() failed cannot be relied on for
            // another. The successful probe is closed at once, so the server sees one connection
            // without data.
            const int fd = socket(a->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            const bool ok = connect(fd, a->get(), a->length) == 0;
            close(fd);
            return ok;
        },
        timeout);
}

}  // namespace testsupport
