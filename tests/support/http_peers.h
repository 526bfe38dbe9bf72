// Fixtures for the HTTP side of the delivery tests, each a real server
// started on a free port in its own temporary directory, waited for until it
// accepts connections, and stopped with the fixture:
//   HttpPeer   the scriptable server tests/peers/http_peer.py (records every
//              request exactly as received and counts connections);
//   NginxTls   nginx in the foreground serving HTTPS with a test certificate;
//   TinyProxy  tinyproxy in the foreground with basic proxy authentication.
// They listen on the test addresses, so they need the test namespace.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "netns.h"
#include "plugin_host.h"
#include "process.h"
#include "test_ca.h"

namespace testsupport {

// "http://198.18.0.1:8080" or "http://[2001:db8::1]:8080".
std::string url_base(const std::string &scheme, const std::string &addr, int port);

// Starts one send of n with the event table and waits for its FINISHED
// report (nullopt when none came in time).
std::optional<StateReport> send_and_wait(Notifier &n, const std::optional<Params> &events = Params{},
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

class HttpPeer {
public:
    // script: the JSON script described in tests/peers/http_peer.py.
    explicit HttpPeer(const std::string &script, const std::string &addr = kTestAddr4);
    ~HttpPeer();
    HttpPeer(const HttpPeer &) = delete;
    HttpPeer &operator=(const HttpPeer &) = delete;

    bool ok() const { return ready_; }
    const std::string &addr() const { return addr_; }
    int port() const { return port_; }
    // base + path, e.g. url("/ok") == "http://198.18.0.1:PORT/ok".
    std::string url(const std::string &path = "/") const;
    // The requests received so far, each exactly as it arrived, in order.
    std::vector<std::string> records() const;
    // Connections accepted so far (the fixture's readiness probe not counted).
    int connections() const;
    bool wait_records(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool wait_connections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    void stop();

private:
    int raw_connections() const;
    TempDir dir_;
    std::string addr_;
    int port_ = -1;
    bool ready_ = false;
    Process proc_;
};

class NginxTls {
public:
    // Serves https://addr:PORT/ok (200, body "ok\n", header X-Notify-Peer:
    // nginx) and /nocontent (204) with the given certificate; every other path
    // gives 404.
    explicit NginxTls(const ServerCert &cert, const std::string &addr = kTestAddr4);
    ~NginxTls();
    NginxTls(const NginxTls &) = delete;
    NginxTls &operator=(const NginxTls &) = delete;

    bool ok() const { return ready_; }
    int port() const { return port_; }
    std::string url(const std::string &path = "/ok") const;
    // nginx's access log: one line per request ("METHOD URI STATUS").
    // nginx writes a line after its reply has gone out.
    std::string access_log() const;
    // Waits until the access log holds at least n lines.
    bool wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    TempDir dir_;
    std::string addr_;
    int port_ = -1;
    bool ready_ = false;
    Process proc_;
};

class TinyProxy {
public:
    // A proxy on addr that asks for user:password (basic) and tunnels
    // CONNECT only to connect_port.
    TinyProxy(const std::string &user, const std::string &password, int connect_port,
              const std::string &addr = kTestAddr4);
    ~TinyProxy();
    TinyProxy(const TinyProxy &) = delete;
    TinyProxy &operator=(const TinyProxy &) = delete;

    bool ok() const { return ready_; }
    const std::string &addr() const { return addr_; }
    int port() const { return port_; }
    std::string log() const;

private:
    TempDir dir_;
    std::string addr_;
    int port_ = -1;
    bool ready_ = false;
    Process proc_;
};

}  // namespace testsupport
