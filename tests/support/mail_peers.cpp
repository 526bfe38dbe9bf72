#include "mail_peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace testsupport {

namespace {

constexpr int kStartAttempts = 3;  // a free port may be taken before dovecot binds it
constexpr auto kStartTimeout = std::chrono::seconds(20);

using Clock = std::chrono::steady_clock;

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The numbers N of the files PREFIX-N.SUFFIX in dir, ascending.
std::vector<int> numbered_files(const std::string &dir, const std::string &prefix,
                                const std::string &suffix) {
    std::vector<int> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= prefix.size() + suffix.size() + 1) continue;
        if (name.compare(0, prefix.size() + 1, prefix + "-") != 0) continue;
        if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        const std::string digits =
            name.substr(prefix.size() + 1, name.size() - prefix.size() - 1 - suffix.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        out.push_back(std::atoi(digits.c_str()));
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The connections recorded in dir; unless include_first, connection 1 (the
// fixture's probe) is left out.
std::vector<PeerConnection> read_connections(const std::string &dir, bool include_first) {
    std::vector<PeerConnection> out;
    for (int n : numbered_files(dir, "conn", ".events")) {
        if (n == 1 && !include_first) continue;
        PeerConnection c;
        c.number = n;
        const std::string base = dir + "/conn-" + std::to_string(n);
        c.raw = read_file(base + ".dialogue");
        c.lines = split_lines(c.raw, "\r\n");
        for (auto &e : split_lines(read_file(base + ".events"), "\n"))
            if (!e.empty()) c.events.push_back(e);
        out.push_back(std::move(c));
    }
    return out;
}

bool make_addr(const std::string &addr, int port, sockaddr_storage &ss, socklen_t &len) {
    std::memset(&ss, 0, sizeof ss);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
        return true;
    }
    return false;
}

// Reads from fd until the text holds a line end, the peer closes or the
// deadline passes.
std::string read_line(int fd, Clock::time_point deadline) {
    std::string got;
    while (got.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The readiness probe: connects to addr:port, reads the greeting when
// expect_greeting (and returns it), says QUIT and waits for the close.
// Returns false when nothing accepts; *greeting gets what the server sent.
bool probe(const std::string &addr, int port, bool expect_greeting, std::string *greeting) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!make_addr(addr, port, ss, len)) return false;
    const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return false;
    }
    if (expect_greeting) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        *greeting = read_line(fd, deadline);
        if (!greeting->empty()) {
            static const char quit[] = "QUIT\r\n";
            if (write(fd, quit, sizeof quit - 1) < 0) {
                // The server may have closed after a refusing greeting.
            }
            read_line(fd, deadline);
        }
    }
    close(fd);
    return true;
}

bool wait_for_port_file(const Process &proc, const std::string &path, int &port) {
    const bool found = wait_until([&] { return file_exists(path) || !proc.running(); },
                                  kStartTimeout);
    if (!found || !file_exists(path)) return false;
    port = std::atoi(read_file(path).c_str());
    return port > 0;
}

// Starts a peer script that reports its port in dir/port and records its
// connections in dir/records, and probes it; when the peer records the
// probe, waits until it has recorded the probe's end.
bool start_script_peer(Process &proc, const TempDir &dir, const std::vector<std::string> &argv,
                       const std::string &addr, bool expect_greeting, bool probe_recorded,
                       int &port) {
    if (!proc.start(argv, dir.file("peer.log"))) return false;
    if (!wait_for_port_file(proc, dir.file("port"), port)) {
        ADD_FAILURE() << "peer did not come up; its log:\n" << read_file(dir.file("peer.log"));
        return false;
    }
    std::string greeting;
    if (!probe(addr, port, expect_greeting, &greeting)) {
        ADD_FAILURE() << "peer does not accept on " << addr << " port " << port;
        return false;
    }
    if (expect_greeting && greeting.empty()) {
        ADD_FAILURE() << "peer did not greet; its log:\n" << read_file(dir.file("peer.log"));
        return false;
    }
    const std::string events = dir.file("records/conn-1.events");
    const auto probe_closed = [&] { return read_file(events).find("closed\n") != std::string::npos; };
    if (probe_recorded && !wait_until(probe_closed, kStartTimeout)) {
        ADD_FAILURE() << "peer never recorded the end of its probe connection";
        return false;
    }
    return true;
}

