// Real mail transfer agents as test peers, each configured and run by the
// fixture in a private temporary directory inside the test network namespace
// and stopped by its process id, delivering the test domain notify.test into
// maildirs:
//   PostfixPeer  Debian's Postfix with strict envelope and HELO checks,
//                7-bit headers only, a virtual maildir per user, AUTH through
//                a Dovecot SASL instance of its own (optionally with an
//                oauth2 passdb for XOAUTH2 and OAUTHBEARER), STARTTLS and
//                SMTPS with a certificate of the test CA;
//   EximPeer     Exim (exim4-daemon-light, unpacked by tools/install-deps into
//                kEximRoot, since its package conflicts with Postfix's) with
//                STARTTLS, SMTPS and plaintext AUTH.
// Both offer AUTH only over TLS, know the users of mta_users(), refuse other
// recipients at RCPT for good and kMtaGreylisted for now. They
// take a few hundred milliseconds to start: a test suite starts each once.
// Delivered mails are read by MailReader (tests/peers/mail_reader.py),
// Python's email package under its strict policy, and where a test asks by
// mutt (tests/peers/mutt_reader.py).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "netns.h"
#include "process.h"
#include "sockets.h"
#include "test_ca.h"

namespace testsupport {

constexpr const char *kMtaDomain = "notify.test";
// The SMTP AUTH account of both servers.
constexpr const char *kMtaLogin = "mailer";
constexpr const char *kMtaPassword = "pa55word";
// The local part that both servers refuse for now at RCPT (4xx), as
// greylisting does.
constexpr const char *kMtaGreylisted = "grey";
// Where tools/install-deps unpacks Exim.
constexpr const char *kEximRoot = "/opt/notify-test/exim4";

// The local parts at kMtaDomain that both servers deliver to.
const std::vector<std::string> &mta_users();

// A mail as a strict reader shows it (see tests/peers/mail_reader.py).
struct ReadMail {
    bool parsed = false;
    std::string error;                 // the reader's complaint when !parsed
    std::vector<std::string> defects;  // "HEADER: DEFECT: text"
    std::string subject;
    std::vector<std::pair<std::string, std::string>> from, to;  // display name, addr-spec
    std::string date;                                           // ISO 8601 with its offset, "" without a Date
    long long date_epoch = 0;                                   // the same in seconds since 1970
    std::string message_id;
    std::string type;  // "text/plain; utf-8"
    std::string body;
    bool header_8bit = false;
};

// Reads the mail file at path.
ReadMail read_mail(const std::string &path);

// A mail as mutt shows it (see tests/peers/mutt_reader.py): the From, To and
// Subject lines decoded, addresses as mutt writes them ("Name <addr>").
struct MuttView {
    bool ran = false;
    std::string error;  // the reader's complaint when !ran
    std::string from, to, subject;
};

// Reads the mail file at path with mutt, bounded in time by the reader.
MuttView read_mail_with_mutt(const std::string &path);

// One delivered mail of a maildir.
struct Delivered {
    std::string path;
    std::string raw;  // as stored, with the server's trace headers on top
};

class MtaPeer {
public:
    virtual ~MtaPeer();
    MtaPeer(const MtaPeer &) = delete;
    MtaPeer &operator=(const MtaPeer &) = delete;

    bool ok() const { return ready_; }
    const std::string &addr() const { return addr_; }
    // Plain SMTP that offers STARTTLS.
    int smtp_port() const { return smtp_port_; }
    // TLS from the connect on.
    int smtps_port() const { return smtps_port_; }

    // The mails delivered to user (a local part) so far, oldest first.
    std::vector<Delivered> mailbox(const std::string &user) const;
    // Waits until user holds at least count mails.
    bool wait_mail(const std::string &user, size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Removes every delivered mail, so that a test starts with empty boxes.
    void clear_mailboxes() const;
    // The server's log.
    virtual std::string log() const = 0;
    // Waits until the log holds needle.
    bool wait_log(const std::string &needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

protected:
    MtaPeer();
    // Waits until every port accepts (the SMTP ones greet with 220); false
    // when the process ends first or the time runs out.
    bool wait_ready(const std::vector<int> &greeting_ports, const std::vector<int> &tls_ports);
    // The maildir of user below the fixture's directory.
    virtual std::string maildir(const std::string &user) const = 0;
    // A port on addr_ that is the fixture's until it ends; -1 when none
    // could be had.
    int reserve_port();
    // Stops the server, then gives its ports back.
    void stop();

    TempDir dir_;
    std::string addr_ = kTestAddr4;
    int smtp_port_ = -1;
    int smtps_port_ = -1;
    bool ready_ = false;
    Process proc_;

private:
    std::vector<ReservedPort> reservations_;
};

struct PostfixOptions {
    // Not empty: Dovecot's oauth2 passdb checks XOAUTH2 and OAUTHBEARER
    // tokens (for kMtaLogin, or whichever user the token names) by POSTing
    // "token=..." to this URL (OAuthTokenPeer::introspection_url(), RFC
    // 7662) on every AUTH, over HTTPS trusting oauth2_ca_cert; "active": true
    // and a "username" equal to the SASL user let it in. A refused token
    // gets XOAUTH2: "334 " base64 {"status":"401","schemes":"bearer"} then
    // 535 after the client's reply; OAUTHBEARER: "334 " base64
    // {"status":"invalid_token",...} then 535. PLAIN and LOGIN with
    // kMtaPassword still work.
    std::string oauth2_introspection_url;
    std::string oauth2_ca_cert;  // the test CA's certificate (TestCa::ca_cert())
    // The OAuth mechanisms Dovecot offers, e.g. "xoauth2"; empty: both.
    std::string oauth2_mechanisms;
    // AUTH also without TLS on smtp_port() (smtpd_tls_auth_only = no).
    bool auth_without_tls = false;
    // Above 0: every RCPT is also put to the policy service on this port of
    // the fixture's address (check_policy_service; GreylistPolicy of
    // retry_peers.h), after the checks of the recipient and before the
    // destination check.
    int policy_port = 0;
};

class PostfixPeer : public MtaPeer {
public:
    // cert: the server certificate for STARTTLS and SMTPS.
    explicit PostfixPeer(const ServerCert &cert, const PostfixOptions &opts = {});
    ~PostfixPeer() override;

    // STARTTLS required, then AUTH required before a mail is taken.
    int submission_port() const { return submission_port_; }
    std::string log() const override;

private:
    std::string maildir(const std::string &user) const override;
    bool start_dovecot(const PostfixOptions &opts);

    int submission_port_ = -1;
    Process dovecot_;
};

class EximPeer : public MtaPeer {
public:
    explicit EximPeer(const ServerCert &cert);
    ~EximPeer() override;
    std::string log() const override;

private:
    std::string maildir(const std::string &user) const override;
};

}  // namespace testsupport
