/*
 * Runs Postfix and Exim as child processes on reserved ports and reads back the mail they deliver.
 * A constructor makes directories that the server's users can enter, writes tables and
 * configuration, starts the server and sets ready_ from wait_ready(). Postfix also needs a dovecot
 * for log-ins, started before it and stopped after it. The waiting methods of MtaPeer poll
 * Maildirs and logs through maildir() and log(), which each server defines for itself. The two
 * mail readers run a Python script on a delivered file and turn its tab-separated lines into
 * fields.
 */
#include "mta_peers.h"

#include <arpa/inet.h>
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
#include <cstdio>
#include <cstring>
#include <sstream>

namespace testsupport {

namespace {

// Each wait for a port or for dovecot's socket gets this limit for itself, so a start with several
// ports can take longer in total.
constexpr auto kStartTimeout = std::chrono::seconds(20);

using Clock = std::chrono::steady_clock;

// True for directories and sockets as well as files. It is also false when stat fails for another
// reason, such as a directory that may not be entered.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Connects to addr:port and reads the first line the server sends, within the
// deadline. "" when nothing connects or nothing arrives.
std::string greeting(const std::string &addr, int port, Clock::time_point deadline) {
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes a dotted IPv4 address here and nothing else, so an IPv6 address or a host
    // name gives an empty greeting.
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
        return {};
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        while (got.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p {fd, POLLIN, 0};
            // Time run out, a poll timeout and a poll error end the loop alike, and the caller
            // gets what has arrived, which may be part of a line.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[256];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        // QUIT ends the probe's session in order, so that it does not look like a lost connection
        // in the server's log. The answer is not awaited.
        static const char quit[] = "QUIT\r\n";
        if (write(fd, quit, sizeof quit - 1) < 0) {
            // A server that closed first needs no QUIT.
        }
    }
    close(fd);
    return got;
}

// Text with "\\", "\r", "\n" and "\t" escapes undone (mail_reader.py's form).
std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        // Reading an escape takes both characters, so a doubled backslash followed by n gives a
        // backslash and an n, not a line end. A character without a meaning of its own stands for
        // itself, which also covers the backslash.
        out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// Null when the system has no such user. The entry lies in static storage that the next getpwnam
// may overwrite, and hand_to() calls it too, so use the result before calling that.
const passwd *nobody() { return getpwnam("nobody"); }

// A directory that the servers' unprivileged processes may enter.
void make_dir(const std::string &path, mode_t mode = 0755) {
    mkdir(path.c_str(), mode);
    // mkdir applies the umask, so under 077 a mode of 0755 would become 0700 and shut the servers'
    // users out. chmod sets the mode in full, also on a directory that existed before.
    chmod(path.c_str(), mode);
}

// Gives path to the user and the user's primary group, which needs root. On failure the test is
// marked as failed, but the caller goes on.
void hand_to(const std::string &path, const char *user) {
    const passwd *pw = getpwnam(user);
    if (pw == nullptr || chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        ADD_FAILURE() << "cannot hand " << path << " to " << user << ": " << std::strerror(errno);
}

}  // namespace

// The 64 local parts that have a mailbox: four names and list01 to list60. Both servers build
// their user tables from this list and clear_mailboxes() walks it, so a name added here is known
// in all three places. It is built once, at the first call.
const std::vector<std::string> &mta_users() {
    static const std::vector<std::string> users = [] {
        std::vector<std::string> u {"ops", "cam", "desk", "night"};
        for (int i = 1; i <= 60; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "list%02d", i);
            u.push_back(name);
        }
        return u;
    }();
    return users;
}

ReadMail read_mail(const std::string &path) {
    ReadMail m;
    std::string out;
    const int rc = run_command({kPython, source_dir() + "/tests/peers/mail_reader.py", path}, &out);
    for (const auto &line : split_lines(out, "\n")) {
        // Tabs inside a value are escaped, so a raw tab is a separator, and unescape() must come
        // after the split. For from and to, the rest is split once more: "to", tab, "A", tab,
        // "b@c" gives the pair A and b@c. Without a second tab the pair's second part is empty.
        const auto tab = line.find('\t');
        const std::string key = line.substr(0, tab);
        const std::string rest = tab == std::string::npos ? std::string() : line.substr(tab + 1);
        const auto tab2 = rest.find('\t');
        if (key == "defect")
            m.defects.push_back(unescape(rest));
        else if (key == "subject")
            m.subject = unescape(rest);
        else if (key == "from" || key == "to")
            (key == "from" ? m.from : m.to)
                .emplace_back(unescape(rest.substr(0, tab2)),
                              tab2 == std::string::npos ? std::string() : unescape(rest.substr(tab2 + 1)));
        else if (key == "date")
            m.date = unescape(rest);
        else if (key == "date-epoch")
            m.date_epoch = std::atoll(rest.c_str());
        else if (key == "message-id")
            m.message_id = unescape(rest);
        else if (key == "type")
            m.type = unescape(rest);
        else if (key == "body")
            m.body = unescape(rest);
        else if (key == "header-8bit")
            m.header_8bit = rest == "1";
        else if (key.rfind("mail_reader:", 0) == 0)
            m.error += line + "\n";
    }
    // The exit status alone decides whether the mail counts as parsed; fields read before a
    // failure are kept. If the script gave no error line of its own, its whole output becomes the
    // error, so a failed test has something to show.
    m.parsed = rc == 0;
    if (!m.parsed && m.error.empty())
        m.error = "mail_reader.py exited with " + std::to_string(rc) + ":\n" + out;
    return m;
}

// Works as read_mail() does, but keeps three headers as mutt shows them. A key that comes twice
// keeps its last value, and lines with other keys are passed over.
MuttView read_mail_with_mutt(const std::string &path) {
    MuttView v;
    std::string out;
    const int rc = run_command({kPython, source_dir() + "/tests/peers/mutt_reader.py", path}, &out);
    for (const auto &line : split_lines(out, "\n")) {
        const auto tab = line.find('\t');
        const std::string key = line.substr(0, tab);
        const std::string value = tab == std::string::npos ? std::string() : unescape(line.substr(tab + 1));
        if (key == "from")
            v.from = value;
        else if (key == "to")
            v.to = value;
        else if (key == "subject")
            v.subject = value;
    }
    v.ran = rc == 0;
    if (!v.ran)
        v.error = "mutt_reader.py exited with " + std::to_string(rc) + ":\n" + out;
    return v;
}

// ---- MtaPeer ----------------------------------------------------------------------

MtaPeer::MtaPeer() {
    // The servers' own users must reach the files below this directory.
    chmod(dir_.path().c_str(), 0755);
}

MtaPeer::~MtaPeer() { stop(); }

void MtaPeer::stop() {
    // The process goes first, so that its ports are not given up while it still listens on them.
    // The derived destructors call stop() and the base destructor calls it again, so a second call
    // must do no harm.
    proc_.stop();
    reservations_.clear();
}

int MtaPeer::reserve_port() {
    ReservedPort port(addr_);
    if (!port.ok())
        return -1;
    // The reservation is kept until stop(), and the port stays set aside for this server while its
    // configuration is written and it starts. Callers take -1 as a reason to give up.
    reservations_.push_back(std::move(port));
    return reservations_.back().port();
}

// Ports in greeting_ports must send a line starting with "220 ". On tls_ports a server waits for
// the client's handshake before it says anything, so there an accepted connection has to do.
bool MtaPeer::wait_ready(const std::vector<int> &greeting_ports, const std::vector<int> &tls_ports) {
    const auto deadline = Clock::now() + kStartTimeout;
    for (int port : greeting_ports) {
        const bool greeted = wait_until(
            [&] {
                // A server that has died ends the wait at once instead of using up the timeout;
                // the check after the loop then turns this into a failure. One probe reads for at
                // most two seconds, so a connection that stays silent does not block later tries.
                return !proc_.running() ||
                       greeting(addr_, port, std::min(deadline, Clock::now() + std::chrono::seconds(2)))
                               .compare(0, 4, "220 ") == 0;
            },
            kStartTimeout);
        if (!greeted || !proc_.running())
            return false;
    }
    for (int port : tls_ports)
        if (!wait_for_port(addr_, port, kStartTimeout) || !proc_.running())
            return false;
    return true;
}

std::vector<Delivered> MtaPeer::mailbox(const std::string &user) const {
    std::vector<Delivered> out;
    // Maildir names begin with the delivery time in seconds, so that their
    // order is the order of delivery (within a second, by the name's rest).
    const std::string dir = maildir(user) + "/new";
    if (!exists(dir))
        return out;  // made at the first delivery
    for (const auto &name : list_dir(dir, "")) {
        if (name == "." || name == "..")
            continue;
        out.push_back(Delivered {dir + "/" + name, read_file(dir + "/" + name)});
    }
    return out;
}

bool MtaPeer::wait_mail(const std::string &user, size_t count, std::chrono::milliseconds timeout) const {
    // Mails from before the call count as well, so a test that waits for new ones must clear the
    // mailboxes first or raise count. More mails than asked for also satisfy the wait.
    return wait_until([&] { return mailbox(user).size() >= count; }, timeout);
}

void MtaPeer::clear_mailboxes() const {
    // Removes the mails and leaves the directories, so the next delivery finds its Maildir in
    // place.
    for (const auto &user : mta_users())
        for (const auto &mail : mailbox(user))
            std::remove(mail.path.c_str());
}

bool MtaPeer::wait_log(const std::string &needle, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return log().find(needle) != std::string::npos; }, timeout);
}

