// POP-before-SMTP end to end: an SMTP notifier with a POP server logs in to
// a real POP3 server (dovecot) with the POP credentials first and only then
// sends the mail, which itself carries no credentials. A refused or failed
// POP3 log-in, and a stop during it, send no mail.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "fault_peers.h"
#include "mail_peers.h"
#include "outcomes.h"
#include "plugin_host.h"
#include "test_ca.h"
#include "text.h"

using namespace testsupport;

namespace {

// The POP pair differs from the SMTP pair mailer/smtp-pa55, so server logs show which one was
// used. The checks below spell the user out as "user=<alice>" and "USER alice", so a new value
// here has to be changed there too.
constexpr const char *kPopUser = "alice";
constexpr const char *kPopPassword = "pop-s3cret";

// Gives a complete set of parameters in which every server and credential is filled in; a test
// names in extra just what it varies.
Params mail_params(const SmtpPeer &smtp, const std::string &pop_port, const Params &extra = {}) {
    Params p {{"host", smtp.addr()},
              {"port", smtp.port_text()},
              {"email_from", "cam@example.com"},
              {"email_to", "ops@example.com"},
              {"subject", "Alarm"},
              {"message", "Event {event_name}"},
              // The SMTP credentials: a mail after a POP3 log-in never uses them.
              {"login", "mailer"},
              {"password", "smtp-pa55"},
              {"pop_host", kTestAddr4},
              {"pop_port", pop_port},
              {"pop_login", kPopUser},
              {"pop_password", kPopPassword}};
    // Assignment through operator[] replaces a default of the same key: {"pop_password", "wrong"}
    // overwrites kPopPassword, where insert() would keep the old value.
    for (const auto &kv : extra)
        p[kv.first] = kv.second;
    return p;
}

const Params kEvents = {{"TESSEL_EVENTNAME", "Door opened"}};

// One row pairs the notifier's encryption value with the TLS mode the SMTP peer has to run for it;
// the two must agree or the mail cannot be delivered.
struct PopCase {
    const char *name;
    const char *encryption;  // nullptr: not given
    SmtpTls smtp_tls;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of PopCase;
// without it a failing case is printed as raw bytes.
void PrintTo(const PopCase &c, std::ostream *os) { *os << c.name; }

class PopBeforeSmtp : public ::testing::TestWithParam<PopCase> {};

TEST_P(PopBeforeSmtp, LogsInWithThePopCredentialsThenSendsTheMail) {
    REQUIRE_TEST_NETNS();
    const PopCase &pc = GetParam();
    TestCa ca;
    // The notifier connects by address, so the certificate is issued for kTestAddr4 as well as for
    // a name. Both servers get a pointer to it, so it is declared before them and outlives them.
    const ServerCert cert = ca.issue("mail.test", {}, {kTestAddr4});
    CaPathScope ca_scope(ca.ca_dir());
    DovecotPop3 pop(kPopUser, kPopPassword, &cert);
    ASSERT_TRUE(pop.ok()) << pop.log();
    SmtpPeerOptions opts;
    opts.tls = pc.smtp_tls;
    opts.cert = &cert;
    opts.require_starttls = pc.smtp_tls == SmtpTls::kStartTls;
    // AUTH is offered, so that credentials on the mail handle would be used.
    opts.auth = "mailer:smtp-pa55";
    SmtpPeer smtp(opts);
    ASSERT_TRUE(smtp.ok()) << smtp.log();

    Params extra;
    // The key is left out altogether for nullptr, which must not reach std::string: building a
    // string from a null pointer is undefined.
    if (pc.encryption != nullptr)
        extra["encryption"] = pc.encryption;
    Notifier n("smtp", mail_params(smtp, pop.port_text(), extra));
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n, kEvents, std::chrono::seconds(60));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;

    // dovecot writes its log through a log process: wait for the line.
    ASSERT_TRUE(pop.wait_log("Login: user=<alice>")) << pop.log();
    const auto logins = pop.logins();
    ASSERT_EQ(logins.size(), 1u) << pop.log();
    // With an encryption value the POP3 connection switched to TLS (STLS).
    const bool tls = logins[0].find(", TLS, ") != std::string::npos;
    // The expectation follows the encryption value, not smtp_tls: "ssl" means implicit TLS for the
    // mail but still STLS on the POP3 side, so both "tls" and "ssl" expect TLS here, and the plain
    // case expects none.
    EXPECT_EQ(tls, pc.encryption != nullptr) << logins[0];

