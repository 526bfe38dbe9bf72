// Fixtures for the HTTP side of the delivery tests, each a real server in
// its own temporary directory, waited for until it accepts connections, and
// stopped with the fixture:
//   HttpPeer   the scriptable server tests/peers/http_peer.py (records every
//              request exactly as received, and every connection);
//   H11Peer    tests/peers/h11_peer.py, a strict HTTP/1.1 server on h11
//              (records every request it accepts, and its target);
//   NginxTls   nginx in the foreground serving HTTPS with a test certificate;
//   TinyProxy  tinyproxy in the foreground with basic proxy authentication.
// They listen on the test addresses, so they need the test namespace.
#pragma once

#include <chrono>
#include <string>

#include "netns.h"
#include "peer.h"
#include "plugin_host.h"
#include "test_ca.h"

namespace testsupport {

class HttpPeer : public RecordingPeer {
public:
    // script: the JSON script described in tests/peers/http_peer.py.
    explicit HttpPeer(const std::string &script, const std::string &addr = kTestAddr4);
};

class H11Peer : public RecordingPeer {
public:
    explicit H11Peer(const std::string &addr = kTestAddr4);
};

class NginxTls : public PeerProcess {
public:
    // Serves https://addr:PORT/ok (200, body "ok\n", header X-Notify-Peer:
    // nginx) and /nocontent (204) with the given certificate; every other path
    // gives 404.
    explicit NginxTls(const ServerCert &cert, const std::string &addr = kTestAddr4);

    std::string url(const std::string &path = "/ok") const { return PeerProcess::url(path, "https"); }
    // nginx's access log: one line per request ("METHOD URI STATUS").
    // nginx writes a line after its reply has gone out.
    std::string access_log() const;
    // Waits until the access log holds at least n lines.
    bool wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
};

class TinyProxy : public PeerProcess {
public:
    // A proxy on addr that asks for user:password (basic) and tunnels
    // CONNECT only to connect_port.
    TinyProxy(const std::string &user, const std::string &password, int connect_port,
              const std::string &addr = kTestAddr4);

    std::string log() const;
};

}  // namespace testsupport