// ---- PostfixPeer --------------------------------------------------------------------

PostfixPeer::PostfixPeer(const ServerCert &cert, const PostfixOptions &opts) {
    const std::string d = dir_.path();
    for (const char *sub : {"/etc", "/queue", "/data", "/mail", "/sasl", "/sasl/run", "/sasl/state"})
        make_dir(d + sub);
    // Postfix demands that its data directory belong to mail_owner. The mail directory goes to
    // nobody, because the virtual delivery agent writes with the uid and gid set in main.cf below.
    hand_to(d + "/data", "postfix");
    hand_to(d + "/mail", "nobody");
    const passwd *pw = nobody();
    const std::string uid = std::to_string(pw != nullptr ? pw->pw_uid : 65534);
    const std::string gid = std::to_string(pw != nullptr ? pw->pw_gid : 65534);

    std::string boxes;
    // The slash at the end selects Maildir format: user ops gets the entry "ops@DOMAIN ops/", with
    // the path taken from virtual_mailbox_base. Without it Postfix would append to a single mbox
    // file, and maildir() would find no directory.
    for (const auto &user : mta_users())
        boxes += user + "@" + kMtaDomain + " " + user + "/\n";
    write_file(d + "/vmailbox", boxes);
    // An access table entry with its own reply: this recipient is put off with 450 at every
    // attempt, not just the first. The table is read as texthash, plain text that needs no postmap
    // run.
    write_file(d + "/greylist",
               std::string(kMtaGreylisted) + "@" + kMtaDomain + " 450 4.7.1 Greylisted, try again later\n");
    write_file(d + "/sasl/users", std::string(kMtaLogin) + ":{PLAIN}" + kMtaPassword + "\n");
    chmod((d + "/sasl/users").c_str(), 0644);
    // The ports come before dovecot because its instance name contains smtp_port_.
    smtp_port_ = reserve_port();
    submission_port_ = reserve_port();
    smtps_port_ = reserve_port();
    if (smtp_port_ <= 0 || submission_port_ <= 0 || smtps_port_ <= 0)
        return;
    // Postfix hands log-ins to dovecot's socket, so that must exist before the first client can
    // ask for AUTH.
    if (!start_dovecot(opts))
        return;
    {
        std::ostringstream main;
        // With mydestination and mynetworks empty, no recipient is local and no client may relay
        // because of its address; relaying takes a log-in. Postfix accepts a log file just below
        // the listed prefixes, hence maillog_file_prefixes. Recipient checks run in order: the
        // greylist table, then the policy service if a port is given, then the refusal of foreign
        // domains. Level "may" offers STARTTLS without asking for it, while smtpd_tls_auth_only
        // hides AUTH until TLS is up unless auth_without_tls is set.
        main << "compatibility_level = 3.6\n"
             << "queue_directory = " << d << "/queue\n"
             << "data_directory = " << d << "/data\n"
             << "maillog_file = " << d << "/maillog\n"
             << "maillog_file_prefixes = " << d << "\n"
             << "mail_owner = postfix\n"
             << "setgid_group = postdrop\n"
             << "myhostname = mx." << kMtaDomain << "\n"
             << "mydomain = " << kMtaDomain << "\n"
             << "myorigin = " << kMtaDomain << "\n"
             << "mydestination =\n"
             << "mynetworks =\n"
             << "inet_interfaces = " << addr_ << "\n"
             << "inet_protocols = ipv4\n"
             << "local_transport = error:no local delivery\n"
             << "alias_maps =\n"
             << "alias_database =\n"
             << "biff = no\n"
             << "smtpd_peername_lookup = no\n"
             << "smtpd_error_sleep_time = 0\n"
             // Missing Date and Message-ID headers stay missing: the test
             // client is no local client whose mail the server completes.
             << "local_header_rewrite_clients =\n"
             << "always_add_missing_headers = no\n"
             // The strict checks of a server on the open internet.
             << "smtpd_helo_required = yes\n"
             << "smtpd_helo_restrictions = reject_invalid_helo_hostname, reject_non_fqdn_helo_hostname\n"
             << "strict_rfc821_envelopes = yes\n"
             << "strict_7bit_headers = yes\n"
             << "smtpd_sender_restrictions = reject_non_fqdn_sender\n"
             << "smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination\n"
             << "smtpd_recipient_restrictions = reject_non_fqdn_recipient, check_recipient_access texthash:"
             << d << "/greylist, "
             << (opts.policy_port > 0
                     ? "check_policy_service inet:" + addr_ + ":" + std::to_string(opts.policy_port) + ", "
                     : std::string())
             << "reject_unauth_destination\n"
             << "virtual_mailbox_domains = " << kMtaDomain << "\n"
             << "virtual_mailbox_base = " << d << "/mail\n"
             << "virtual_mailbox_maps = texthash:" << d << "/vmailbox\n"
             << "virtual_minimum_uid = 1\n"
             << "virtual_uid_maps = static:" << uid << "\n"
             << "virtual_gid_maps = static:" << gid << "\n"
             << "smtpd_tls_cert_file = " << cert.cert_path << "\n"
             << "smtpd_tls_key_file = " << cert.key_path << "\n"
             << "smtpd_tls_security_level = may\n"
             << "smtpd_tls_auth_only = " << (opts.auth_without_tls ? "no" : "yes") << "\n"
             << "smtpd_sasl_auth_enable = yes\n"
             << "smtpd_sasl_type = dovecot\n"
             << "smtpd_sasl_path = " << d << "/sasl/auth\n";
        write_file(d + "/etc/main.cf", main.str());
        const std::string at = addr_ + ":";
        std::ostringstream master;
        // The columns after the type are private, unprivileged, chroot, wakeup time and process
        // limit. The first port follows main.cf. The submission port demands STARTTLS and the
        // third speaks TLS from the first byte, and both turn away clients that have not logged
        // in.
        master << at << smtp_port_ << " inet n - n - - smtpd\n"
               << at << submission_port_ << " inet n - n - - smtpd -o smtpd_tls_security_level=encrypt"
               << " -o smtpd_client_restrictions=permit_sasl_authenticated,reject\n"
               << at << smtps_port_ << " inet n - n - - smtpd -o smtpd_tls_wrappermode=yes"
               << " -o smtpd_client_restrictions=permit_sasl_authenticated,reject\n";
        // The internal services Postfix needs to queue, deliver, bounce and log. Chroot is "n"
        // throughout, so the paths in main.cf mean the same to each of them. virtual also has "n"
        // for unprivileged, since it must be able to take on the mailbox owner's uid, and postlog
        // is what writes maillog_file.
        for (const char *service :
             {"cleanup unix n - n - 0 cleanup", "qmgr unix n - n 300 1 qmgr",
              "tlsmgr unix - - n 1000? 1 tlsmgr", "rewrite unix - - n - - trivial-rewrite",
              "bounce unix - - n - 0 bounce", "defer unix - - n - 0 bounce", "trace unix - - n - 0 bounce",
              "verify unix - - n - 1 verify", "flush unix n - n 1000? 0 flush",
              "proxymap unix - - n - - proxymap", "smtp unix - - n - - smtp", "relay unix - - n - - smtp",
              "error unix - - n - - error", "retry unix - - n - - error", "discard unix - - n - - discard",
              "virtual unix - n n - - virtual", "anvil unix - - n - 1 anvil", "scache unix - - n - 1 scache",
              "postlog unix-dgram n - n - 1 postlogd"})
            master << service << "\n";
        write_file(d + "/etc/master.cf", master.str());
        // "postfix check" makes the queue directories with their owners.
        std::string out;
        if (run_command({"postfix", "-c", d + "/etc", "check"}, &out) != 0) {
            ADD_FAILURE() << "postfix check failed:\n" << out << log();
            return;
        }
        // -d keeps the master in the process group of the fixture's child,
        // so that stopping it by its pid stops its children too.
        if (!proc_.start({"/usr/lib/postfix/sbin/master", "-c", d + "/etc", "-d"}, d + "/master.out"))
            return;
        // The submission port greets in the clear before STARTTLS, so it can be probed by its
        // greeting like the first port.
        ready_ = wait_ready({smtp_port_, submission_port_}, {smtps_port_});
    }
    if (!ready_)
        ADD_FAILURE() << "postfix did not come up; its log:\n" << log();
}