    const auto conns = smtp.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].raw.find("AUTH"), std::string::npos) << conns[0].raw;
    EXPECT_EQ(conns[0].event_with_prefix("auth"), "");
    // With implicit TLS the session is encrypted from its first byte, so no STARTTLS command is
    // seen there either.
    EXPECT_EQ(conns[0].has_event("starttls"), pc.smtp_tls == SmtpTls::kStartTls);
    const auto msgs = smtp.messages();
    ASSERT_EQ(msgs.size(), 1u) << smtp.log();
    EXPECT_EQ(msgs[0].mail_from, "cam@example.com");
    // Comparing the whole vector also catches an additional or repeated recipient.
    EXPECT_EQ(msgs[0].rcpt_to, std::vector<std::string> {"ops@example.com"});
}

INSTANTIATE_TEST_SUITE_P(Encryption, PopBeforeSmtp,
                         ::testing::Values(PopCase {"Plain", nullptr, SmtpTls::kNone},
                                           PopCase {"StartTls", "tls", SmtpTls::kStartTls},
                                           PopCase {"ImplicitTlsMailWithStls", "ssl", SmtpTls::kImplicit}),
                         case_name<PopCase>);

// The failure text of a POP3 step that went wrong, as the host sees it.
void expect_pop_failure(const std::optional<StateReport> &r, const LogCapture &logs,
                        const std::string &text) {
    // A failed ASSERT leaves this helper only, and the calling test goes on with its own checks.
    // It guards the dereference of r below.
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, text));
    // The same text is logged twice: "Login denied (67)" appears as "Error: Login denied (67)" at
    // warning level and bare at info level, once each.
    EXPECT_EQ(logs.count_exact(kLevelWarning, "Error: " + text), 1u);
    EXPECT_EQ(logs.count_exact(kLevelInfo, text), 1u);
    EXPECT_FALSE(logs.contains("Server returned error"));
}

