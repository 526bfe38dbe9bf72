// Mail delivery end to end: an SMTP notifier, driven through the loaded
// plug-in as a host drives it, sends one event as one mail to a real SMTP
// server (aiosmtpd) over plain SMTP,
// STARTTLS or implicit TLS, with and without AUTH; the server's record of the
// dialogue and of the message bytes is compared exactly. Refusals, faults,
// unreachable servers, missing recipients, line breaks in the addresses and
// subject, and a stop during the upload give the outcomes the host must see.
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "curl_options.h"
#include "fault_peers.h"
#include "log_capture.h"
#include "mail_format.h"
#include "mail_peers.h"
#include "outcomes.h"
#include "plugin_host.h"
#include "test_ca.h"
#include "text.h"

using namespace testsupport;

namespace {

constexpr const char *kFrom = "cam@example.com";
constexpr const char *kTo = "ops@example.com";

// The event data that deliver() sends unless a test passes its own. The user string holds a
// two-byte UTF-8 letter, so the mails carry non-ASCII text. The literal is split after \x9C
// because "b" and "e" are hex digits too and would otherwise be read as part of the escape.
const Params kEvents = {{"TESSEL_EVENTNAME", "Door opened"},
                        {"TESSEL_EVENTID", "17"},
                        {"TESSEL_VIDEOSOURCE", "2"},
                        {"TESSEL_USER_STRING",
                         "Hof \xC3\x9C"
                         "berwachung"}};
// Each placeholder takes the value of one entry of kEvents, while the "#" and the parentheses
// around the id are plain text and stay.
constexpr const char *kMessageTemplate =
    "Event {event_name} (#{event_id}) on camera {video_source}: {user_string}";
// kMessageTemplate filled with kEvents, written by hand rather than computed, so that the
// plug-in's expansion is compared with an independent text. A change to either of those two must
// be repeated here.
constexpr const char *kExpandedMessage =
    "Event Door opened (#17) on camera 2: Hof \xC3\x9C"
    "berwachung";
constexpr const char *kSubjectTemplate = "Alarm {event_name}: {user_string}";
// The expansion keeps the non-ASCII letter, so the default subject cannot go out as plain ASCII
// and has to be encoded.
constexpr const char *kExpandedSubject =
    "Alarm Door opened: Hof \xC3\x9C"
    "berwachung";

// The body as it must go out: base64 in lines of 76 characters, each ended
// by CR LF, the last one too.
std::string wrapped_base64(const std::string &message) {
    // The whole message is encoded first and cut afterwards, so padding can stand only at the very
    // end and not at the end of an inner line.
    const std::string all = base64(message);
    std::string out;
    // substr stops at the end of the text, so the last line may be shorter: 58 bytes encode to 80
    // characters and give lines of 76 and 4. An empty message gives no line at all, not an empty
    // line.
    for (size_t i = 0; i < all.size(); i += 76)
        out += all.substr(i, 76) + "\r\n";
    return out;
}

// The subject as one UTF-8 base64 encoded word, whatever its length: "Hello" becomes
// =?utf-8?b?SGVsbG8=?=. Callers pass the expanded text, not the template.
std::string subject_word(const std::string &subject) { return "=?utf-8?b?" + base64(subject) + "?="; }

// What expect_mail compares with. The defaults describe a mail sent with mail_params() and kEvents
// unchanged, so a test sets only the fields that its case alters.
struct ExpectedMail {
    std::string to = kTo;
    std::string from = kFrom;
    // The complete value after "Subject: ", already encoded. Pass plain text through
    // subject_word() first, and leave the field empty for a mail without a subject.
    std::string subject_header = subject_word(kExpandedSubject);
    // The decoded text; expect_mail does the encoding and the wrapping itself.
    std::string message = kExpandedMessage;
};

// Checks a received message line by line: the eight header lines, the empty
// line, and the wrapped base64 body that decodes to the message.
void expect_mail(const std::string &data, const ExpectedMail &e) {
    // The first empty line ends the header block. The CR LF of the last header belongs to this
    // separator, so the part before it splits into the header lines with no empty piece after
    // them.
    const size_t end = data.find("\r\n\r\n");
    // A failed ASSERT leaves only this function, and the calling test goes on. Here it also keeps
    // npos out of the offsets used below.
    ASSERT_NE(end, std::string::npos) << "no end of the header block in:\n" << data.substr(0, 2000);
    const std::vector<std::string> headers = split(data.substr(0, end), "\r\n");
    // The exact count is what catches an added header such as Bcc; it also makes the fixed indices
    // below valid.
    ASSERT_EQ(headers.size(), 8u) << data.substr(0, end);
    EXPECT_TRUE(is_message_id_line(headers[0], kFrom)) << headers[0];
    EXPECT_EQ(headers[1], "To: " + e.to);
    EXPECT_EQ(headers[2], "From: " + e.from);
    EXPECT_EQ(headers[3], "Subject: " + e.subject_header);
    // Only the form of the date is compared, since its value depends on when the mail was sent.
    // The regex is static, so it is compiled once for the many mails checked.
    static const std::regex date(
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}");
    EXPECT_TRUE(std::regex_match(headers[4], date)) << headers[4];
    EXPECT_EQ(headers[5], "MIME-version: 1.0");
    EXPECT_EQ(headers[6], "Content-Type: text/plain; charset=utf-8");
    EXPECT_EQ(headers[7], "Content-Transfer-Encoding: BASE64");
    // Skips the four bytes of the separator. For an empty message nothing is left, which matches
    // the empty result of wrapped_base64.
    const std::string body = data.substr(end + 4);
    // This fixes the exact bytes on the wire, line ends included. The loop after it takes the
    // other direction and decodes what arrived, so a wrong body is also shown as a wrong text.
    EXPECT_EQ(body, wrapped_base64(e.message));
    std::string joined;
    for (const auto &line : split(body, "\r\n")) {
        EXPECT_LE(line.size(), 76u);
        joined += line;
    }
    EXPECT_EQ(base64_decode(joined), e.message);
}

// The EHLO line of every mail here: all senders are at kFrom's domain.
std::string ehlo_line() { return expected_ehlo_line(kFrom); }

// Checks the dialogue of one mail transaction after the lines of its log-in
// part (EHLO, STARTTLS, AUTH): MAIL FROM, the RCPT TOs, DATA, QUIT.
void expect_transaction(const PeerConnection &c, size_t first, const std::string &from,
                        const std::vector<std::string> &rcpts) {
    // One MAIL FROM, the recipients, then DATA and QUIT. After a lone EHLO, first is 1, and one
    // recipient makes 1 + 1 + 1 + 2 = 5 lines. Because the count is exact, any additional command
    // fails here, and the indices below stay in range.
    ASSERT_EQ(c.lines.size(), first + 1 + rcpts.size() + 2) << c.raw;
    EXPECT_EQ(c.lines[first], "MAIL FROM:<" + from + ">");
    // The recipients are compared by position, so their order in the address list has to be kept
    // on the wire.
    for (size_t i = 0; i < rcpts.size(); ++i)
        EXPECT_EQ(c.lines[first + 1 + i], "RCPT TO:<" + rcpts[i] + ">");
    EXPECT_EQ(c.lines[first + 1 + rcpts.size()], "DATA");
    EXPECT_EQ(c.lines[first + 2 + rcpts.size()], "QUIT");
    EXPECT_EQ(c.raw.substr(c.raw.size() - 2), "\r\n");  // no partial line at the end
}

// The events of every connection, for failure messages.
std::string events_of(const SmtpPeer &peer) {
    std::string out;
    for (const auto &c : peer.connections()) {
        out += "connection " + std::to_string(c.number) + ":";
        for (const auto &e : c.events)
            out += " " + e + ";";
        out += "\n";
    }
    return out;
}

// Parameters for a complete mail to this peer. The peer must already be running, because its
// address and port are read here.
Params mail_params(const SmtpPeer &peer, const Params &extra = {}) {
    Params p {{"host", peer.addr()}, {"port", peer.port_text()},    {"email_from", kFrom},
              {"email_to", kTo},     {"subject", kSubjectTemplate}, {"message", kMessageTemplate}};
    // An entry of extra replaces the default of the same name, so a test can change a value this
    // way but cannot remove one. To leave a parameter out, erase it from the result.
    for (const auto &kv : extra)
        p[kv.first] = kv.second;
    return p;
}

// Sends one event and waits for its outcome, giving send_and_wait 60 seconds in place of its
// default. Callers assert that the optional holds a report before they read it.
std::optional<StateReport> deliver(Notifier &n, const Params &events = kEvents) {
    return send_and_wait(n, events, std::chrono::seconds(60));
}

// ---- transports ----------------------------------------------------------------

struct TransportCase {
    const char *name;
    // How the peer behaves, while the encryption field is what the notifier is told. The two are
    // set separately, so each case has to pair them correctly: kStartTls with "tls", kImplicit
    // with "ssl".
    SmtpTls tls;
    // A null pointer and "" are different cases: the first leaves the parameter out of the map,
    // the second passes it with an empty value. Both are expected to give plain SMTP.
    const char *encryption;  // nullptr: parameter not given
    bool with_auth;
    // A single mechanism name, not a list. It is also compared with "PLAIN" to choose the expected
    // dialogue, and other values are checked as LOGIN.
    const char *mechanisms;  // offered by the server
    // Cases that leave this out run over IPv4.
    const char *addr = kTestAddr4;
};
// gtest finds this overload when it prints a parameter; without it, failure messages would show
// the raw bytes of the struct.
void PrintTo(const TransportCase &c, std::ostream *os) { *os << c.name; }

class SmtpTransport : public ::testing::TestWithParam<TransportCase> {};

// Delivers one mail and then reads the server's record in two parts: the message itself, and the
// command lines, followed with a running index from EHLO through the log-in up to the transaction.
TEST_P(SmtpTransport, DeliversTheMailWithItsEnvelope) {
    REQUIRE_TEST_NETNS();
    const TransportCase &tc = GetParam();
    TestCa ca;
    // The certificate names both test addresses, so the same one fits the IPv4 and the IPv6 cases.
    // The options keep only a pointer to it, so it is declared before the peer and outlives it.
    const ServerCert cert = ca.issue("mail.test", {}, {kTestAddr4, kTestAddr6});
    // In force from before the notifier is created until the test ends, so the transfer runs with
    // this CA directory.
    CaPathScope ca_scope(ca.ca_dir());
    SmtpPeerOptions opts;
    opts.addr = tc.addr;
    opts.tls = tc.tls;
    opts.cert = &cert;
    // With this set, the server answers a mail sent without STARTTLS with 530, so a delivery
    // proves that the upgrade took place.
    opts.require_starttls = tc.tls == SmtpTls::kStartTls;
    if (tc.with_auth) {
        // Must agree with the login and password given to the notifier further down.
        opts.auth = "mailer:pa55word";
        opts.auth_mechanisms = tc.mechanisms;
        opts.auth_required = true;
    }
    SmtpPeer peer(opts);
    ASSERT_TRUE(peer.ok()) << peer.log();

    Params extra;
    // Only a null pointer skips the entry; an empty string is passed on as a value.
    if (tc.encryption != nullptr)
        extra["encryption"] = tc.encryption;
    if (tc.with_auth) {
        extra["login"] = "mailer";
        extra["password"] = "pa55word";
    }
    LogCapture logs;
    Notifier n("smtp", mail_params(peer, extra));
    ASSERT_TRUE(n.ok()) << n.create_error();
    // The other tests of this file send without this call, so a send is covered both with it and
    // without it.
    n.initialize();
    auto r = deliver(n);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, PLUGIN_STATE_FINISHED);
    EXPECT_FALSE(r->has_error) << r->message;
    // A missing error alone does not prove success: some permanent refusals are only logged as a
    // warning with this text and reach the host without an error, as the SmtpRefusal cases show.
    EXPECT_FALSE(logs.contains("Server returned error"));

