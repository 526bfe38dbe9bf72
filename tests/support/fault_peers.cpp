#include "fault_peers.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

FaultPeer::FaultPeer(Protocol protocol, const std::string &script, const std::string &addr, int port)
    : addr_(addr) {
    const std::string records = dir_.file("records");
    mkdir(records.c_str(), 0755);
    write_file(dir_.file("script.json"), script);
    const char *name = protocol == Protocol::kHttp ? "http" : protocol == Protocol::kSmtp ? "smtp" : "pop3";
    const std::vector<std::string> argv{kPython, source_dir() + "/tests/peers/fault_peer.py",
                                        "--protocol", name, "--listen", addr_, "--port",
                                        std::to_string(port), "--port-file", dir_.file("port"),
                                        "--script", dir_.file("script.json"), "--record-dir", records};
    if (!proc_.start(argv, dir_.file("peer.log"))) return;
    // The peer writes its port file once its socket listens.
    const std::string port_file = dir_.file("port");
    if (!wait_until([&] { return exists(port_file) || !proc_.running(); }) || !exists(port_file)) {
        ADD_FAILURE() << "fault peer did not come up; its log:\n" << log();
        return;
    }
    port_ = std::atoi(read_file(port_file).c_str());
    ready_ = port_ > 0;
}

FaultPeer::~FaultPeer() { stop(); }

void FaultPeer::stop() { proc_.stop(); }

std::string FaultPeer::url(const std::string &path, const std::string &scheme) const {
    const bool v6 = addr_.find(':') != std::string::npos;
    return scheme + "://" + (v6 ? "[" + addr_ + "]" : addr_) + ":" + std::to_string(port_) + path;
}

void FaultPeer::set_script(const std::string &script) {
    const std::string path = dir_.file("script.json");
    write_file(path + ".new", script);
    if (std::rename((path + ".new").c_str(), path.c_str()) != 0) ADD_FAILURE() << "cannot replace " << path;
}

std::vector<PeerConnection> FaultPeer::connections() const {
    std::vector<PeerConnection> out;
    const std::string dir = dir_.file("records");
    const int count = std::atoi(read_file(dir + "/connections").c_str());
    for (int n = 1; n <= count; ++n) {
        PeerConnection c;
        c.number = n;
        const std::string base = dir + "/conn-" + std::to_string(n);
        c.raw = read_file(base + ".raw");
        c.lines = split_lines(c.raw, "\r\n");
        for (auto &e : split_lines(read_file(base + ".events"), "\n"))
            if (!e.empty()) c.events.push_back(e);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::string> FaultPeer::requests() const {
    std::vector<std::string> out;
    const std::string dir = dir_.file("records");
    for (const auto &name : list_dir(dir, "request-")) out.push_back(read_file(dir + "/" + name));
    return out;
}

std::vector<std::string> FaultPeer::messages() const {
    std::vector<std::string> out;
    const std::string dir = dir_.file("records");
    for (int k = 1; exists(dir + "/msg-" + std::to_string(k) + ".data"); ++k)
        out.push_back(read_file(dir + "/msg-" + std::to_string(k) + ".data"));
    return out;
}

bool FaultPeer::wait_event(const std::string &event, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            for (const auto &c : connections())
                if (c.has_event(event)) return true;
            return false;
        },
        timeout);
}

bool FaultPeer::wait_connections(size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return connections().size() >= n; }, timeout);
}

std::string FaultPeer::log() const { return read_file(dir_.file("peer.log")); }

FdCensus fd_census() {
    FdCensus census;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return census;
    const int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        int domain = -1;
        socklen_t len = sizeof domain;
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
            ++census.other;
        } else if (domain == AF_INET || domain == AF_INET6) {
            ++census.network;
        } else if (domain == AF_UNIX) {
            ++census.local;
        } else {
            ++census.other;
        }
    }
    closedir(d);
    return census;
}

}  // namespace testsupport
