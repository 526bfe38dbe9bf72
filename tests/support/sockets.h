// Sockets of the test harness: the one parser of textual addresses into
// socket addresses, TCP ports that a test owns for as long as it needs them,
// and the poll for a server that accepts.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "netns.h"

namespace testsupport {

// An IPv4 or IPv6 socket address.
struct SocketAddress {
    sockaddr_storage storage {};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
    int port() const;
};

// The socket address of addr (an IPv4 or IPv6 address as text, never a name)
// and port; nullopt when addr is no such address.
std::optional<SocketAddress> parse_address(const std::string &addr, int port = 0);

// A TCP port on addr that belongs to its owner while the object lives: a
// socket bound to it that never listens. A connection to the port is
// refused, the system hands it to no one else (neither to a bind to port 0
// nor as a local port of a connection), and a server of the owner can listen
// on it beside the reservation, as every peer of the tests sets
// SO_REUSEADDR just as the reservation does.
class ReservedPort {
public:
    explicit ReservedPort(const std::string &addr = kTestAddr4);
    ~ReservedPort();
    ReservedPort(ReservedPort &&other) noexcept;
    ReservedPort &operator=(ReservedPort &&other) noexcept;
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string text() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = -1;
};

// Polls until a TCP connection to addr:port succeeds or the timeout passes.
bool wait_for_port(const std::string &addr, int port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testsupport