    const auto msgs = peer.messages();
    ASSERT_EQ(msgs.size(), 1u) << peer.log();
    EXPECT_EQ(msgs[0].mail_from, kFrom);
    EXPECT_EQ(msgs[0].rcpt_to, std::vector<std::string> {kTo});
    expect_mail(msgs[0].data, ExpectedMail {});

    const auto conns = peer.connections();
    ASSERT_EQ(conns.size(), 1u);
    const PeerConnection &c = conns[0];
    // Both events are compared with the expected truth value, so a plain connection that turned to
    // TLS fails just as a missing handshake does.
    EXPECT_EQ(c.has_event("starttls"), tc.tls == SmtpTls::kStartTls);
    EXPECT_EQ(c.has_event("tls"), tc.tls == SmtpTls::kImplicit);
    // Index of the next line to check. After the log-in part it is the position of MAIL FROM:
    // STARTTLS followed by a one-line AUTH PLAIN makes EHLO, STARTTLS, EHLO, AUTH, so i is 4.
    size_t i = 0;
    ASSERT_FALSE(c.lines.empty());
    EXPECT_EQ(c.lines[i++], ehlo_line());
    if (tc.tls == SmtpTls::kStartTls) {
        ASSERT_GT(c.lines.size(), 2u) << c.raw;
        EXPECT_EQ(c.lines[i++], "STARTTLS");
        // After the TLS handshake an SMTP client has to greet again, because what the server
        // announced before it no longer counts. This second EHLO was sent encrypted.
        EXPECT_EQ(c.lines[i++], ehlo_line());
    }
    if (tc.with_auth) {
        const std::string mech = tc.mechanisms;
        // The server's own verdict on the credentials. The command lines alone show what was sent,
        // not that it was accepted.
        EXPECT_TRUE(c.has_event("auth " + mech + " mailer ok")) << c.raw;
        ASSERT_GT(c.lines.size(), i) << c.raw;
        // PLAIN packs user and password into one token with zero bytes as separators. The length
        // has to be given, since a string built from the literal alone would end at its first zero
        // byte: 1 + 6 + 1 + 8 = 16.
        if (mech == "PLAIN") {
            // The initial response carries "\0user\0password".
            const std::string token = base64(std::string("\0mailer\0pa55word", 16));
            // A client may send the token on the AUTH line or wait for the server's prompt and
            // send it as a line of its own. Both are valid, and i moves on by one line or by two.
            if (c.lines[i] == "AUTH PLAIN " + token) {
                ++i;
            } else {
                EXPECT_EQ(c.lines[i++], "AUTH PLAIN");
                EXPECT_EQ(c.lines[i++], token);
            }
        } else {
            // LOGIN asks for the user and the password separately. Only the user name may already
            // stand on the AUTH line.
            if (c.lines[i] == "AUTH LOGIN " + base64("mailer")) {
                ++i;
            } else {
                EXPECT_EQ(c.lines[i++], "AUTH LOGIN");
                EXPECT_EQ(c.lines[i++], base64("mailer"));
            }
            // The password follows as its own line in both forms.
            EXPECT_EQ(c.lines[i++], base64("pa55word"));
        }
    } else {
        // Without a login no AUTH may appear anywhere in the dialogue, so the whole raw text is
        // searched rather than one line.
        EXPECT_EQ(c.raw.find("AUTH"), std::string::npos) << c.raw;
    }
    expect_transaction(c, i, kFrom, {kTo});
}