PostfixPeer::~PostfixPeer() {
    // Postfix's processes use dovecot's socket, so they are gone before it closes. MtaPeer::stop()
    // does not know dovecot_, hence the separate call.
    stop();
    dovecot_.stop();
}

bool PostfixPeer::start_dovecot(const PostfixOptions &opts) {
    const std::string d = dir_.path() + "/sasl";
    // An introspection URL switches OAuth on: it adds the mechanisms and a second passdb, and
    // limits the first one to passwords.
    const bool oauth2 = !opts.oauth2_introspection_url.empty();
    if (oauth2) {
        // The auth process runs as dovecot: the CA goes where it can read it.
        write_file(d + "/ca.pem", read_file(opts.oauth2_ca_cert));
        chmod((d + "/ca.pem").c_str(), 0644);
        // POST "token=..." to the URL (RFC 7662); "active": true and a
        // "username" equal to the SASL user let the client in.
        std::ostringstream ext;
        ext << "introspection_mode = post\n"
            << "introspection_url = " << opts.oauth2_introspection_url << "\n"
            << "force_introspection = yes\n"
            << "username_attribute = username\n"
            << "active_attribute = active\n"
            << "active_value = true\n"
            << "tls_ca_cert_file = " << d << "/ca.pem\n";
        write_file(d + "/oauth2.conf.ext", ext.str());
        chmod((d + "/oauth2.conf.ext").c_str(), 0644);
    }
    const std::string oauth2_mechanisms =
        opts.oauth2_mechanisms.empty() ? "xoauth2 oauthbearer" : opts.oauth2_mechanisms;
    std::ostringstream conf;
    // With no protocols dovecot serves no mail and runs just its auth service for Postfix. The pid
    // and the port in instance_name keep instances of parallel test processes apart. With OAuth
    // and no mechanisms given, the auth_mechanisms line reads "plain login xoauth2 oauthbearer".
    conf << "protocols =\n"
         << "base_dir = " << d << "/run\n"
         << "state_dir = " << d << "/state\n"
         << "instance_name = notify-test-sasl-" << getpid() << "-" << smtp_port_ << "\n"
         << "log_path = " << d << "/dovecot.log\n"
         << "default_internal_user = dovecot\n"
         << "default_internal_group = dovecot\n"
         << "default_login_user = dovenull\n"
         << "auth_failure_delay = 0\n"
         << "auth_mechanisms = plain login" << (oauth2 ? " " + oauth2_mechanisms : "") << "\n"
         << "disable_plaintext_auth = no\n"
         << "ssl = no\n"
         << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << d << "/users\n"
         << (oauth2 ? "  mechanisms = plain login\n" : "") << "}\n";
    // Each passdb names its mechanisms, so a token is not looked up as a password in the users
    // file, and a password is not sent to the introspection URL.
    if (oauth2)
        conf << "passdb {\n  driver = oauth2\n  mechanisms = " << oauth2_mechanisms << "\n  args = " << d
             << "/oauth2.conf.ext\n}\n";
    // Nothing is stored here, so one fixed uid and gid serve for whoever logs in. Mode 0666 lets
    // Postfix's smtpd connect to the socket although it runs as another user.
    conf << "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup\n}\n"
         << "service auth {\n  unix_listener " << d << "/auth {\n    mode = 0666\n  }\n}\n";
    write_file(d + "/dovecot.conf", conf.str());
    if (!dovecot_.start({"dovecot", "-F", "-c", d + "/dovecot.conf"}, d + "/dovecot.out"))
        return false;
    // The socket file shows that the auth service can be reached. A dovecot that exits ends the
    // wait early, and the check below reports it with its log.
    const bool up = wait_until([&] { return !dovecot_.running() || exists(d + "/auth"); }, kStartTimeout);
    if (!up || !dovecot_.running()) {
        ADD_FAILURE() << "dovecot (SASL for postfix) did not come up:\n"
                      << read_file(d + "/dovecot.log") << read_file(d + "/dovecot.out");
        return false;
    }
    return true;
}