std::vector<std::string> log_lines_with(const std::string &log, const std::string &needle) {
    std::vector<std::string> out;
    for (auto &line : split_lines(log, "\n"))
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace

// ---- PeerConnection ---------------------------------------------------------------

bool PeerConnection::has_event(const std::string &event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
}

std::string PeerConnection::event_with_prefix(const std::string &prefix) const {
    for (const auto &e : events)
        if (e.compare(0, prefix.size(), prefix) == 0) return e;
    return {};
}

// ---- SmtpPeer ---------------------------------------------------------------------

SmtpPeer::SmtpPeer(const SmtpPeerOptions &opts) : addr_(opts.addr) {
    const std::string records = dir_.file("records");
    mkdir(records.c_str(), 0755);
    std::vector<std::string> argv{kPython, source_dir() + "/tests/peers/smtp_peer.py",
                                  "--listen", addr_, "--port-file", dir_.file("port"),
                                  "--record-dir", records};
    if (opts.tls != SmtpTls::kNone) {
        if (opts.cert == nullptr) {
            ADD_FAILURE() << "an SMTP peer with TLS needs a certificate";
            return;
        }
        argv.insert(argv.end(), {"--tls", opts.tls == SmtpTls::kStartTls ? "starttls" : "implicit",
                                 "--cert", opts.cert->cert_path, "--key", opts.cert->key_path});
        if (opts.require_starttls) argv.push_back("--require-starttls");
    }
    if (!opts.auth.empty()) {
        argv.insert(argv.end(), {"--auth", opts.auth});
        if (!opts.auth_mechanisms.empty())
            argv.insert(argv.end(), {"--auth-mechanisms", opts.auth_mechanisms});
        if (opts.auth_required) argv.push_back("--auth-required");
    }
    if (!opts.greeting_reply.empty()) argv.insert(argv.end(), {"--greeting-reply", opts.greeting_reply});
    if (!opts.rcpt_reply.empty()) argv.insert(argv.end(), {"--rcpt-reply", opts.rcpt_reply});
    if (!opts.data_reply.empty()) argv.insert(argv.end(), {"--data-reply", opts.data_reply});
    if (opts.close_in_data >= 0)
        argv.insert(argv.end(), {"--close-in-data", std::to_string(opts.close_in_data)});
    if (opts.slow_data > 0) argv.insert(argv.end(), {"--slow-data", std::to_string(opts.slow_data)});
    // An implicit TLS peer greets only after the handshake, which the probe
    // does not make: it only checks that the port accepts, and the peer does
    // not count a connection without a handshake.
    probe_recorded_ = opts.tls != SmtpTls::kImplicit;
    ready_ = start_script_peer(proc_, dir_, argv, addr_, probe_recorded_, probe_recorded_, port_);
}

SmtpPeer::~SmtpPeer() { stop(); }

void SmtpPeer::stop() { proc_.stop(); }

std::vector<PeerConnection> SmtpPeer::connections() const {
    return read_connections(dir_.file("records"), !probe_recorded_);
}

std::vector<SmtpMessage> SmtpPeer::messages() const {
    std::vector<SmtpMessage> out;
    const std::string dir = dir_.file("records");
    for (int k : numbered_files(dir, "msg", ".data")) {
        const std::string base = dir + "/msg-" + std::to_string(k);
        SmtpMessage m;
        m.connection = std::atoi(read_file(base + ".conn").c_str());
        m.mail_from = read_file(base + ".from");
        for (auto &r : split_lines(read_file(base + ".rcpt"), "\n"))
            if (!r.empty()) m.rcpt_to.push_back(r);
        m.data = read_file(base + ".data");
        out.push_back(std::move(m));
    }
    return out;
}

bool SmtpPeer::wait_event(const std::string &event, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            for (const auto &c : connections())
                if (c.has_event(event)) return true;
            return false;
        },
        timeout);
}

std::string SmtpPeer::log() const { return read_file(dir_.file("peer.log")); }

// ---- DovecotPop3 --------------------------------------------------------------------

