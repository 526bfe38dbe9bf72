/*
 * Runs the fault peer on a script file in the fixture's directory and can swap that file while the
 * peer runs.
 */
#include "fault_peers.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace testsupport {

FaultPeer::FaultPeer(Protocol protocol, const std::string &script, const std::string &addr, int port)
    : RecordingPeer(addr) {
    write_file(dir_.file("script.json"), script);
    const char *name = protocol == Protocol::kHttp ? "http" : protocol == Protocol::kSmtp ? "smtp" : "pop3";
    start("fault_peer.py", {"--protocol", name, "--script", dir_.file("script.json")}, port);
}

void FaultPeer::set_script(const std::string &script) {
    const std::string path = dir_.file("script.json");
    // The rename replaces the old script in one step, so a reader never finds a half-written one.
    write_file(path + ".new", script);
    if (std::rename((path + ".new").c_str(), path.c_str()) != 0)
        ADD_FAILURE() << "cannot replace " << path;
}

}  // namespace testsupport
