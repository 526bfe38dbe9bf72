#include "tls_peers.h"

namespace testsupport {

HttpsPeer::HttpsPeer(const std::string &script, const ServerCert &cert, const std::string &addr)
    : RecordingPeer(addr) {
    write_file(dir_.file("script.json"), script);
    start("http_peer.py",
          {"--script", dir_.file("script.json"), "--cert", cert.cert_path, "--key", cert.key_path});
}

}  // namespace testsupport