// Plain SMTP is expected for a missing, a "none" and an empty encryption alike. The last argument
// generates the test names, which gtest requires to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Transports, SmtpTransport,
    ::testing::Values(TransportCase {"PlainWithoutEncryption", SmtpTls::kNone, nullptr, false, ""},
                      TransportCase {"PlainWithEncryptionNone", SmtpTls::kNone, "none", false, ""},
                      TransportCase {"PlainWithEmptyEncryption", SmtpTls::kNone, "", false, ""},
                      TransportCase {"StartTlsRequired", SmtpTls::kStartTls, "tls", false, ""},
                      TransportCase {"ImplicitTls", SmtpTls::kImplicit, "ssl", false, ""},
                      TransportCase {"PlainAuthPlain", SmtpTls::kNone, nullptr, true, "PLAIN"},
                      TransportCase {"PlainAuthLogin", SmtpTls::kNone, nullptr, true, "LOGIN"},
                      TransportCase {"StartTlsAuthPlain", SmtpTls::kStartTls, "tls", true, "PLAIN"},
                      TransportCase {"ImplicitTlsAuthLogin", SmtpTls::kImplicit, "ssl", true, "LOGIN"},
                      // The mail server URL brackets an IPv6 address.
                      TransportCase {"PlainOverIpv6", SmtpTls::kNone, nullptr, false, "", kTestAddr6},
                      TransportCase {"StartTlsOverIpv6", SmtpTls::kStartTls, "tls", true, "PLAIN",
                                     kTestAddr6}),
    case_name<TransportCase>);

// ---- the message ------------------------------------------------------------------

struct BodyCase {
    const char *name;
    std::string message_template;
    // The text after the event data is filled in, written out by the case; equal to the template
    // where that has no placeholder.
    std::string expanded;
};
void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.name; }

class SmtpMessageBody : public ::testing::TestWithParam<BodyCase> {};

