/*
 * Starts HTTP servers as child processes, each with its files in the fixture's own directory. The
 * nginx and tinyproxy fixtures reserve a port, write a configuration that names it, start the
 * server and set ready_ from a probe of that port. If the server does not come up, its own log
 * goes into the test failure. The log readers open the files again at each call, so they show what
 * the server has written so far.
 */
#include "http_peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace testsupport {

// ---- HttpPeer ---------------------------------------------------------------

HttpPeer::HttpPeer(const std::string &script, const std::string &addr) : RecordingPeer(addr) {
    write_file(dir_.file("script.json"), script);
    start("http_peer.py", {"--script", dir_.file("script.json")});
}

// ---- H11Peer ----------------------------------------------------------------

H11Peer::H11Peer(const std::string &addr) : RecordingPeer(addr) { start("h11_peer.py", {}); }

// ---- NginxTls -----------------------------------------------------------------

NginxTls::NginxTls(const ServerCert &cert, const std::string &addr) : PeerProcess(addr) {
    const std::string d = dir_.path();
    // nginx makes temp/body and its siblings itself but not the directory above them, and it does
    // not make logs either, so both must exist before it starts.
    mkdir((d + "/temp").c_str(), 0755);
    mkdir((d + "/logs").c_str(), 0755);
    const bool v6 = addr_.find(':') != std::string::npos;
    // The brackets keep the colons of an IPv6 address apart from the one before the port: ::1 with
    // port 8080 gives [::1]:8080.
    const std::string listen_addr = v6 ? "[" + addr_ + "]" : addr_;
    const int port = reserve_port();
    if (port <= 0)
        return;
    std::string conf;
    // Started as root, nginx would switch its workers to an unprivileged user, which may have no
    // access to the files below the test directory.
    if (geteuid() == 0)
        conf += "user root;\n";
    // The configuration reads as the file it writes.
    // clang-format off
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
    // clang-format on
    write_file(d + "/nginx.conf", conf);
    // With "daemon off;" nginx stays the direct child of the fixture, and -e sends errors to the
    // test's log even before the configuration is read. The probe has a timeout of 0, so a single
    // check does not wait.
    ready_ = start_and_wait(
        {"nginx", "-e", d + "/logs/error.log", "-p", d + "/", "-c", d + "/nginx.conf", "-g", "daemon off;"},
        d + "/nginx.out", [&] { return wait_for_port(addr_, port, std::chrono::milliseconds(0)); });
    if (!ready_)
        ADD_FAILURE() << "nginx error log:\n" << read_file(d + "/logs/error.log");
}

// The access_log of the server block takes the place of the one at http level, so requests are
// found in requests.log and not in access.log.
std::string NginxTls::access_log() const { return read_file(dir_.file("logs/requests.log")); }

bool NginxTls::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            // Counting line ends leaves out a line that is still being written: two lines of which
            // the second has no newline yet count as 1.
            const std::string log = access_log();
            return static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= n;
        },
        timeout);
}

// ---- TinyProxy -----------------------------------------------------------------

TinyProxy::TinyProxy(const std::string &user, const std::string &password, int connect_port,
                     const std::string &addr)
    : PeerProcess(addr) {
    const std::string d = dir_.path();
    const int port = reserve_port();
    if (port <= 0)
        return;
    // An Allow line makes tinyproxy refuse clients from other addresses, so a client must connect
    // from the proxy's own address.
    write_file(d + "/tinyproxy.conf", "Port " + std::to_string(port) +
                                          "\n"
                                          "Listen " +
                                          addr_ +
                                          "\n"
                                          "Timeout 60\n"
                                          "MaxClients 16\n"
                                          "Allow " +
                                          addr_ +
                                          "\n"
                                          "BasicAuth " +
                                          user + " " + password +
                                          "\n"
                                          "ConnectPort " +
                                          std::to_string(connect_port) +
                                          "\n"
                                          "DisableViaHeader Yes\n"
                                          "LogLevel Info\n"
                                          "LogFile \"" +
                                          d +
                                          "/tinyproxy.log\"\n"
                                          "PidFile \"" +
                                          d + "/tinyproxy.pid\"\n");
    // The -d keeps tinyproxy in the foreground, as a child that the fixture can stop.
    ready_ = start_and_wait({"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, d + "/tinyproxy.out",
                            [&] { return wait_for_port(addr_, port, std::chrono::milliseconds(0)); });
    if (!ready_)
        ADD_FAILURE() << "tinyproxy log:\n" << log();
}

std::string TinyProxy::log() const {
    // The output is added so that errors printed before the log file is in use show up too.
    return read_file(dir_.file("tinyproxy.log")) + read_file(dir_.file("tinyproxy.out"));
}

}  // namespace testsupport