std::string PostfixPeer::log() const {
    // Four files joined one after the other, so the position of a line says nothing about its time
    // relative to lines of another file.
    return read_file(dir_.file("maillog")) + read_file(dir_.file("master.out")) +
           read_file(dir_.file("sasl/dovecot.log")) + read_file(dir_.file("sasl/dovecot.out"));
}

// Must agree with the vmailbox entries and virtual_mailbox_base: the mail of ops lies in mail/ops.
std::string PostfixPeer::maildir(const std::string &user) const { return dir_.file("mail/" + user); }

// ---- EximPeer ------------------------------------------------------------------------

EximPeer::EximPeer(const ServerCert &cert) {
    const std::string d = dir_.path();
    const std::string exim = std::string(kEximRoot) + "/usr/sbin/exim4";
    if (!exists(exim)) {
        ADD_FAILURE() << exim << " is missing: tools/install-deps unpacks it";
        return;
    }
    for (const char *sub : {"/spool", "/log", "/mail"}) {
        // Exim gives up root and works as Debian-exim, so its spool, its logs and the mailboxes
        // must belong to that user; mode 0750 then still lets it in.
        make_dir(d + sub, 0750);
        hand_to(d + sub, "Debian-exim");
    }
    std::string users;
    // The key is what a recipient is matched against, and the value after the colon becomes
    // local_part_data. The transport builds the mailbox path from that value and not from the
    // address the client sent.
    for (const auto &user : mta_users())
        users += user + ": " + user + "\n";
    write_file(d + "/users", users);
    // Exim reads the key as its own user.
    for (const std::string &file : {cert.cert_path, cert.key_path}) {
        const std::string copy = d + "/" + (file == cert.cert_path ? "cert.pem" : "key.pem");
        write_file(copy, read_file(file));
        hand_to(copy, "Debian-exim");
        // The file has already changed hands, so 0600 leaves it readable to Exim and closes it to
        // other users.
        chmod(copy.c_str(), 0600);
    }

    // Exim listens on both ports, since daemon_smtp_ports lists the two; tls_on_connect_ports
    // names the second again, which makes TLS start there without STARTTLS.
    smtp_port_ = reserve_port();
    smtps_port_ = reserve_port();
    if (smtp_port_ <= 0 || smtps_port_ <= 0)
        return;
    {
        std::ostringstream conf;
        // The recipient ACL runs from top to bottom: the greylisted name is deferred first, then
        // users in the file are accepted, and what is left is denied. "<;" makes the semicolon the
        // list separator. A doubled colon in server_prompts stands for one colon, so the client
        // sees "Username:". PLAIN delivers an authorization identity first, which puts user and
        // password in auth2 and auth3, while LOGIN has them in auth1 and auth2.
        conf << "exim_path = " << exim << "\n"
             << "primary_hostname = mx." << kMtaDomain << "\n"
             << "domainlist local_domains = " << kMtaDomain << "\n"
             << "spool_directory = " << d << "/spool\n"
             << "log_file_path = " << d << "/log/%slog\n"
             << "pid_file_path = " << d << "/exim.pid\n"
             << "local_interfaces = <; " << addr_ << "\n"
             << "daemon_smtp_ports = " << smtp_port_ << " : " << smtps_port_ << "\n"
             << "tls_on_connect_ports = " << smtps_port_ << "\n"
             << "tls_advertise_hosts = *\n"
             // AUTH only over TLS, as Postfix's smtpd_tls_auth_only.
             << "auth_advertise_hosts = ${if eq{$tls_in_cipher}{}{}{*}}\n"
             << "tls_certificate = " << d << "/cert.pem\n"
             << "tls_privatekey = " << d << "/key.pem\n"
             << "host_lookup =\n"
             << "rfc1413_hosts =\n"
             << "keep_environment =\n"
             // How each session ended: "closed by QUIT" or "lost".
             << "log_selector = +smtp_connection\n"
             << "acl_smtp_rcpt = check_rcpt\n"
             << "begin acl\n"
             << "check_rcpt:\n"
             << "  defer  domains = +local_domains\n"
             << "         local_parts = " << kMtaGreylisted << "\n"
             << "         message = Greylisted, try again later\n"
             << "  accept domains = +local_domains\n"
             << "         local_parts = lsearch;" << d << "/users\n"
             << "  deny   message = unknown user\n"
             << "begin routers\n"
             << "local:\n"
             << "  driver = accept\n"
             << "  domains = +local_domains\n"
             << "  local_parts = lsearch;" << d << "/users\n"
             << "  transport = maildir\n"
             << "begin transports\n"
             << "maildir:\n"
             << "  driver = appendfile\n"
             << "  directory = " << d << "/mail/${local_part_data}\n"
             << "  maildir_format\n"
             << "  user = Debian-exim\n"
             << "  envelope_to_add\n"
             << "  return_path_add\n"
             << "begin authenticators\n"
             << "plain:\n"
             << "  driver = plaintext\n"
             << "  public_name = PLAIN\n"
             << "  server_prompts = :\n"
             << "  server_condition = ${if and {{eq{$auth2}{" << kMtaLogin << "}}{eq{$auth3}{" << kMtaPassword
             << "}}}}\n"
             << "  server_set_id = $auth2\n"
             << "login:\n"
             << "  driver = plaintext\n"
             << "  public_name = LOGIN\n"
             << "  server_prompts = Username:: : Password::\n"
             << "  server_condition = ${if and {{eq{$auth1}{" << kMtaLogin << "}}{eq{$auth2}{" << kMtaPassword
             << "}}}}\n"
             << "  server_set_id = $auth1\n";
        write_file(d + "/exim.conf", conf.str());
        // -bdf: the daemon in the foreground; mails are delivered at once,
        // with no queue runner.
        if (!proc_.start({exim, "-C", d + "/exim.conf", "-bdf"}, d + "/exim.out"))
            return;
        ready_ = wait_ready({smtp_port_}, {smtps_port_});
    }
    if (!ready_)
        ADD_FAILURE() << "exim did not come up; its log:\n" << log();
}

EximPeer::~EximPeer() { stop(); }

std::string EximPeer::log() const {
    // Exim fills in %s of log_file_path with main, reject or panic, which gives these three names.
    // The process output comes last and holds errors from before the logs were open.
    return read_file(dir_.file("log/mainlog")) + read_file(dir_.file("log/rejectlog")) +
           read_file(dir_.file("log/paniclog")) + read_file(dir_.file("exim.out"));
}

// The same directory that the maildir transport writes to; Exim creates it at the user's first
// mail.
std::string EximPeer::maildir(const std::string &user) const { return dir_.file("mail/" + user); }

}  // namespace testsupport
