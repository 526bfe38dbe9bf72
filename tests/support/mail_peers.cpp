/*
 * Starts the mail servers of the delivery tests and reads dovecot's log. The SMTP fixture turns
 * its options into command-line arguments for a Python peer, passing on just those that are set.
 * The dovecot fixture prepares directories, a password file and a configuration in that order,
 * starts the server and takes it as ready once a probe session gets a POP3 greeting. Its log
 * methods read the files again at each call, so the waiting method sees new lines.
 */
#include "mail_peers.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Reads from fd until the text holds a line end, the peer closes or the
// deadline passes.
std::string read_line(int fd, Clock::time_point deadline) {
    std::string got;
    while (got.find('\n') == std::string::npos) {
        // The cast cuts off fractions, so 0.6 ms left becomes 0 and ends the loop. This also keeps
        // a negative timeout, which would wait without limit, away from poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        // One read may bring more than a line, so the result can hold text after the first line
        // end. After a timeout, an error or a close it is whatever had arrived, perhaps without a
        // line end.
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The readiness probe of a server that greets: connects to addr:port, reads
// the greeting, says QUIT and waits for the close. The greeting, or "" when
// nothing accepts or greets.
std::string greeting_of(const std::string &addr, int port) {
    const std::optional<SocketAddress> a = parse_address(addr, port);
    if (!a)
        return {};
    const int fd = socket(a->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    std::string greeting;
    if (connect(fd, a->get(), a->length) == 0) {
        // The greeting and the answer to QUIT share these ten seconds, so a silent server cannot
        // hold the probe for twice as long.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        greeting = read_line(fd, deadline);
        static const char quit[] = "QUIT\r\n";
        // QUIT lets the server end the session in order instead of seeing a lost connection. The
        // size less 1 leaves out the terminating null: 7 bytes in the array, 6 on the wire.
        if (!greeting.empty() && write(fd, quit, sizeof quit - 1) == static_cast<ssize_t>(sizeof quit - 1))
            read_line(fd, deadline);
    }
    close(fd);
    return greeting;
}

std::vector<std::string> log_lines_with(const std::string &log, const std::string &needle) {
    std::vector<std::string> out;
    for (auto &line : split_lines(log, "\n"))
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

}  // namespace

// ---- SmtpPeer ---------------------------------------------------------------------

SmtpPeer::SmtpPeer(const SmtpPeerOptions &opts) : RecordingPeer(opts.addr) {
    std::vector<std::string> args;
    if (opts.tls != SmtpTls::kNone) {
        // Both TLS modes need a certificate and key, so without them the test fails here and the
        // peer is not started.
        if (opts.cert == nullptr) {
            ADD_FAILURE() << "an SMTP peer with TLS needs a certificate";
            return;
        }
        args.insert(args.end(), {"--tls", opts.tls == SmtpTls::kStartTls ? "starttls" : "implicit", "--cert",
                                 opts.cert->cert_path, "--key", opts.cert->key_path});
        // This stands inside the TLS branch, so the option has no effect on a peer with
        // SmtpTls::kNone.
        if (opts.require_starttls)
            args.push_back("--require-starttls");
    }
    if (!opts.auth.empty()) {
        args.insert(args.end(), {"--auth", opts.auth});
        if (!opts.auth_mechanisms.empty())
            args.insert(args.end(), {"--auth-mechanisms", opts.auth_mechanisms});
        if (opts.auth_required)
            args.push_back("--auth-required");
    }
    if (!opts.oauth_tokens.empty()) {
        args.insert(args.end(), {"--oauth-tokens", opts.oauth_tokens});
        if (!opts.oauth_revoked.empty())
            args.insert(args.end(), {"--oauth-revoked", opts.oauth_revoked});
        if (!opts.oauth_mechanisms.empty())
            args.insert(args.end(), {"--oauth-mechanisms", opts.oauth_mechanisms});
        // With a password set, the block above has already added this flag; the check keeps it
        // from being passed twice when password and OAuth log-ins are combined.
        if (opts.auth.empty() && opts.auth_required)
            args.push_back("--auth-required");
    }
    // From here on, an option left at its default is not passed, and the peer script's own
    // behaviour applies.
    if (!opts.greeting_reply.empty())
        args.insert(args.end(), {"--greeting-reply", opts.greeting_reply});
    if (!opts.rcpt_reply.empty())
        args.insert(args.end(), {"--rcpt-reply", opts.rcpt_reply});
    if (!opts.data_reply.empty())
        args.insert(args.end(), {"--data-reply", opts.data_reply});
    // 0 is a valid value here, a close before the first byte of data, so "off" is -1; for the
    // counts and the rate below, 0 means off.
    if (opts.close_in_data >= 0)
        args.insert(args.end(), {"--close-in-data", std::to_string(opts.close_in_data)});
    if (opts.slow_data > 0)
        args.insert(args.end(), {"--slow-data", std::to_string(opts.slow_data)});
    if (opts.greylist_first > 0)
        args.insert(args.end(), {"--greylist-first", std::to_string(opts.greylist_first)});
    if (!opts.greylist_reply.empty())
        args.insert(args.end(), {"--greylist-reply", opts.greylist_reply});
    if (opts.drop_after_data_first > 0)
        args.insert(args.end(), {"--drop-after-data-first", std::to_string(opts.drop_after_data_first)});
    start("smtp_peer.py", args);
}

// ---- DovecotPop3 --------------------------------------------------------------------

DovecotPop3::DovecotPop3(const std::string &user, const std::string &password, const ServerCert *cert,
                         const std::string &addr)
    : PeerProcess(addr) {
    const std::string d = dir_.path();
    // dovecot's login and auth processes run as its own users and must reach
    // the sockets and the password file below this directory.
    chmod(d.c_str(), 0755);
    for (const char *sub : {"/run", "/state", "/mail"})
        mkdir((d + sub).c_str(), 0755);
    // The mailbox belongs to an unprivileged user: dovecot refuses mail
    // access as root.
    const passwd *nobody = getpwnam("nobody");
    // 65534 is the usual number of nobody and nogroup on Linux, used when the user database has no
    // such entry.
    const unsigned uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const unsigned gid = nobody != nullptr ? nobody->pw_gid : 65534;
    if (chown((d + "/mail").c_str(), uid, gid) != 0) {
        ADD_FAILURE() << "cannot hand the mail directory to uid " << uid << ": " << std::strerror(errno);
        return;
    }
    // The fields are user, password, uid, gid, comment, home, shell and extras. User u with
    // password p gives u:{PLAIN}p:65534:65534::DIR/mail/u:: with DIR for this directory. Both
    // passdb and userdb read this file, so the ids here decide who opens the mailbox.
    write_file(d + "/users", user + ":{PLAIN}" + password + ":" + std::to_string(uid) + ":" +
                                 std::to_string(gid) + "::" + d + "/mail/" + user + "::\n");
    // Set explicitly, because the mode of a new file depends on the umask and the auth process
    // does not run as root.
    chmod((d + "/users").c_str(), 0644);

    const int port = reserve_port();
    if (port <= 0)
        return;
    std::ostringstream conf;
    // The port in instance_name keeps servers that run side by side apart. Port 0 turns the pop3s
    // listener off, so TLS is reached through STLS on the one port. In mail_location, %u becomes
    // the user name.
    conf << "protocols = pop3\n"
         << "listen = " << addr_ << "\n"
         << "base_dir = " << d << "/run\n"
         << "state_dir = " << d << "/state\n"
         << "instance_name = notify-test-pop3-" << port << "\n"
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
         << "  inet_listener pop3 {\n    port = " << port << "\n  }\n"
         << "  inet_listener pop3s {\n    port = 0\n  }\n"
         << "}\n";
    if (cert != nullptr) {
        // The "<" before a path makes dovecot take the contents of that file as the value.
        conf << "ssl = yes\n"
             << "ssl_cert = <" << cert->cert_path << "\n"
             << "ssl_key = <" << cert->key_path << "\n";
    } else {
        conf << "ssl = no\n";
    }
    write_file(d + "/dovecot.conf", conf.str());
    // A port that accepts is not enough, since dovecot's master may listen before a login process
    // can answer. An empty greeting does not match "+OK", so the probe counts as not ready yet.
    ready_ = start_and_wait({"dovecot", "-F", "-c", d + "/dovecot.conf"}, d + "/dovecot.out",
                            [&] { return greeting_of(addr_, port).compare(0, 3, "+OK") == 0; });
    if (!ready_)
        ADD_FAILURE() << "dovecot's log:\n" << log();
}

std::string DovecotPop3::log() const {
    return read_file(dir_.file("dovecot.log")) + read_file(dir_.file("dovecot.out"));
}

std::vector<std::string> DovecotPop3::logins() const {
    // This needle stands in the lines of successful log-ins; failed attempts are logged with other
    // words.
    return log_lines_with(read_file(dir_.file("dovecot.log")), "pop3-login: Info: Login: ");
}

bool DovecotPop3::wait_log(const std::string &needle, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return log().find(needle) != std::string::npos; }, timeout);
}

}  // namespace testsupport