TEST(PopBeforeSmtpFailure, RefusedLogInSendsNoMail) {
    REQUIRE_TEST_NETNS();
    DovecotPop3 pop(kPopUser, kPopPassword);
    ASSERT_TRUE(pop.ok()) << pop.log();
    SmtpPeer smtp;
    ASSERT_TRUE(smtp.ok()) << smtp.log();
    // Declared before the notifier, so that it captures from creation on and is still there when
    // the notifier is destroyed.
    LogCapture logs;
    Notifier n("smtp", mail_params(smtp, pop.port_text(), {{"pop_password", "wrong"}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n, kEvents, std::chrono::seconds(60));
    // The text is libcurl's message for the error, with the CURLcode in parentheses; 67 is
    // CURLE_LOGIN_DENIED.
    expect_pop_failure(r, logs, "Login denied (67)");
    // Waiting for the refusal line first gives the empty logins() below its meaning: the log has
    // caught up with the attempt.
    ASSERT_TRUE(pop.wait_log("auth failed")) << pop.log();
    EXPECT_TRUE(pop.logins().empty()) << pop.log();
    EXPECT_TRUE(smtp.connections().empty());
    EXPECT_TRUE(smtp.messages().empty());
}

TEST(PopBeforeSmtpFailure, StlsRequiredButNotOfferedSendsNoCredentials) {
    REQUIRE_TEST_NETNS();
    // With an encryption value the POP3 log-in must switch to TLS first; this
    // server has no TLS at all.
    TestCa ca;
    const ServerCert cert = ca.issue("mail.test", {}, {kTestAddr4});
    CaPathScope ca_scope(ca.ca_dir());
    // No certificate is passed here, unlike to the SMTP peer below, so a failure to get TLS can
    // only come from the POP3 step.
    DovecotPop3 pop(kPopUser, kPopPassword);
    ASSERT_TRUE(pop.ok()) << pop.log();
    SmtpPeerOptions opts;
    opts.tls = SmtpTls::kStartTls;
    opts.cert = &cert;
    SmtpPeer smtp(opts);
    ASSERT_TRUE(smtp.ok()) << smtp.log();
    LogCapture logs;
    Notifier n("smtp", mail_params(smtp, pop.port_text(), {{"encryption", "tls"}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n, kEvents, std::chrono::seconds(60));
    expect_pop_failure(r, logs, "Requested SSL level failed (64)");
    EXPECT_TRUE(pop.logins().empty()) << pop.log();
    // dovecot names the user in the line for a rejected attempt too, so this covers more than
    // logins(): not even the user name was sent.
    EXPECT_EQ(pop.log().find("user=<alice>"), std::string::npos) << pop.log();
    EXPECT_TRUE(smtp.connections().empty());
}

TEST(PopBeforeSmtpFailure, LogInWithTheSmtpCredentialsIsNotTried) {
    REQUIRE_TEST_NETNS();
    // The POP3 server knows only the SMTP user: a log-in with the POP
    // credentials fails, so the mail is not sent.
    DovecotPop3 pop("mailer", "smtp-pa55");
    ASSERT_TRUE(pop.ok()) << pop.log();
    SmtpPeer smtp;
    ASSERT_TRUE(smtp.ok()) << smtp.log();
    LogCapture logs;
    // The default parameters still carry mailer/smtp-pa55, which this server would accept. Falling
    // back to them would let the mail through and fail the checks below.
    Notifier n("smtp", mail_params(smtp, pop.port_text()));
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n, kEvents, std::chrono::seconds(60));
    expect_pop_failure(r, logs, "Login denied (67)");
    EXPECT_TRUE(pop.logins().empty()) << pop.log();
    EXPECT_TRUE(smtp.connections().empty());
}

TEST(PopBeforeSmtpFailure, ServerGoneSendsNoMail) {
    REQUIRE_TEST_NETNS();
    // One SMTP peer serves all three blocks, so the two checks at the end cover every failure
    // above them.
    SmtpPeer smtp;
    ASSERT_TRUE(smtp.ok()) << smtp.log();
    {
        SCOPED_TRACE("nothing listens");
        const ReservedPort refused;
        LogCapture logs;
        Notifier n("smtp", mail_params(smtp, refused.text()));
        ASSERT_TRUE(n.ok()) << n.create_error();
        // The log is passed by reference and read inside the helper, after the send has returned,
        // whatever the order in which the arguments are evaluated.
        expect_pop_failure(send_and_wait(n, kEvents), logs, "Couldn't connect to server (7)");
    }
    {
        SCOPED_TRACE("closes at once");
        FaultPeer pop(FaultPeer::Protocol::kPop3, R"({"mode": "close"})");
        ASSERT_TRUE(pop.ok()) << pop.log();
        LogCapture logs;
        Notifier n("smtp", mail_params(smtp, pop.port_text()));
        ASSERT_TRUE(n.ok()) << n.create_error();
        // The connection itself succeeds here, so the error is 56, a failed receive, and not 7 as
        // with the unused port.
        expect_pop_failure(send_and_wait(n, kEvents), logs, "Failure when receiving data from the peer (56)");
        EXPECT_EQ(pop.connections().size(), 1u);
    }
    {
        SCOPED_TRACE("refuses every log-in");
        FaultPeer pop(FaultPeer::Protocol::kPop3, R"({"mode": "refuse"})");
        ASSERT_TRUE(pop.ok()) << pop.log();
        LogCapture logs;
        Notifier n("smtp", mail_params(smtp, pop.port_text()));
        ASSERT_TRUE(n.ok()) << n.create_error();
        expect_pop_failure(send_and_wait(n, kEvents), logs, "Login denied (67)");
        const auto conns = pop.connections();
        ASSERT_EQ(conns.size(), 1u);
        // Shows that the log-in got as far as sending the POP user; the trailing CRLF keeps a
        // longer name from matching.
        EXPECT_NE(conns[0].raw.find("USER alice\r\n"), std::string::npos) << conns[0].raw;
    }
    EXPECT_TRUE(smtp.connections().empty());
    EXPECT_TRUE(smtp.messages().empty());
}

TEST(PopBeforeSmtpStop, DestroyDuringTheLogInSendsNoMail) {
    REQUIRE_TEST_NETNS();
    FaultPeer pop(FaultPeer::Protocol::kPop3, R"({"mode": "stall"})");
    ASSERT_TRUE(pop.ok()) << pop.log();
    SmtpPeer smtp;
    ASSERT_TRUE(smtp.ok()) << smtp.log();
    Notifier n("smtp", mail_params(smtp, pop.port_text()));
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.start(kEvents);
    // The destroy must hit a log-in under way; without this wait it could come before the
    // connection exists.
    ASSERT_TRUE(pop.wait_event("connected")) << pop.log();
    const auto before = std::chrono::steady_clock::now();
    n.destroy();
    const auto took = std::chrono::steady_clock::now() - before;
    // The stalled server never lets the log-in finish, so a quick return shows that destroy()
    // interrupts the transfer and does not sit out a timeout.
    EXPECT_LT(took, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const auto reports = n.reports();
    // The interrupted send is still reported as finished, with an error, before the destroyed
    // state; the count is asserted because both entries are indexed below.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].state, PLUGIN_STATE_FINISHED);
    EXPECT_TRUE(ended_with_error(reports[0], "Transfer stopped before completion"));
    EXPECT_EQ(reports[1].state, PLUGIN_STATE_DESTROYED);
    ASSERT_TRUE(pop.wait_event("closed")) << pop.log();
    EXPECT_TRUE(smtp.connections().empty());
}

}  // namespace
