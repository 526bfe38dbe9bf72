// The fixture of tests/peers/fault_peer.py: a peer for the fault cases that
// speaks HTTP (optionally over TLS, also as a proxy), SMTP or POP3 and whose
// behaviour the test switches between sends with set_script(), so that one
// notifier can meet a fault and then a healthy server at the same address.
// It records every byte each connection sent, and its events.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "mail_peers.h"
#include "netns.h"
#include "process.h"

namespace testsupport {

class FaultPeer {
public:
    enum class Protocol { kHttp, kSmtp, kPop3 };

    // Starts the peer on addr (port 0: a free one) with the JSON script
    // described in tests/peers/fault_peer.py, and waits until it listens.
    FaultPeer(Protocol protocol, const std::string &script, const std::string &addr = kTestAddr4,
              int port = 0);
    ~FaultPeer();
    FaultPeer(const FaultPeer &) = delete;
    FaultPeer &operator=(const FaultPeer &) = delete;

    bool ok() const { return ready_; }
    const std::string &addr() const { return addr_; }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    // scheme://addr:port + path (IPv6 addresses bracketed).
    std::string url(const std::string &path = "/", const std::string &scheme = "http") const;

    // Replaces the script; it applies from the next connection or request on.
    void set_script(const std::string &script);

    // Every connection so far, with the raw bytes the client sent and the
    // events of the peer, in order of arrival.
    std::vector<PeerConnection> connections() const;
    // HTTP: each request exactly as received, in order.
    std::vector<std::string> requests() const;
    // SMTP: the DATA of each complete message, in order.
    std::vector<std::string> messages() const;
    bool wait_event(const std::string &event,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool wait_connections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string log() const;
    void stop();

private:
    TempDir dir_;
    std::string addr_;
    int port_ = -1;
    bool ready_ = false;
    Process proc_;
};

// The open file descriptors of this process by kind.
struct FdCensus {
    int network = 0;  // IPv4 and IPv6 sockets
    int local = 0;    // AF_UNIX sockets
    int other = 0;    // everything else
    int total() const { return network + local + other; }
};
FdCensus fd_census();

}  // namespace testsupport
