// The HTTPS side of the TLS and redirect tests:
//   HttpsPeer  tests/peers/http_peer.py over TLS with a test certificate:
//              the same script and the same records of every request (as
//              decrypted) as HttpPeer.
// It listens on a test address, so it needs the test namespace.
#pragma once

#include <string>

#include "peer.h"
#include "test_ca.h"

namespace testsupport {

class HttpsPeer : public RecordingPeer {
public:
    // script: the JSON script described in tests/peers/http_peer.py; "@SELF@"
    // in a location stands for the server's own base URL.
    HttpsPeer(const std::string &script, const ServerCert &cert, const std::string &addr = kTestAddr4);

    // base + path, e.g. url("/ok") == "https://198.18.0.1:PORT/ok".
    std::string url(const std::string &path = "/") const { return PeerProcess::url(path, "https"); }
};

}  // namespace testsupport
