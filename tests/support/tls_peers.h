// The HTTPS side of the TLS and redirect tests:
//   HttpsPeer  tests/peers/https_peer.py, the scriptable server of HttpPeer
//              (same script, same records of every request exactly as
//              received) over TLS with a test certificate.
// It listens on a test address, so it needs the test namespace.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "netns.h"
#include "process.h"
#include "test_ca.h"

namespace testsupport {

class HttpsPeer {
public:
    // script: the JSON script described in tests/peers/http_peer.py; "@SELF@"
    // in a location stands for the server's own base URL.
    HttpsPeer(const std::string &script, const ServerCert &cert, const std::string &addr = kTestAddr4);
    ~HttpsPeer();
    HttpsPeer(const HttpsPeer &) = delete;
    HttpsPeer &operator=(const HttpsPeer &) = delete;

    bool ok() const { return ready_; }
    const std::string &addr() const { return addr_; }
    int port() const { return port_; }
    // base + path, e.g. url("/ok") == "https://198.18.0.1:PORT/ok".
    std::string url(const std::string &path = "/") const;
    // The requests received so far, each exactly as it arrived, in order.
    std::vector<std::string> records() const;
    // Connections accepted so far, handshakes that failed included (the
    // fixture's readiness probe not counted).
    int connections() const;
    bool wait_records(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    int raw_connections() const;
    TempDir dir_;
    std::string addr_;
    int port_ = -1;
    bool ready_ = false;
    Process proc_;
};

}  // namespace testsupport