DovecotPop3::DovecotPop3(const std::string &user, const std::string &password,
                         const ServerCert *cert, const std::string &addr)
    : addr_(addr) {
    const std::string d = dir_.path();
    // dovecot's login and auth processes run as its own users and must reach
    // the sockets and the password file below this directory.
    chmod(d.c_str(), 0755);
    for (const char *sub : {"/run", "/state", "/mail"}) mkdir((d + sub).c_str(), 0755);
    // The mailbox belongs to an unprivileged user: dovecot refuses mail
    // access as root.
    const passwd *nobody = getpwnam("nobody");
    const unsigned uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const unsigned gid = nobody != nullptr ? nobody->pw_gid : 65534;
    if (chown((d + "/mail").c_str(), uid, gid) != 0) {
        ADD_FAILURE() << "cannot hand the mail directory to uid " << uid << ": "
                      << std::strerror(errno);
        return;
    }
    write_file(d + "/users", user + ":{PLAIN}" + password + ":" + std::to_string(uid) + ":" +
                                 std::to_string(gid) + "::" + d + "/mail/" + user + "::\n");
    chmod((d + "/users").c_str(), 0644);

    for (int attempt = 0; attempt < kStartAttempts && !ready_; ++attempt) {
        port_ = free_port(addr_);
        if (port_ <= 0) return;
        std::ostringstream conf;
        conf << "protocols = pop3\n"
             << "listen = " << addr_ << "\n"
             << "base_dir = " << d << "/run\n"
             << "state_dir = " << d << "/state\n"
             << "instance_name = notify-test-pop3-" << port_ << "\n"
             << "log_path = " << d << "/dovecot.log\n"
             << "info_log_path = " << d << "/dovecot.log\n"
             << "default_internal_user = dovecot\n"
             << "default_internal_group = dovecot\n"
             << "default_login_user = dovenull\n"
             << "auth_failure_delay = 0\n"
             << "auth_mechanisms = plain login\n"
             << "disable_plaintext_auth = no\n"
             << "mail_location = maildir:" << d << "/mail/%u\n"
             << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << d << "/users\n}\n"
             << "userdb {\n  driver = passwd-file\n  args = " << d << "/users\n}\n"
             << "service pop3-login {\n"
             << "  inet_listener pop3 {\n    port = " << port_ << "\n  }\n"
             << "  inet_listener pop3s {\n    port = 0\n  }\n"
             << "}\n";
        if (cert != nullptr) {
            conf << "ssl = yes\n"
                 << "ssl_cert = <" << cert->cert_path << "\n"
                 << "ssl_key = <" << cert->key_path << "\n";
        } else {
            conf << "ssl = no\n";
        }
        write_file(d + "/dovecot.conf", conf.str());
        if (!proc_.start({"dovecot", "-F", "-c", d + "/dovecot.conf"}, d + "/dovecot.out"))
            return;
        std::string greeting;
        const bool up = wait_until(
            [&] { return !proc_.running() || probe(addr_, port_, true, &greeting); },
            kStartTimeout);
        if (up && proc_.running() && greeting.compare(0, 3, "+OK") == 0) {
            ready_ = true;
        } else {
            proc_.stop();
        }
    }
    if (!ready_) ADD_FAILURE() << "dovecot did not come up; its log:\n" << log();
}

DovecotPop3::~DovecotPop3() { proc_.stop(); }

std::string DovecotPop3::log() const {
    return read_file(dir_.file("dovecot.log")) + read_file(dir_.file("dovecot.out"));
}

std::vector<std::string> DovecotPop3::logins() const {
    return log_lines_with(read_file(dir_.file("dovecot.log")), "pop3-login: Info: Login: ");
}

bool DovecotPop3::wait_log(const std::string &needle, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return log().find(needle) != std::string::npos; }, timeout);
}

// ---- Pop3FaultPeer ------------------------------------------------------------------

Pop3FaultPeer::Pop3FaultPeer(Mode mode, const std::string &addr) : addr_(addr) {
    const std::string records = dir_.file("records");
    mkdir(records.c_str(), 0755);
    const char *mode_name = mode == Mode::kRefuse ? "refuse" : mode == Mode::kClose ? "close" : "stall";
    const std::vector<std::string> argv{kPython, source_dir() + "/tests/peers/pop3_peer.py",
                                        "--listen", addr_, "--port-file", dir_.file("port"),
                                        "--record-dir", records, "--mode", mode_name};
    ready_ = start_script_peer(proc_, dir_, argv, addr_, mode == Mode::kRefuse, true, port_);
}

Pop3FaultPeer::~Pop3FaultPeer() { proc_.stop(); }

std::vector<PeerConnection> Pop3FaultPeer::connections() const {
    return read_connections(dir_.file("records"), false);
}

bool Pop3FaultPeer::wait_event(const std::string &event, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            for (const auto &c : connections())
                if (c.has_event(event)) return true;
            return false;
        },
        timeout);
}

std::string Pop3FaultPeer::log() const { return read_file(dir_.file("peer.log")); }

}  // namespace testsupport
