#include "http_peers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace testsupport {

namespace {

constexpr int kStartAttempts = 3;  // a free port may be taken before the peer binds it

// Starts a server with make_argv(port) until it accepts on addr:port.
bool start_on_free_port(Process &proc, const std::string &addr, int &port,
                        const std::string &log_path,
                        const std::function<std::vector<std::string>(int)> &make_argv,
                        const std::function<void(int)> &prepare = {}) {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port = free_port(addr);
        if (port <= 0) return false;
        if (prepare) prepare(port);
        if (!proc.start(make_argv(port), log_path)) return false;
        const bool up = wait_until(
            [&] { return !proc.running() || wait_for_port(addr, port, std::chrono::milliseconds(0)); },
            std::chrono::seconds(20));
        if (up && proc.running()) return true;
        proc.stop();
    }
    ADD_FAILURE() << "server did not come up; its log:\n" << read_file(log_path);
    return false;
}

}  // namespace

std::string url_base(const std::string &scheme, const std::string &addr, int port) {
    const bool v6 = addr.find(':') != std::string::npos;
    return scheme + "://" + (v6 ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
}

std::optional<StateReport> send_and_wait(Notifier &n, const std::optional<Params> &events,
                                         std::chrono::milliseconds timeout) {
    n.start(events);
    return n.wait_finished(timeout);
}

// ---- HttpPeer ---------------------------------------------------------------

HttpPeer::HttpPeer(const std::string &script, const std::string &addr) : addr_(addr) {
    const std::string record_dir = dir_.file("records");
    mkdir(record_dir.c_str(), 0755);
    write_file(dir_.file("script.json"), script);
    const std::string peer = source_dir() + "/tests/peers/http_peer.py";
    // The peer binds a port the system chooses and names it in a file, so
    // that tests running in parallel in the namespace never race for one.
    const std::string port_file = dir_.file("port");
    bool started = proc_.start({kPython, peer, "--addr", addr_, "--port", "0", "--port-file", port_file,
                                "--script", dir_.file("script.json"), "--record", record_dir},
                               dir_.file("peer.log"));
    started = started && wait_until([&] { return !proc_.running() || !read_file(port_file).empty(); },
                                    std::chrono::seconds(20));
    port_ = started && proc_.running() ? std::atoi(read_file(port_file).c_str()) : -1;
    started = port_ > 0 && wait_for_port(addr_, port_);
    if (!started) ADD_FAILURE() << "http peer did not come up; its log:\n" << read_file(dir_.file("peer.log"));
    // The readiness probe was the one connection so far; wait until the peer
    // has counted it, so that connections() starts from zero.
    ready_ = started && wait_until([&] { return raw_connections() >= 1; });
    if (started && !ready_) ADD_FAILURE() << "http peer never counted its first connection";
}

HttpPeer::~HttpPeer() { stop(); }

void HttpPeer::stop() { proc_.stop(); }

std::string HttpPeer::url(const std::string &path) const {
    return url_base("http", addr_, port_) + path;
}

std::vector<std::string> HttpPeer::records() const {
    std::vector<std::string> out;
    const std::string dir = dir_.file("records");
    for (const auto &name : list_dir(dir, "request-")) out.push_back(read_file(dir + "/" + name));
    return out;
}

int HttpPeer::raw_connections() const {
    const std::string text = read_file(dir_.file("records/connections"));
    return text.empty() ? 0 : std::atoi(text.c_str());
}

int HttpPeer::connections() const { return std::max(0, raw_connections() - 1); }

bool HttpPeer::wait_records(size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return list_dir(dir_.file("records"), "request-").size() >= n; },
                      timeout);
}

bool HttpPeer::wait_connections(int n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return connections() >= n; }, timeout);
}

// ---- NginxTls -----------------------------------------------------------------