// The subject and the addresses stay at their defaults, so a difference found by expect_mail comes
// from the message alone.
TEST_P(SmtpMessageBody, ArrivesAsHeaderBlockAndWrappedBase64) {
    REQUIRE_TEST_NETNS();
    const BodyCase &bc = GetParam();
    SmtpPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.log();
    Notifier n("smtp", mail_params(peer, {{"message", bc.message_template}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = deliver(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto msgs = peer.messages();
    ASSERT_EQ(msgs.size(), 1u) << peer.log();
    ExpectedMail e;
    e.message = bc.expanded;
    expect_mail(msgs[0].data, e);
}

// Builds the long messages. Zero repetitions give an empty string.
std::string repeat(const std::string &s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// Base64 has no dot in its alphabet, so the line with a lone dot, which would end the data in
// plain text, travels as ordinary characters. In the largest case the text shrinks on expansion,
// from 26000 + 81600 = 107600 bytes to 24000 + 81600 = 105600, so a length taken from the template
// would be wrong.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SmtpMessageBody,
    ::testing::Values(
        BodyCase {"ThreeBytes", "ABC", "ABC"}, BodyCase {"Empty", "", ""},
        // 57 bytes fill exactly one base64 line, 58 begin a second one.
        BodyCase {"OneFullLine", std::string(57, 'a'), std::string(57, 'a')},
        BodyCase {"OneByteMoreThanALine", std::string(58, 'a'), std::string(58, 'a')},
        BodyCase {"TemplatesWithEventData", kMessageTemplate, kExpandedMessage},
        BodyCase {"LineBreaksAndDots", "first\r\n.\r\nsecond {event_id}\n", "first\r\n.\r\nsecond 17\n"},
        BodyCase {"HundredKilobytes", repeat("{event_name} ", 2000) + repeat("0123456789abcdef\n", 4800),
                  repeat("Door opened ", 2000) + repeat("0123456789abcdef\n", 4800)}),
    case_name<BodyCase>);

TEST(SmtpMessage, MissingSubjectGivesAnEmptySubjectHeader) {
    REQUIRE_TEST_NETNS();
    SmtpPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.log();
    Params p = mail_params(peer);
    // mail_params() puts in a subject, so it has to be taken out again to get a notifier that was
    // given none.
    p.erase("subject");
    Notifier n("smtp", p);
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = deliver(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto msgs = peer.messages();
    ASSERT_EQ(msgs.size(), 1u);
    ExpectedMail e;
    // The header line is still expected, as "Subject: " with nothing after it; an encoded word
    // with empty content would fail.
    e.subject_header = "";
    expect_mail(msgs[0].data, e);
}

TEST(SmtpMessage, EverySendDeliversItsWholeMessage) {
    REQUIRE_TEST_NETNS();
    SmtpPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.log();
    // 20000 bytes, so each mail is long enough to show a send that starts in the middle of the
    // text or stops early.
    const std::string filler = repeat("0123456789", 2000);
    // One notifier serves the three sends. A read position or buffer left over from one mail would
    // show in the next.
    Notifier n("smtp", mail_params(peer, {{"message", "Event {event_id}\n" + filler}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        Params events = kEvents;
        // Gives each mail its own number, so a repeated or stale message can be told from the
        // right one.
        events["TESSEL_EVENTID"] = std::to_string(i);
        auto r = deliver(n, events);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    const auto msgs = peer.messages();
    // Read once after the sends: three messages in total, so a mail delivered twice is caught too.
    ASSERT_EQ(msgs.size(), 3u);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        ExpectedMail e;
        e.message = "Event " + std::to_string(i) + "\n" + filler;
        // Messages are matched to sends by position. That holds because deliver() waits for one
        // send to end before the next begins.
        expect_mail(msgs[static_cast<size_t>(i - 1)].data, e);
    }
}

// ---- certificates -------------------------------------------------------------------

struct CertCase {
    const char *name;
    SmtpTls tls;
    bool known_ca;         // the server's certificate comes from the trusted CA
    bool right_address;    // and names the server's address
    // Null and "" both leave validation on, as the cases with an unknown CA show; "0" and "off"
    // turn it off.
    const char *validate;  // "validate_server_cert"; nullptr: not given
    bool delivered;
};
void PrintTo(const CertCase &c, std::ostream *os) { *os << c.name; }

class SmtpCertificate : public ::testing::TestWithParam<CertCase> {};

TEST_P(SmtpCertificate, IsCheckedUnlessValidationIsOff) {
    REQUIRE_TEST_NETNS();
    const CertCase &cc = GetParam();
    TestCa trusted;
    TestCa unknown;
    // Both CAs exist in each case, but only the directory of the trusted one is handed to the
    // plug-in below. A certificate from the other one therefore has no known issuer.
    TestCa &issuer = cc.known_ca ? trusted : unknown;
    // The wrong certificate names a host and no address at all, while the notifier connects by
    // address, so the name check has nothing to match.
    const ServerCert cert = cc.right_address ? issuer.issue("mail.test", {}, {kTestAddr4})
                                             : issuer.issue("other.test", {"other.test"}, {});
    CaPathScope ca_scope(trusted.ca_dir());
    SmtpPeerOptions opts;
    opts.tls = cc.tls;
    opts.cert = &cert;
    opts.require_starttls = cc.tls == SmtpTls::kStartTls;
    SmtpPeer peer(opts);
    ASSERT_TRUE(peer.ok()) << peer.log();
    // The encryption parameter follows from the peer's mode, so a failure here cannot come from a
    // mismatch between the two.
    Params extra {{"encryption", cc.tls == SmtpTls::kImplicit ? "ssl" : "tls"}};
    if (cc.validate != nullptr)
        extra["validate_server_cert"] = cc.validate;
    Notifier n("smtp", mail_params(peer, extra));
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = deliver(n);
    ASSERT_TRUE(r);
    // The rest of the test describes a refused certificate, so a delivering case ends inside this
    // branch.
    if (cc.delivered) {
        EXPECT_FALSE(r->has_error) << r->message;
        EXPECT_EQ(peer.messages().size(), 1u);
        return;
    }
    // libcurl 7.88's text for a refused certificate.
    EXPECT_TRUE(ended_with_error(*r, "SSL peer certificate or SSH remote key was not OK (60)"));
    EXPECT_TRUE(peer.messages().empty());
    // Nothing after the handshake: no command went to an untrusted server.
    for (const auto &c : peer.connections()) {
        // STARTTLS begins in the clear, so the greeting and the upgrade request are expected
        // before the certificate is seen. With implicit TLS the handshake comes first and no line
        // may arrive. MAIL FROM or AUTH in the list would mean that the client went on regardless.
        const std::vector<std::string> before_tls = cc.tls == SmtpTls::kStartTls
                                                        ? std::vector<std::string> {ehlo_line(), "STARTTLS"}
                                                        : std::vector<std::string> {};
        EXPECT_EQ(c.lines, before_tls) << c.raw;
    }
}

// Each of the two faults, unknown issuer and wrong address, appears with validation on and again
// with validation off, so the off switch is shown to cover both.
INSTANTIATE_TEST_SUITE_P(
    Validation, SmtpCertificate,
    ::testing::Values(CertCase {"TrustedStartTls", SmtpTls::kStartTls, true, true, nullptr, true},
                      CertCase {"TrustedImplicitTls", SmtpTls::kImplicit, true, true, "1", true},
                      CertCase {"UnknownCaStartTls", SmtpTls::kStartTls, false, true, nullptr, false},
                      CertCase {"UnknownCaImplicitTls", SmtpTls::kImplicit, false, true, "", false},
                      CertCase {"WrongAddressStartTls", SmtpTls::kStartTls, true, false, "1", false},
                      CertCase {"UnknownCaValidationOff", SmtpTls::kStartTls, false, true, "0", true},
                      CertCase {"WrongAddressValidationOff", SmtpTls::kImplicit, true, false, "off", true}),
    case_name<CertCase>);

// ---- the envelope -------------------------------------------------------------------

struct EnvelopeCase {
    const char *name;
    const char *email_from;
    const char *email_to;
    // A bare address without name or brackets, as SMTP takes it. The header fields below may keep
    // the display name.
    const char *mail_from;           // the envelope sender
    // In the order of email_to: the comparison with the server's record and the check of the RCPT
    // TO lines both go by position.
    std::vector<std::string> rcpts;  // the envelope recipients
    const char *from_header;         // after "From: "
    const char *to_header;           // after "To: "
};
void PrintTo(const EnvelopeCase &c, std::ostream *os) { *os << c.name; }

class SmtpEnvelope : public ::testing::TestWithParam<EnvelopeCase> {};

// One input is checked in three places: the envelope the server recorded, the To and From headers,
// and the command lines.
TEST_P(SmtpEnvelope, TakesSenderAndRecipientsFromTheAddresses) {
    REQUIRE_TEST_NETNS();
    const EnvelopeCase &ec = GetParam();
    SmtpPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.log();
    Notifier n("smtp", mail_params(peer, {{"email_from", ec.email_from}, {"email_to", ec.email_to}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = deliver(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto msgs = peer.messages();
    ASSERT_EQ(msgs.size(), 1u) << peer.log();
    EXPECT_EQ(msgs[0].mail_from, ec.mail_from);
    EXPECT_EQ(msgs[0].rcpt_to, ec.rcpts);
    // The headers show the parsed mailboxes.
    ExpectedMail e;
    e.from = ec.from_header;
    e.to = ec.to_header;
    expect_mail(msgs[0].data, e);
    const auto conns = peer.connections();
    ASSERT_EQ(conns.size(), 1u);
    // Index 1, because a plain connection without log-in has only the EHLO line before MAIL FROM.
    expect_transaction(conns[0], 1, ec.mail_from, ec.rcpts);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SmtpEnvelope,
    ::testing::Values(EnvelopeCase {"PlainAddresses",
                                    "cam@example.com",
                                    "ops@example.com",
                                    "cam@example.com",
                                    {"ops@example.com"},
                                    "cam@example.com",
                                    "ops@example.com"},
                      EnvelopeCase {"DisplayNames",
                                    "Camera <cam@example.com>",
                                    "Ops <ops@example.com>, b@example.com",
                                    "cam@example.com",
                                    {"ops@example.com", "b@example.com"},
                                    "Camera <cam@example.com>",
                                    "Ops <ops@example.com>, b@example.com"},
                      EnvelopeCase {"SeparatorRuns",
                                    "cam@example.com",
                                    " a@example.com; b@example.com,,c@example.com ",
                                    "cam@example.com",
                                    {"a@example.com", "b@example.com", "c@example.com"},
                                    "cam@example.com",
                                    "a@example.com, b@example.com, c@example.com"},
                      EnvelopeCase {"BracketedSender",
                                    "<cam@example.com>",
                                    "ops@example.com",
                                    "cam@example.com",
                                    {"ops@example.com"},
                                    "cam@example.com",
                                    "ops@example.com"},
                      EnvelopeCase {"QuotedNamesAndComments",
                                    "\"Cam <1>\" <cam@example.com> (north)",
                                    "\"ops@example.com\" <ops@example.com>, Desk: b@example.com (night);",
                                    "cam@example.com",
                                    {"ops@example.com", "b@example.com"},
                                    "\"Cam <1>\" <cam@example.com>",
                                    "\"ops@example.com\" <ops@example.com>, b@example.com"}),
    case_name<EnvelopeCase>);

// ---- line breaks in the addresses and the subject -----------------------------------------

struct InjectionCase {
    const char *name;
    const char *email_from;
    const char *email_to;
    const char *subject;
    const char *from_header;
    const char *to_header;
    // Plain text, encoded by the test. It is the part before the line break, since the rest must
    // not be sent even in encoded form.
    const char *subject_text;  // the expanded subject whose first line is sent
};
void PrintTo(const InjectionCase &c, std::ostream *os) { *os << c.name; }

class SmtpLineBreaks : public ::testing::TestWithParam<InjectionCase> {};

// Text after a line break must vanish, not just be made harmless: the mail has to look exactly
// like one whose parameters ended at the break.
TEST_P(SmtpLineBreaks, NeverAddCommandsOrHeaders) {
    REQUIRE_TEST_NETNS();
    const InjectionCase &ic = GetParam();
    SmtpPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.log();
    Notifier n("smtp", mail_params(peer, {{"email_from", ic.email_from},
                                          {"email_to", ic.email_to},
                                          {"subject", ic.subject}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = deliver(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto msgs = peer.messages();
    ASSERT_EQ(msgs.size(), 1u) << peer.log();
    // The same sender and recipient in each case, whatever the parameters try to add, so they are
    // written here and not in the table.
    EXPECT_EQ(msgs[0].mail_from, "a@example.com");
    EXPECT_EQ(msgs[0].rcpt_to, std::vector<std::string> {"b@example.com"});
    ExpectedMail e;
    e.from = ic.from_header;
    e.to = ic.to_header;
    // An encoded word that still held the added line would be different base64 and fail the
    // comparison.
    e.subject_header = subject_word(ic.subject_text);
    expect_mail(msgs[0].data, e);
    const auto conns = peer.connections();
    ASSERT_EQ(conns.size(), 1u);
    // These searches cover the dialogue. A header smuggled into the message would instead break
    // the count of eight in expect_mail.
    EXPECT_EQ(conns[0].raw.find("evil"), std::string::npos) << conns[0].raw;
    EXPECT_EQ(conns[0].raw.find("RSET"), std::string::npos) << conns[0].raw;
    expect_transaction(conns[0], 1, "a@example.com", {"b@example.com"});
}

INSTANTIATE_TEST_SUITE_P(
    Injections, SmtpLineBreaks,
    ::testing::Values(
        InjectionCase {"CommandsInTheSender", "a@example.com\r\nRSET\r\nMAIL FROM:<evil@example.com>",
                       "b@example.com", "Hello", "a@example.com", "b@example.com", "Hello"},
        InjectionCase {"BareLineFeedInTheSender", "a@example.com\nRSET\nMAIL FROM:<evil@example.com>",
                       "b@example.com", "Hello", "a@example.com", "b@example.com", "Hello"},
        InjectionCase {"CommandsInTheRecipients", "a@example.com",
                       "b@example.com\r\nRCPT TO:<evil@example.com>\r\nDATA", "Hello", "a@example.com",
                       "b@example.com", "Hello"},
        InjectionCase {"HeaderInTheRecipients", "a@example.com", "b@example.com\r\nBcc: evil@example.com",
                       "Hello", "a@example.com", "b@example.com", "Hello"},
        InjectionCase {"HeaderInTheSubject", "a@example.com", "b@example.com",
                       "Hello\r\nBcc: evil@example.com", "a@example.com", "b@example.com", "Hello"},
        InjectionCase {"SenderNameWithCommands", "A <a@example.com>\r\nRSET", "b@example.com", "Hello",
                       "A <a@example.com>", "b@example.com", "Hello"}),
    case_name<InjectionCase>);

// ---- refusals and faults ---------------------------------------------------------------

struct RefusalCase {
    const char *name;
    // Without the certificate, which exists only while a test runs; the test adds it to its own
    // copy.
    SmtpPeerOptions opts;
    Params extra;                       // notifier parameters on top of the defaults
    // Decides where the text must appear: true for an error report to the host, false for a
    // warning in the log with no error reported.
    bool reported;                      // an error record reaches the host
    std::string text;                   // its message, or the failure text of the log line
    // True for mails refused after their data: the peer has the whole message by then, although
    // the sender is told that it failed.
    bool message_arrives;               // the peer recorded a complete message
    // Compared as a whole, so a QUIT that is missing or one too many fails as well. Empty when the
    // greeting is refused, since the client then sends nothing.
    std::vector<std::string> dialogue;  // every line the server received ("EHLO": ours)
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

// Default options with one change, as an expression that fits inside a table row. The argument is
// a plain function pointer, so the lambdas passed here cannot capture anything.
SmtpPeerOptions with(void (*edit)(SmtpPeerOptions &)) {
    SmtpPeerOptions o;
    edit(o);
    return o;
}

class SmtpRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each case checks one refusal from four sides: the report to the host, the log, the messages the
// peer kept and the exact command lines.
TEST_P(SmtpRefusal, GivesTheOutcomeOfItsReply) {
    REQUIRE_TEST_NETNS();
    const RefusalCase &rc = GetParam();
    TestCa ca;
    const ServerCert cert = ca.issue("mail.test", {}, {kTestAddr4});
    // The parameter is const and shared, so the certificate pointer goes into a copy.
    SmtpPeerOptions opts = rc.opts;
    opts.cert = &cert;
    SmtpPeer peer(opts);
    ASSERT_TRUE(peer.ok()) << peer.log();
    LogCapture logs;
    Notifier n("smtp", mail_params(peer, rc.extra));
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = deliver(n);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, PLUGIN_STATE_FINISHED);
    // The log line carries the same text behind a fixed prefix, so one text field in the table
    // serves both outcomes.
    const std::string logged = "Server returned error, aborting action: " + rc.text;
    // The two outcomes exclude each other: a reported failure must not also be logged as a server
    // error, and a logged one must leave the report without an error.
    if (rc.reported) {
        EXPECT_TRUE(ended_with_error(*r, rc.text));
        EXPECT_FALSE(logs.contains("Server returned error"));
    } else {
        EXPECT_FALSE(r->has_error) << r->message;
        // Exactly one warning, so a refusal that is logged twice fails.
        EXPECT_EQ(logs.count_exact(kLevelWarning, logged), 1u);
    }
    EXPECT_EQ(peer.messages().size(), rc.message_arrives ? 1u : 0u);
    const auto conns = peer.connections();
    ASSERT_EQ(conns.size(), 1u);
    std::vector<std::string> dialogue = rc.dialogue;
    // Only an element that is exactly "EHLO" is replaced by the full greeting with its host name.
    // The other lines have to be complete in the table.
    for (auto &line : dialogue)
        if (line == "EHLO")
            line = ehlo_line();
    EXPECT_EQ(conns[0].lines, dialogue) << conns[0].raw;
}

// The texts are libcurl 7.88's (for refused data, the loaded libcurl's),
// followed by the server's reply that ended the transaction: a refused RCPT
// TO and a refusing greeting write the reply code into the error buffer
// ("RCPT failed: 550", "Got unexpected smtp-server response: 554"), so the
// 5xx rule only logs them; a refusal after the end of the data or of AUTH
// comes back without the code. A recipient refused with 4xx ends the mail
// before any DATA, as the plug-in's own refusal that names the recipient,
// and the session with QUIT. After a refused AUTH libcurl closes without
// QUIT (the refusal ends its connect phase, which it leaves by dropping the
// connection), in every version.
const std::vector<std::string> kUpToRcpt {"EHLO", "MAIL FROM:<cam@example.com>", "RCPT TO:<ops@example.com>"};

// Takes the first list by value and extends the copy, so kUpToRcpt stays unchanged for the other
// cases.
std::vector<std::string> plus(std::vector<std::string> lines, const std::vector<std::string> &more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// For a refused recipient the code decides: 550 is only logged, 451 is reported. Data refused with
// either code is reported. The token of the refused log-in again needs its length, 1 + 6 + 1 + 5 =
// 13. When the server closes during the data there is no QUIT, because no connection is left to
// send it on.
INSTANTIATE_TEST_SUITE_P(
    Replies, SmtpRefusal,
    ::testing::Values(
        RefusalCase {"RecipientRefusedPermanently",
                     with([](SmtpPeerOptions &o) { o.rcpt_reply = "550 5.1.1 no such user"; }),
                     {},
                     false,
                     "Failed sending data to the peer (55), server reply: 550 5.1.1 no such user",
                     false,
                     plus(kUpToRcpt, {"QUIT"})},
        RefusalCase {"RecipientRefusedTemporarily",
                     with([](SmtpPeerOptions &o) { o.rcpt_reply = "451 4.3.0 try again later"; }),
                     {},
                     true,
                     "Recipient refused: ops@example.com: 451 4.3.0 try again later",
                     false,
                     plus(kUpToRcpt, {"QUIT"})},
        RefusalCase {"DataRefusedPermanently",
                     with([](SmtpPeerOptions &o) { o.data_reply = "550 5.7.1 message refused"; }),
                     {},
                     true,
                     data_refused_text("550 5.7.1 message refused"),
                     true,
                     plus(kUpToRcpt, {"DATA", "QUIT"})},
        RefusalCase {"DataRefusedTemporarily",
                     with([](SmtpPeerOptions &o) { o.data_reply = "451 4.3.0 try again later"; }),
                     {},
                     true,
                     data_refused_text("451 4.3.0 try again later"),
                     true,
                     plus(kUpToRcpt, {"DATA", "QUIT"})},
        RefusalCase {"AuthRefused",
                     with([](SmtpPeerOptions &o) {
                         // The user exists but the password differs from the "wrong" that the
                         // notifier sends, which brings the 535.
                         o.auth = "mailer:right";
                         // One mechanism only, so there is no second one to try after the refusal
                         // and the dialogue is fixed.
                         o.auth_mechanisms = "PLAIN";
                     }),
                     {{"login", "mailer"}, {"password", "wrong"}},
                     true,
                     "Login denied (67), server reply: 535 5.7.8 Authentication credentials invalid",
                     false,
                     {"EHLO", "AUTH PLAIN", base64(std::string("\0mailer\0wrong", 13))}},
        RefusalCase {"GreetingRefusedTemporarily",
                     with([](SmtpPeerOptions &o) { o.greeting_reply = "421 4.3.2 not now"; }),
                     {},
                     true,
                     "Weird server reply (8), server reply: 421 4.3.2 not now",
                     false,
                     {}},
        RefusalCase {"GreetingRefusedPermanently",
                     with([](SmtpPeerOptions &o) { o.greeting_reply = "554 5.3.2 no service"; }),
                     {},
                     false,
                     "Weird server reply (8), server reply: 554 5.3.2 no service",
                     false,
                     {}},
        RefusalCase {"ClosedDuringTheData",
                     with([](SmtpPeerOptions &o) { o.close_in_data = 100; }),
                     {},
                     true,
                     "Failure when receiving data from the peer (56)",
                     false,
                     plus(kUpToRcpt, {"DATA"})},
        // No mail goes out in the clear when STARTTLS is required.
        RefusalCase {"StartTlsNotOffered",
                     {},
                     {{"encryption", "tls"}},
                     true,
                     "Requested SSL level failed (64)",
                     false,
                     {"EHLO"}},
        // The server's 530 ("MAIL failed: 530") is a permanent refusal.
        RefusalCase {
            "ServerRequiresStartTls",
            with([](SmtpPeerOptions &o) {
                // The notifier of this case gets no encryption parameter, so it goes on in the
                // clear and is refused at MAIL FROM, before it names a recipient.
                o.tls = SmtpTls::kStartTls;
                o.require_starttls = true;
            }),
            {},
            false,
            "Failed sending data to the peer (55), server reply: 530 Must issue a STARTTLS command first",
            false,
            {"EHLO", "MAIL FROM:<cam@example.com>", "QUIT"}}),
    case_name<RefusalCase>);

// libcurl 7.69 lets a mail skip the recipients a server refuses; with the
// older form a refused recipient ends the mail for all, and a mail to
// several recipients fails naming the refused one.

// A recipient deferred after another was accepted ends the mail before its
// data, with QUIT: the plug-in has libcurl take the 4xx reply as final for
// that mail only. The notifier's next mail goes to the recipients the server
// accepts and skips one refused for good, as before the deferral.
TEST(SmtpDeferral, EndsTheSessionWithQuitAndOnlyThatMail) {
    REQUIRE_TEST_NETNS();
    FaultPeer peer(FaultPeer::Protocol::kSmtp,
                   R"({"rcpt_replies": {"grey@example.com": "451 4.7.1 Greylisted, try again later"}})");
    ASSERT_TRUE(peer.ok()) << peer.log();
    // Written out because mail_params() takes an SmtpPeer. The message has no placeholders, so the
    // sends need no event data.
    Notifier n("smtp", {{"host", peer.addr()},
                        {"port", peer.port_text()},
                        {"email_from", kFrom},
                        {"email_to", "ops@example.com, grey@example.com"},
                        {"message", "Door opened"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_TRUE(
        ended_with_error(*r, "Recipient refused: grey@example.com: 451 4.7.1 Greylisted, try again later"));
    // The report can come before the peer has seen the end of the session, so the lines are read
    // only after the close has been recorded.
    ASSERT_TRUE(peer.wait_event("closed")) << peer.log();
    // Both recipients are offered, but DATA does not follow: the accepted one gets no mail either.
    const std::vector<std::string> deferred {ehlo_line(), "MAIL FROM:<" + std::string(kFrom) + ">",
                                             "RCPT TO:<ops@example.com>", "RCPT TO:<grey@example.com>",
                                             "QUIT"};
    EXPECT_EQ(peer.connections().at(0).lines, deferred) << peer.connections().at(0).raw;

    // The same peer and the same notifier go on with a permanent refusal. If the final treatment
    // of a 4xx reply stayed switched on, this second mail would show it.
    peer.set_script(R"({"rcpt_replies": {"grey@example.com": "550 5.1.1 no such user"}})");
    // Begins after the first send, so the count below covers the second one only.
    LogCapture logs;
    r = send_and_wait(n);
    ASSERT_TRUE(r);
    const auto messages = peer.messages();
    const std::string refused = "Recipient refused: grey@example.com: 550 5.1.1 no such user";
    // The refused address is logged whether or not the mail goes out to the other recipient.
    EXPECT_EQ(logs.count(refused), 1u);
    // The outcome depends on whether the plug-in uses libcurl's option to go on after a refused
    // recipient. With it, the mail reaches the accepted one; without it, the mail fails and names
    // the refused address.
    if (plugin_uses_option(kMailRcptAllowFailsOption)) {
        EXPECT_FALSE(r->has_error) << r->message;
        // One message in total, which also confirms that the deferred first mail left none behind.
        ASSERT_EQ(messages.size(), 1u) << peer.log();
        EXPECT_EQ(messages[0].rcpt_to, std::vector<std::string> {"ops@example.com"});
    } else {
        EXPECT_TRUE(ended_with_error(*r, refused));
        EXPECT_TRUE(messages.empty());
    }
}

// ---- servers that cannot be reached ------------------------------------------------------

TEST(SmtpUnreachable, ReportsTheFailureWhateverTheAddressLooksLike) {
    REQUIRE_TEST_NETNS();
    struct Target {
        std::string host;
        std::string port;
    };
    // Nothing listens on the reserved ports. 2001:db8::525 has no route in the
    // test namespace, so the connect fails at once without a packet; its text
    // ("... to 2001:db8::525 port 25 ...") holds ":525", which must not pass
    // for a reply of a mail server.
    const ReservedPort refused4(kTestAddr4), refused6(kTestAddr6);
    const std::vector<Target> targets {
        {kTestAddr4, refused4.text()},
        {kTestAddr6, refused6.text()},
        {"2001:db8::525", "25"},
    };
    // A new notifier and a new log capture for each target, so a line logged for one cannot count
    // for another.
    for (const auto &t : targets) {
        SCOPED_TRACE(t.host + " port " + t.port);
        LogCapture logs;
        Notifier n(
            "smtp",
            {{"host", t.host}, {"port", t.port}, {"email_from", kFrom}, {"email_to", kTo}, {"message", "x"}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = deliver(n);
        ASSERT_TRUE(r);
        // The same text for the three targets: a refused port and a missing route look alike to
        // the host.
        EXPECT_TRUE(ended_with_error(*r, "Couldn't connect to server (7)"));
        // Were ":525" read as a permanent reply, the failure would be logged under this text and
        // not reported.
        EXPECT_FALSE(logs.contains("Server returned error"));
    }
}

// ---- no recipients -------------------------------------------------------------------------

TEST(SmtpRecipients, NoneLeftMeansNoTransfer) {
    REQUIRE_TEST_NETNS();
    SmtpPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.log();
    // Text without an address, an empty value, separators only, and no parameter at all. The
    // optional is what keeps the empty value apart from the missing one.
    for (const std::optional<std::string> &to : std::vector<std::optional<std::string>> {
             std::string("Ops Team"), std::string(""), std::string(" ,; "), std::nullopt}) {
        SCOPED_TRACE(to ? "\"" + *to + "\"" : std::string("no email_to"));
        Params p = mail_params(peer);
        if (to) {
            p["email_to"] = *to;
        } else {
            // Removes the default recipient that mail_params() has put in.
            p.erase("email_to");
        }
        Notifier n("smtp", p);
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = deliver(n);
        ASSERT_TRUE(r);
        EXPECT_TRUE(ended_with_error(*r, "No recipients"));
    }
    // One peer serves the four sends, and it must not have seen even a connection: the check for
    // recipients comes before any contact with the server.
    EXPECT_TRUE(peer.connections().empty());
    EXPECT_TRUE(peer.messages().empty());
}

// ---- stop during the upload ----------------------------------------------------------------

TEST(SmtpStop, DestroyDuringTheUploadNeverCompletesTheMail) {
    REQUIRE_TEST_NETNS();
    SmtpPeerOptions opts;
    opts.slow_data = 2 * 1024 * 1024;
    SmtpPeer peer(opts);
    ASSERT_TRUE(peer.ok()) << peer.log();
    // Far more than the socket buffers hold: the upload is still running
    // when the destroy comes.
    const std::string message(12 * 1024 * 1024, 'm');
    // As base64 the message grows to 16777216 characters, plus the line ends.
    Notifier n("smtp", mail_params(peer, {{"message", message}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    // Only starts the send. deliver() would wait for the outcome, and the destroy has to come
    // before there is one.
    n.start(kEvents);
    // Without this wait the destroy could fall into the connect or the commands before DATA, and
    // the test would not cover a running upload.
    ASSERT_TRUE(peer.wait_event("data-start")) << peer.log();
    const auto before = std::chrono::steady_clock::now();
    // The call is timed as a whole, so it covers the stop of the transfer and whatever else the
    // destroy waits for.
    n.destroy();
    const auto took = std::chrono::steady_clock::now() - before;
    // The stop wakes the driver at once rather than after its poll.
    EXPECT_LT(took, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const auto states = n.states();
    // The interrupted send still gets its own final state before the one of the destroy. A host
    // that waits for each send to finish is not left hanging.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], PLUGIN_STATE_FINISHED);
    EXPECT_EQ(states[1], PLUGIN_STATE_DESTROYED);
    // The first report belongs to the FINISHED state above and carries the reason.
    const auto reports = n.reports();
    EXPECT_TRUE(ended_with_error(reports[0], "Transfer stopped before completion"));
    // The peer reads what was sent before the stop and then sees the
    // connection end without the end of the data.
    ASSERT_TRUE(peer.wait_event("closed-in-data", std::chrono::seconds(30))) << events_of(peer) << peer.log();
    // Checked only after the connection has ended, when no late message can come in any more. The
    // part that was sent must not count as a mail.
    EXPECT_TRUE(peer.messages().empty());
}

}  // namespace
