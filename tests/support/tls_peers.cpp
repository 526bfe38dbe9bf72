#include "tls_peers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "http_peers.h"

namespace testsupport {

HttpsPeer::HttpsPeer(const std::string &script, const ServerCert &cert, const std::string &addr) : addr_(addr) {
    const std::string record_dir = dir_.file("records");
    mkdir(record_dir.c_str(), 0755);
    write_file(dir_.file("script.json"), script);
    const std::string peer = source_dir() + "/tests/peers/https_peer.py";
    // The peer binds a port the system chooses and names it in a file.
    const std::string port_file = dir_.file("port");
    bool started = proc_.start({kPython, peer, "--addr", addr_, "--port", "0", "--port-file", port_file, "--cert",
                                cert.cert_path, "--key", cert.key_path, "--script", dir_.file("script.json"),
                                "--record", record_dir},
                               dir_.file("peer.log"));
    started = started && wait_until([&] { return !proc_.running() || !read_file(port_file).empty(); },
                                    std::chrono::seconds(20));
    port_ = started && proc_.running() ? std::atoi(read_file(port_file).c_str()) : -1;
    started = port_ > 0 && wait_for_port(addr_, port_);
    if (!started) ADD_FAILURE() << "https peer did not come up; its log:\n" << read_file(dir_.file("peer.log"));
    // The readiness probe is counted when accepted; connections() starts
    // from zero once it has been.
    ready_ = started && wait_until([&] { return raw_connections() >= 1; });
    if (started && !ready_) ADD_FAILURE() << "https peer never counted its first connection";
}

HttpsPeer::~HttpsPeer() { proc_.stop(); }

std::string HttpsPeer::url(const std::string &path) const { return url_base("https", addr_, port_) + path; }

std::vector<std::string> HttpsPeer::records() const {
    std::vector<std::string> out;
    const std::string dir = dir_.file("records");
    for (const auto &name : list_dir(dir, "request-")) out.push_back(read_file(dir + "/" + name));
    return out;
}

int HttpsPeer::raw_connections() const {
    const std::string text = read_file(dir_.file("records/connections"));
    return text.empty() ? 0 : std::atoi(text.c_str());
}

int HttpsPeer::connections() const { return std::max(0, raw_connections() - 1); }

bool HttpsPeer::wait_records(size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return list_dir(dir_.file("records"), "request-").size() >= n; }, timeout);
}

}  // namespace testsupport
