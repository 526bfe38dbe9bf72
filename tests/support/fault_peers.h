// The fixture of tests/peers/fault_peer.py: a peer for the fault cases that
// speaks HTTP (optionally over TLS, also as a proxy), SMTP or POP3 and whose
// behaviour the test switches between sends with set_script(), so that one
// notifier can meet a fault and then a healthy server at the same address.
// It records every byte each connection sent, and its events.
#pragma once

#include <string>

#include "netns.h"
#include "peer.h"

namespace testsupport {

class FaultPeer : public RecordingPeer {
public:
    enum class Protocol { kHttp, kSmtp, kPop3 };

    // Starts the peer on addr (port 0: a free one; any other a port the test
    // owns, see ReservedPort) with the JSON script described in
    // tests/peers/fault_peer.py, and waits until it listens.
    FaultPeer(Protocol protocol, const std::string &script, const std::string &addr = kTestAddr4,
              int port = 0);

    // Replaces the script; it applies from the next connection or request on.
    void set_script(const std::string &script);
};

}  // namespace testsupport
