// Fixtures for the mail side of the delivery tests, each a real server
// started in its own temporary directory, waited for until it accepts and
// greets, and stopped with the fixture:
//   SmtpPeer       tests/peers/smtp_peer.py (aiosmtpd): plain, STARTTLS or
//                  implicit TLS, optional AUTH, scripted replies and faults;
//                  records every dialogue line and every message exactly;
//   DovecotPop3    Debian's dovecot POP3 server in the foreground with one
//                  user in a password file, STLS with a test certificate;
//   Pop3FaultPeer  tests/peers/pop3_peer.py: a POP3 server that refuses the
//                  log-in, closes at once or never answers.
// Each fixture makes exactly one readiness probe connection of its own; the
// connection lists below leave it out.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "netns.h"
#include "process.h"
#include "test_ca.h"

namespace testsupport {

// One client connection as a peer recorded it.
struct PeerConnection {
    int number = 0;                    // 1-based in order of arrival (probe included)
    std::string raw;                   // every byte the client sent outside DATA
    std::vector<std::string> lines;    // raw cut at CR LF, line ends removed
    std::vector<std::string> events;   // see the peer scripts

    bool has_event(const std::string &event) const;
    // The first event that begins with prefix, or "" when none does.
    std::string event_with_prefix(const std::string &prefix) const;
};

struct SmtpMessage {
    int connection = 0;
    std::string mail_from;             // the address of MAIL FROM
    std::vector<std::string> rcpt_to;  // the addresses of RCPT TO, in order
    std::string data;                  // the DATA bytes exactly as sent
};

enum class SmtpTls { kNone, kStartTls, kImplicit };

struct SmtpPeerOptions {
    std::string addr = kTestAddr4;
    SmtpTls tls = SmtpTls::kNone;
    bool require_starttls = false;     // with kStartTls: 530 before STARTTLS
    const ServerCert *cert = nullptr;  // needed for kStartTls and kImplicit
    std::string auth;                  // "user:password"; empty offers no AUTH
    std::string auth_mechanisms;       // e.g. "LOGIN"; empty offers LOGIN and PLAIN
    bool auth_required = false;
    std::string greeting_reply;        // e.g. "421 4.3.2 ..." instead of 220, then close
    std::string rcpt_reply;            // reply to every RCPT TO
    std::string data_reply;            // reply after the end of the data
    long close_in_data = -1;           // >= 0: close after this many DATA bytes
    long slow_data = 0;                // > 0: read DATA at this many bytes a second
};

class SmtpPeer {
public:
    explicit SmtpPeer(const SmtpPeerOptions &opts = {});
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer &) = delete;
    SmtpPeer &operator=(const SmtpPeer &) = delete;

    bool ok() const { return ready_; }
    const std::string &addr() const { return addr_; }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

    // Client connections so far (the probe left out), in order of arrival.
    std::vector<PeerConnection> connections() const;
    // Complete messages so far, in order of arrival.
    std::vector<SmtpMessage> messages() const;
    // Waits until some client connection has recorded event.
    bool wait_event(const std::string &event,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string log() const;
    void stop();

private:
    TempDir dir_;
    std::string addr_;
    int port_ = -1;
    bool ready_ = false;
    bool probe_recorded_ = true;
    Process proc_;
};

class DovecotPop3 {
public:
    // A POP3 server on addr with the single user user:password (an empty
    // mailbox). With a certificate it offers STLS; plain log-ins are allowed
    // in any case.
    DovecotPop3(const std::string &user, const std::string &password,
                const ServerCert *cert = nullptr, const std::string &addr = kTestAddr4);
    ~DovecotPop3();
    DovecotPop3(const DovecotPop3 &) = delete;
    DovecotPop3 &operator=(const DovecotPop3 &) = delete;

    bool ok() const { return ready_; }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    // dovecot's log (its own log file and its output).
    std::string log() const;
    // The successful log-in lines of the log ("... Login: user=<NAME>, ...,
    // TLS, ..." or "..., secured, ..." for a plain connection).
    std::vector<std::string> logins() const;
    // Waits until the log holds needle.
    bool wait_log(const std::string &needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    TempDir dir_;
    std::string addr_;
    int port_ = -1;
    bool ready_ = false;
    Process proc_;
};

class Pop3FaultPeer {
public:
    enum class Mode { kRefuse, kClose, kStall };
    explicit Pop3FaultPeer(Mode mode, const std::string &addr = kTestAddr4);
    ~Pop3FaultPeer();
    Pop3FaultPeer(const Pop3FaultPeer &) = delete;
    Pop3FaultPeer &operator=(const Pop3FaultPeer &) = delete;

    bool ok() const { return ready_; }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    std::vector<PeerConnection> connections() const;
    bool wait_event(const std::string &event,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string log() const;

private:
    TempDir dir_;
    std::string addr_;
    int port_ = -1;
    bool ready_ = false;
    Process proc_;
};

}  // namespace testsupport
