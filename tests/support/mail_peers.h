// Fixtures for the mail side of the delivery tests, each a real server
// started in its own temporary directory, waited for until it accepts, and
// stopped with the fixture:
//   SmtpPeer       tests/peers/smtp_peer.py (aiosmtpd): plain, STARTTLS or
//                  implicit TLS, optional AUTH (LOGIN, PLAIN, CRAM-MD5 for a
//                  password; XOAUTH2, OAUTHBEARER for OAuth tokens), scripted
//                  replies and faults;
//                  records every dialogue line and every message exactly;
//   DovecotPop3    Debian's dovecot POP3 server in the foreground with one
//                  user in a password file, STLS with a test certificate.
// A POP3 server that refuses, closes at once or never answers is a FaultPeer
// (fault_peers.h).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "netns.h"
#include "peer.h"
#include "test_ca.h"

namespace testsupport {

enum class SmtpTls { kNone, kStartTls, kImplicit };

struct SmtpPeerOptions {
    std::string addr = kTestAddr4;
    SmtpTls tls = SmtpTls::kNone;
    bool require_starttls = false;     // with kStartTls: 530 before STARTTLS
    const ServerCert *cert = nullptr;  // needed for kStartTls and kImplicit
    std::string auth;                  // "user:password"; empty offers no AUTH
    std::string auth_mechanisms;       // e.g. "LOGIN"; empty offers LOGIN and PLAIN
    bool auth_required = false;
    // OAuth: a JSON list of accepted tokens (OAuthTokenPeer::issued_path(),
    // read at each AUTH); not empty offers XOAUTH2 and OAUTHBEARER and lets
    // command lines be 12288 bytes long. A token is taken for the user it was
    // issued to until it expires, unless oauth_revoked (a file of tokens, one
    // a line, "*" for all: OAuthTokenPeer::revoked_path()) names it. A
    // refusal: 334 with a base64 JSON error challenge, then 535 after the
    // client's reply. With auth set as well, auth_mechanisms may add "PLAIN"
    // and "CRAM-MD5" beside them.
    std::string oauth_tokens;
    std::string oauth_revoked;
    std::string oauth_mechanisms;  // the OAuth ones offered, e.g. "XOAUTH2"; empty: both
    std::string greeting_reply;  // e.g. "421 4.3.2 ..." instead of 220, then close
    std::string rcpt_reply;      // reply to every RCPT TO
    std::string data_reply;      // reply after the end of the data
    long close_in_data = -1;     // >= 0: close after this many DATA bytes
    long slow_data = 0;          // > 0: read DATA at this many bytes a second
    // Retries: the first greylist_first connections get greylist_reply
    // (empty: "450 4.2.0 Greylisted, try again later") to every RCPT; the
    // first drop_after_data_first have their message recorded and are
    // closed at once after the end of data, before the reply.
    int greylist_first = 0;
    std::string greylist_reply;
    int drop_after_data_first = 0;
};

// Its connections' raw bytes are the dialogue outside DATA.
class SmtpPeer : public RecordingPeer {
public:
    explicit SmtpPeer(const SmtpPeerOptions &opts = {});
};

class DovecotPop3 : public PeerProcess {
public:
    // A POP3 server on addr with the single user user:password (an empty
    // mailbox). With a certificate it offers STLS; plain log-ins are allowed
    // in any case.
    DovecotPop3(const std::string &user, const std::string &password, const ServerCert *cert = nullptr,
                const std::string &addr = kTestAddr4);

    // dovecot's log (its own log file and its output).
    std::string log() const;
    // The successful log-in lines of the log ("... Login: user=<NAME>, ...,
    // TLS, ..." or "..., secured, ..." for a plain connection).
    std::vector<std::string> logins() const;
    // Waits until the log holds needle.
    bool wait_log(const std::string &needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
};

}  // namespace testsupport
