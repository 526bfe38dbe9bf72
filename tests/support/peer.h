// The bases of the fixtures' servers.
//   PeerProcess    a server process of a fixture, started in a temporary
//                  directory of its own on a port that is the fixture's, and
//                  stopped with the fixture;
//   RecordingPeer  a peer script of tests/peers, which records what its
//                  clients sent in the record directory that
//                  tests/peers/peer_support.py describes, and names the port
//                  it listens on (one the system picks) in a port file.
// They listen on the test addresses, so they need the test namespace.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netns.h"
#include "process.h"
#include "sockets.h"

namespace testsupport {

// "http://198.18.0.1:8080" or "http://[2001:db8::1]:8080".
std::string url_base(const std::string &scheme, const std::string &addr, int port);

class PeerProcess {
public:
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    bool ok() const { return ready_; }
    const std::string &addr() const { return addr_; }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    // scheme://addr:port + path.
    std::string url(const std::string &path = "/", const std::string &scheme = "http") const;
    void stop() { proc_.stop(); }

protected:
    explicit PeerProcess(const std::string &addr) : addr_(addr) {}
    ~PeerProcess() = default;

    // For a server that takes its port from its configuration: a port on the
    // address, the fixture's until it ends.
    int reserve_port();
    // Starts argv with its output in the file log and waits until ready()
    // holds; false (with the log in a gtest failure) when the server ends
    // first or the time runs out.
    bool start_and_wait(const std::vector<std::string> &argv, const std::string &log,
                        const std::function<bool()> &ready);

    TempDir dir_;
    std::string addr_;
    int port_ = -1;
    bool ready_ = false;

private:
    std::optional<ReservedPort> reservation_;  // released once the server has stopped

protected:
    Process proc_;  // the last member: stopped first
};

// One client connection as a peer recorded it.
struct PeerConnection {
    int number = 0;                   // 1-based in order of arrival
    std::string raw;                  // the bytes the client sent (see the peer)
    std::vector<std::string> lines;   // raw cut at CR LF, line ends removed
    std::vector<std::string> events;  // see the peer scripts

    bool has_event(const std::string &event) const;
    // The first event that begins with prefix, or "" when none does.
    std::string event_with_prefix(const std::string &prefix) const;
};

// One connection attempt as a peer recorded it in its arrivals record
// (tests/peers/peer_support.py).
struct Arrival {
    bool refused = false;  // refused (HttpPeer's refuse_first), else accepted
    double time_s = 0;     // CLOCK_MONOTONIC, as std::chrono::steady_clock counts
};

// The attempts in a record directory's arrivals file, its complete lines only.
std::vector<Arrival> read_arrivals(const std::string &path);
// The seconds between consecutive arrivals (one fewer than arrivals).
std::vector<double> arrival_gaps(const std::vector<Arrival> &arrivals);

struct SmtpMessage {
    int connection = 0;                // the number of the connection that carried it
    std::string mail_from;             // the address of MAIL FROM
    std::vector<std::string> rcpt_to;  // the addresses of RCPT TO, in order
    std::string data;                  // the message bytes as the client meant them
};

class RecordingPeer : public PeerProcess {
public:
    // Every connection so far, in order of arrival.
    std::vector<PeerConnection> connections() const;
    size_t connection_count() const;
    // HTTP: each request exactly as received, in order.
    std::vector<std::string> requests() const;
    // Mail: the complete messages so far, in order.
    std::vector<SmtpMessage> messages() const;
    // Waits until some connection has recorded event.
    bool wait_event(const std::string &event,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool wait_connections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Every connection attempt so far, accepted or refused, in order.
    std::vector<Arrival> arrivals() const { return read_arrivals(record("arrivals")); }
    bool wait_arrivals(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // What the peer printed.
    std::string log() const;

protected:
    using PeerProcess::PeerProcess;
    ~RecordingPeer() = default;

    // Starts tests/peers/<script> on the fixture's address and port (0: one
    // the system picks) with its options args, and waits for its port file.
    void start(const std::string &script, const std::vector<std::string> &args, int port = 0);

    std::string record(const std::string &name) const { return dir_.file("records/" + name); }
};

}  // namespace testsupport