NginxTls::NginxTls(const ServerCert &cert, const std::string &addr) : addr_(addr) {
    const std::string d = dir_.path();
    mkdir((d + "/temp").c_str(), 0755);
    mkdir((d + "/logs").c_str(), 0755);
    const bool v6 = addr_.find(':') != std::string::npos;
    const std::string listen_addr = v6 ? "[" + addr_ + "]" : addr_;
    ready_ = start_on_free_port(
        proc_, addr_, port_, d + "/nginx.out",
        [&](int) {
            return std::vector<std::string>{"nginx", "-e", d + "/logs/error.log", "-p", d + "/",
                                            "-c", d + "/nginx.conf", "-g", "daemon off;"};
        },
        [&](int port) {
            std::string conf;
            if (geteuid() == 0) conf += "user root;\n";
            conf +=
                "worker_processes 1;\n"
                "pid " + d + "/nginx.pid;\n"
                "error_log " + d + "/logs/error.log info;\n"
                "events { worker_connections 64; }\n"
                "http {\n"
                "  access_log " + d + "/logs/access.log;\n"
                "  log_format short '$request_method $request_uri $status';\n"
                "  client_body_temp_path " + d + "/temp/body;\n"
                "  proxy_temp_path " + d + "/temp/proxy;\n"
                "  fastcgi_temp_path " + d + "/temp/fastcgi;\n"
                "  uwsgi_temp_path " + d + "/temp/uwsgi;\n"
                "  scgi_temp_path " + d + "/temp/scgi;\n"
                "  server {\n"
                "    listen " + listen_addr + ":" + std::to_string(port) + " ssl;\n"
                "    server_name _;\n"
                "    access_log " + d + "/logs/requests.log short;\n"
                "    ssl_certificate " + cert.cert_path + ";\n"
                "    ssl_certificate_key " + cert.key_path + ";\n"
                "    location = /ok {\n"
                "      default_type text/plain;\n"
                "      add_header X-Notify-Peer nginx;\n"
                "      return 200 \"ok\\n\";\n"
                "    }\n"
                "    location = /nocontent { return 204; }\n"
                "    location / { return 404; }\n"
                "  }\n"
                "}\n";
            write_file(d + "/nginx.conf", conf);
        });
    if (!ready_) ADD_FAILURE() << "nginx error log:\n" << read_file(d + "/logs/error.log");
}

NginxTls::~NginxTls() { proc_.stop(); }

std::string NginxTls::url(const std::string &path) const {
    return url_base("https", addr_, port_) + path;
}

std::string NginxTls::access_log() const { return read_file(dir_.file("logs/requests.log")); }

bool NginxTls::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            const std::string log = access_log();
            return static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= n;
        },
        timeout);
}

// ---- TinyProxy -----------------------------------------------------------------

TinyProxy::TinyProxy(const std::string &user, const std::string &password, int connect_port,
                     const std::string &addr)
    : addr_(addr) {
    const std::string d = dir_.path();
    ready_ = start_on_free_port(
        proc_, addr_, port_, d + "/tinyproxy.out",
        [&](int) { return std::vector<std::string>{"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}; },
        [&](int port) {
            write_file(d + "/tinyproxy.conf",
                       "Port " + std::to_string(port) + "\n"
                       "Listen " + addr_ + "\n"
                       "Timeout 60\n"
                       "MaxClients 16\n"
                       "Allow " + addr_ + "\n"
                       "BasicAuth " + user + " " + password + "\n"
                       "ConnectPort " + std::to_string(connect_port) + "\n"
                       "DisableViaHeader Yes\n"
                       "LogLevel Info\n"
                       "LogFile \"" + d + "/tinyproxy.log\"\n"
                       "PidFile \"" + d + "/tinyproxy.pid\"\n");
        });
    if (!ready_) ADD_FAILURE() << "tinyproxy log:\n" << log();
}

TinyProxy::~TinyProxy() { proc_.stop(); }

std::string TinyProxy::log() const {
    return read_file(dir_.file("tinyproxy.log")) + read_file(dir_.file("tinyproxy.out"));
}

}  // namespace testsupport
