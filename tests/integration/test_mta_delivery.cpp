// Mails to real mail transfer agents: Postfix with the strict checks of a
// server on the open internet, and Exim. Each suite starts its server once;
// every test sends through the loaded plug-in, waits for the delivery into
// the server's maildir and reads the mail as a strict reader does (Python's
// email package under its strict policy): decoded subject, names, body and
// Date, and no header defect.
//
// These tests run as one process per server (see CMakeLists.txt), so that
// each server starts once; by hand:
//   tests/run-in-netns build/integration_tests --gtest_filter='MtaDelivery/*'
#include <curl/curl.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "http_peers.h"
#include "mail_format.h"
#include "mta_peers.h"
#include "log_capture.h"
#include "curl_options.h"
#include "plugin_host.h"
#include "test_ca.h"

using namespace testsupport;

namespace {

// libcurl 7.69 lets a mail skip the recipients a server refuses; without
// it (an older libcurl, or a build with NOTIFY_CURL_FALLBACKS) a refused
// recipient ends the mail for all, and the send fails naming it.
bool skips_refused_recipients() { return plugin_uses_option(kMailRcptAllowFailsOption); }

constexpr const char *kNoAuth = "The mail server offers no AUTH: the credentials were not used";

const std::string kDomain = kMtaDomain;
std::string at_domain(const std::string &user) { return user + "@" + kDomain; }

const Params kEvents = {{"TESSEL_EVENTNAME", "Door opened"},
                        {"TESSEL_VIDEOSOURCE", "2"},
                        {"TESSEL_USER_STRING",
                         "Hof \xC3\x9C"
                         "berwachung"}};
constexpr const char *kSubjectTemplate = "{event_name} on camera {video_source}";
constexpr const char *kSubject = "Door opened on camera 2";
constexpr const char *kMessageTemplate = "Event {event_name}: {user_string}";
constexpr const char *kMessage =
    "Event Door opened: Hof \xC3\x9C"
    "berwachung";

using Mailboxes = std::vector<std::pair<std::string, std::string>>;

std::string shown(const Mailboxes &list) {
    std::string out;
    for (const auto &m : list)
        out += "[" + m.first + "|" + m.second + "]";
    return out;
}

// The header lines of a raw mail, each with its continuation lines, by
// name (the first of that name).
std::string header_field(const std::string &raw, const std::string &name) {
    const std::string head = raw.substr(0, raw.find("\n\n"));
    std::string field;
    bool in = false;
    for (const auto &line : split(head, "\n")) {
        if (in && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            field += "\n" + line;
            continue;
        }
        if (in)
            break;
        if (g_ascii_strncasecmp(line.c_str(), (name + ":").c_str(), name.size() + 1) == 0) {
            field = line;
            in = true;
        }
    }
    return field;
}

// The servers' traits: the name the suite shows, the ports of a kind, and
// the log lines that end a session the client closed with QUIT or dropped
// (not those of the fixture's readiness probes, which send no command).
struct PostfixTraits {
    using Server = PostfixPeer;
    static int starttls_port(const Server &s) { return s.submission_port(); }
    // "disconnect from unknown[198.18.0.1] ehlo=1 mail=1 rcpt=1/2 quit=1 commands=4/5"
    static bool ends_session(const std::string &line) {
        return line.find("disconnect from ") != std::string::npos &&
               line.find(" commands=0/0") == std::string::npos;
    }
    static constexpr const char *kQuit = " quit=1 ";
    static constexpr const char *kDropped = "lost connection after RCPT";
};
struct EximTraits {
    using Server = EximPeer;
    static int starttls_port(const Server &s) { return s.smtp_port(); }
    // "SMTP connection from (notify.test) [198.18.0.1] closed by QUIT" or
    // "... lost D=0s" (log_selector +smtp_connection), with the EHLO name in
    // parentheses; the session's first line has none.
    static bool ends_session(const std::string &line) {
        return line.find("SMTP connection from (") != std::string::npos;
    }
    static constexpr const char *kQuit = " closed by QUIT";
    static constexpr const char *kDropped = "] lost";
};

template <class Traits>
class MtaDelivery : public ::testing::Test {
protected:
    using Server = typename Traits::Server;

    static void SetUpTestSuite() {
        if (!in_test_netns())
            return;
        ca_ = std::make_unique<TestCa>();
        const ServerCert cert = ca_->issue("mx.notify.test", {"mx.notify.test"}, {kTestAddr4});
        server_ = std::make_unique<Server>(cert);
    }
    static void TearDownTestSuite() {
        server_.reset();
        ca_.reset();
    }

    void SetUp() override {
        REQUIRE_TEST_NETNS();
        ASSERT_TRUE(server_ && server_->ok()) << (server_ ? server_->log() : std::string("no server"));
        server_->clear_mailboxes();
        ca_scope_.emplace(ca_->ca_dir());
    }

    const Server &server() const { return *server_; }

    // The lines of the server's log that end a session, in order (its log
    // is several files one after the other, each in order).
    std::vector<std::string> session_ends() const { return session_ends_of(server_->log()); }
    static std::vector<std::string> session_ends_of(const std::string &log) {
        std::vector<std::string> ends;
        for (const auto &line : split(log, "\n"))
            if (Traits::ends_session(line))
                ends.push_back(line);
        return ends;
    }
    // The session ends so far, once the log has stood still for a moment:
    // the servers write the end of a session a little after it.
    size_t settled_session_ends() const {
        std::string log = server_->log();
        wait_until(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const std::string now = server_->log();
                return std::exchange(log, now) == now;
            },
            std::chrono::seconds(3));
        return session_ends_of(log).size();
    }
    // Those after the first seen of them, once there are count more.
    std::vector<std::string> session_ends_after(size_t seen, size_t count = 1) const {
        std::vector<std::string> ends;
        wait_until([&] { return (ends = session_ends()).size() >= seen + count; }, std::chrono::seconds(10));
        ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(std::min(seen, ends.size())));
        return ends;
    }
    // How often the server's log holds needle.
    size_t log_count(const std::string &needle) const {
        const std::string log = server_->log();
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }

    Params params(const Params &extra = {}) const {
        Params p {{"host", server_->addr()},
                  {"port", std::to_string(server_->smtp_port())},
                  {"email_from", "Camera 2 <" + at_domain("cam") + ">"},
                  {"email_to", at_domain("ops")},
                  {"subject", kSubjectTemplate},
                  {"message", kMessageTemplate}};
        for (const auto &kv : extra) {
            if (kv.second.empty())
                p.erase(kv.first);
            else
                p[kv.first] = kv.second;
        }
        return p;
    }

    // Sends one mail; the send must finish without an error record.
    void send_ok(const Params &p, const Params &events = kEvents) {
        Notifier n("smtp", p);
        ASSERT_TRUE(n.ok()) << n.create_error();
        const auto r = send_and_wait(n, events, std::chrono::seconds(60));
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message << "\n" << server_->log();
    }

    // The one mail delivered to user, read strictly; checks the parts every
    // mail here has: no defect, a 7-bit header block, a Date of now and a
    // Message-ID of the EHLO domain.
    ReadMail delivered_to(const std::string &user, Delivered *raw = nullptr) {
        EXPECT_TRUE(server_->wait_mail(user, 1)) << "nothing for " << user << ":\n" << server_->log();
        const auto box = server_->mailbox(user);
        EXPECT_EQ(box.size(), 1u) << user;
        if (box.empty())
            return ReadMail {};
        if (raw != nullptr)
            *raw = box.front();
        ReadMail m = read_mail(box.front().path);
        EXPECT_TRUE(m.parsed) << m.error << box.front().raw;
        EXPECT_TRUE(m.defects.empty()) << m.defects.front() << "\n" << box.front().raw;
        EXPECT_FALSE(m.header_8bit) << box.front().raw;
        EXPECT_EQ(m.type, "text/plain; utf-8");
        EXPECT_LE(std::llabs(m.date_epoch - static_cast<long long>(std::time(nullptr))), 300) << m.date;
        EXPECT_NE(m.date.find_first_of("+-", 19), std::string::npos) << "a Date with its offset: " << m.date;
        EXPECT_TRUE(is_message_id_line("Message-ID: " + m.message_id, at_domain("cam"))) << m.message_id;
        return m;
    }

    static std::unique_ptr<TestCa> ca_;
    static std::unique_ptr<Server> server_;
    std::optional<CaPathScope> ca_scope_;
    LogCapture logs_;
};

template <class Traits>
std::unique_ptr<TestCa> MtaDelivery<Traits>::ca_;
template <class Traits>
std::unique_ptr<typename Traits::Server> MtaDelivery<Traits>::server_;

struct ServerNames {
    template <class T>
    static std::string GetName(int) {
        return std::is_same<T, PostfixTraits>::value ? "Postfix" : "Exim";
    }
};

using Servers = ::testing::Types<PostfixTraits, EximTraits>;
TYPED_TEST_SUITE(MtaDelivery, Servers, ServerNames);

// Plain SMTP, STARTTLS with AUTH and SMTPS with AUTH, with the certificate
// checked against the test CA.
TYPED_TEST(MtaDelivery, ArrivesOverEveryTransport) {
    const std::string starttls = std::to_string(TypeParam::starttls_port(this->server()));
    const std::string smtps = std::to_string(this->server().smtps_port());
    const std::vector<Params> transports = {
        {},
        {{"port", starttls}, {"encryption", "starttls"}, {"login", kMtaLogin}, {"password", kMtaPassword}},
        {{"port", smtps}, {"encryption", "ssl"}, {"login", kMtaLogin}, {"password", kMtaPassword}},
    };
    for (const auto &transport : transports) {
        SCOPED_TRACE(transport.empty() ? "plain" : transport.at("encryption"));
        this->server().clear_mailboxes();
        this->send_ok(this->params(transport));
        const ReadMail m = this->delivered_to("ops");
        EXPECT_EQ(m.subject, kSubject);
        EXPECT_EQ(shown(m.from), shown({{"Camera 2", at_domain("cam")}}));
        EXPECT_EQ(shown(m.to), shown({{"", at_domain("ops")}}));
        EXPECT_EQ(m.body, kMessage);
    }
    EXPECT_FALSE(this->logs_.contains(kNoAuth)) << "AUTH is offered over TLS";
}

// A wrong password is refused by the server's AUTH and fails the send.
// libcurl then drops the connection without QUIT, in every version: the
// refusal fails its connect phase, which it leaves as a dead connection, and
// no option changes that (the README's libcurl costs). The server's log
// shows it.
TYPED_TEST(MtaDelivery, RefusedAuthFailsTheSend) {
    Notifier n("smtp", this->params({{"port", std::to_string(this->server().smtps_port())},
                                     {"encryption", "ssl"},
                                     {"login", kMtaLogin},
                                     {"password", "wrong"}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    const size_t seen = this->settled_session_ends();
    const auto r = send_and_wait(n, kEvents, std::chrono::seconds(60));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_error);
    EXPECT_EQ(r->code, HOST_ERR_SEND);
    EXPECT_TRUE(this->server().mailbox("ops").empty());
    const auto ends = this->session_ends_after(seen);
    ASSERT_EQ(ends.size(), 1u) << this->server().log();
    EXPECT_EQ(ends[0].find(TypeParam::kQuit), std::string::npos) << ends[0];
}

// Addresses as mail clients write them give the envelope the bare
// addr-specs (a strict server refuses "<\"ops@x\">", "<1>" or a comment), and
// the headers the names.
TYPED_TEST(MtaDelivery, EnvelopeTakesTheAddrSpecsOfWhatMailClientsWrite) {
    struct Case {
        std::string from, to;
        Mailboxes from_shown;
        std::vector<std::string> users;
        Mailboxes to_shown;
    };
    const std::vector<Case> cases = {
        {"\"Cam <1>\" <" + at_domain("cam") + ">",
         "\"" + at_domain("ops") + "\" <" + at_domain("ops") + ">",
         {{"Cam <1>", at_domain("cam")}},
         {"ops"},
         {{at_domain("ops"), at_domain("ops")}}},
        {at_domain("cam") + " (Camera North)",
         "Ops Desk <" + at_domain("desk") + "> (day shift)",
         {{"", at_domain("cam")}},
         {"desk"},
         {{"Ops Desk", at_domain("desk")}}},
        {"<" + at_domain("cam") + ">",
         "Alarm: " + at_domain("ops") + ", Night <" + at_domain("night") + ">;",
         {{"", at_domain("cam")}},
         {"ops", "night"},
         {{"", at_domain("ops")}, {"Night", at_domain("night")}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from + " to " + c.to);
        this->server().clear_mailboxes();
        this->send_ok(this->params({{"email_from", c.from}, {"email_to", c.to}}));
        for (const auto &user : c.users) {
            const ReadMail m = this->delivered_to(user);
            EXPECT_EQ(shown(m.from), shown(c.from_shown));
            EXPECT_EQ(shown(m.to), shown(c.to_shown));
        }
    }
    EXPECT_FALSE(this->logs_.contains("Server returned error")) << this->server().log();
}

// The server hears a fully qualified EHLO name, and every mail has a
// Message-ID of its own.
TYPED_TEST(MtaDelivery, GreetsWithAFullyQualifiedNameAndIdentifiesEachMail) {
    Notifier n("smtp", this->params());
    ASSERT_TRUE(n.ok()) << n.create_error();
    for (int i = 1; i <= 2; ++i) {
        const auto r = send_and_wait(n, kEvents, std::chrono::seconds(60));
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message << "\n" << this->server().log();
    }
    ASSERT_TRUE(this->server().wait_mail("ops", 2)) << this->server().log();
    std::set<std::string> ids;
    for (const auto &mail : this->server().mailbox("ops")) {
        const ReadMail m = read_mail(mail.path);
        EXPECT_TRUE(m.defects.empty()) << mail.raw;
        EXPECT_TRUE(is_message_id_line("Message-ID: " + m.message_id, at_domain("cam"))) << mail.raw;
        ids.insert(m.message_id);
        // The server writes the EHLO name into its trace header: Postfix
        // as "from NAME (...)", Exim as "(helo=NAME)".
        const std::string received = header_field(mail.raw, "Received");
        const std::string ehlo = expected_ehlo_domain(at_domain("cam"));
        EXPECT_TRUE(received.find("from " + ehlo + " ") != std::string::npos ||
                    received.find("(helo=" + ehlo + ")") != std::string::npos)
            << received;
    }
    EXPECT_EQ(ids.size(), 2u);
}

// Names beyond ASCII reach readers as written; the header block stays 7-bit
// (Postfix refuses anything else here with strict_7bit_headers).
TYPED_TEST(MtaDelivery, NamesBeyondAsciiAreEncoded) {
    const std::string from_name =
        "Kamera S\xC3\xBC"
        "d \xE2\x80\x93 Tor 3";
    const std::string to_name = "B\xC3\xBCro \"Nord\", Leitstelle";
    this->send_ok(
        this->params({{"email_from", from_name + " <" + at_domain("cam") + ">"},
                      {"email_to", "\"B\xC3\xBCro \\\"Nord\\\", Leitstelle\" <" + at_domain("ops") + ">"},
                      {"subject", "{user_string}"}}));
    const ReadMail m = this->delivered_to("ops");
    EXPECT_EQ(shown(m.from), shown({{from_name, at_domain("cam")}}));
    EXPECT_EQ(shown(m.to), shown({{to_name, at_domain("ops")}}));
    EXPECT_EQ(m.subject,
              "Hof \xC3\x9C"
              "berwachung");
    EXPECT_EQ(m.body, kMessage);
}

// Every header line of a raw mail, continuation lines on their own.
std::vector<std::string> header_lines(const std::string &raw) {
    return split(raw.substr(0, raw.find("\n\n")), "\n");
}

// Long names beyond ASCII read the same in Python's address parser and in
// mutt (which follows RFC 2047, section 6.2): their encoded words break only
// at the names' blanks, with atoms between them.
TYPED_TEST(MtaDelivery, LongNamesReadTheSameInPythonAndMutt) {
    const std::string from_name =
        "Kamera Au\xC3\x9F"
        "enbereich Parkhaus Nordeingang S\xC3\xBC"
        "d \xE2\x80\x93 Ebene 3";
    const std::string to_name =
        "Leitstelle \xC3\x9C"
        "berwachung Au\xC3\x9F"
        "enbereich Parkhaus S\xC3\xBC"
        "d";
    const std::string latin1_name =
        "Kamera S\xFC"
        "d";  // a byte that is not UTF-8 becomes U+FFFD
    this->send_ok(this->params({{"email_from", from_name + " <" + at_domain("cam") + ">"},
                                {"email_to", to_name + " <" + at_domain("ops") + ">, " + latin1_name + " <" +
                                                 at_domain("desk") + ">"}}));
    Delivered raw;
    const ReadMail m = this->delivered_to("ops", &raw);
    EXPECT_EQ(shown(m.from), shown({{from_name, at_domain("cam")}}));
    const std::string latin1_shown =
        "Kamera S\xEF\xBF\xBD"
        "d";
    EXPECT_EQ(shown(m.to), shown({{to_name, at_domain("ops")}, {latin1_shown, at_domain("desk")}}));
    // The bytes the server got: the atoms as written, the other words
    // encoded, one line each of at most 76 characters.
    EXPECT_EQ(header_field(raw.raw, "From"),
              "From: Kamera =?utf-8?b?QXXDn2VuYmVyZWljaA==?= Parkhaus Nordeingang\n"
              " =?utf-8?b?U8O8ZCDigJM=?= Ebene 3 <" +
                  at_domain("cam") + ">");
    EXPECT_EQ(header_field(raw.raw, "To"),
              "To: Leitstelle =?utf-8?b?w5xiZXJ3YWNodW5nIEF1w59lbmJlcmVpY2g=?= Parkhaus\n"
              " =?utf-8?b?U8O8ZA==?= <" +
                  at_domain("ops") + ">,\n Kamera =?utf-8?b?U++/vWQ=?= <" + at_domain("desk") + ">");
    const MuttView mutt = read_mail_with_mutt(raw.path);
    ASSERT_TRUE(mutt.ran) << mutt.error;
    EXPECT_EQ(mutt.from, from_name + " <" + at_domain("cam") + ">");
    EXPECT_EQ(mutt.to,
              to_name + " <" + at_domain("ops") + ">, " + latin1_shown + " <" + at_domain("desk") + ">");
    EXPECT_EQ(mutt.subject, kSubject);
}

// An event name of 3 KB in Latin-1 makes a subject that is not UTF-8: each
// such byte becomes U+FFFD, and the subject is folded into encoded words
// like any other; no header line is 8-bit or longer than 76.
TYPED_TEST(MtaDelivery, SubjectThatIsNotUtf8IsEncodedAndFolded) {
    std::string name;
    std::string shown_name;
    while (name.size() < 3000) {
        name +=
            "T\xFC"
            "r ge\xF6"
            "ffnet, ";
        shown_name +=
            "T\xEF\xBF\xBD"
            "r ge\xEF\xBF\xBD"
            "ffnet, ";
    }
    name += "Ende";
    shown_name += "Ende";
    Params events = kEvents;
    events["TESSEL_EVENTNAME"] = name;
    this->send_ok(this->params({{"subject", "{event_name}"}}), events);
    Delivered raw;
    const ReadMail m = this->delivered_to("ops", &raw);
    EXPECT_EQ(m.subject, shown_name);
    const std::string subject = header_field(raw.raw, "Subject");
    EXPECT_GT(split(subject, "\n").size(), 50u) << subject;
    for (const auto &line : split(subject, "\n"))
        EXPECT_LE(line.size(), 76u) << line;
    for (const auto &line : header_lines(raw.raw))
        EXPECT_LE(line.size(), 998u) << line.substr(0, 80);
    const MuttView mutt = read_mail_with_mutt(raw.path);
    ASSERT_TRUE(mutt.ran) << mutt.error;
    EXPECT_EQ(mutt.subject, shown_name);
}

// An addr-spec over 254 bytes cannot be a path (RFC 5321, section
// 4.5.3.1.3): it is dropped at creation with a warning, from the envelope and
// from To alike; the other recipients get the mail.
TYPED_TEST(MtaDelivery, AddrSpecOver254BytesIsDropped) {
    const std::string too_long = std::string(255 - 1 - kDomain.size(), 'l') + "@" + kDomain;
    this->send_ok(this->params({{"email_to", at_domain("ops") + ", Long <" + too_long + ">"}}));
    const ReadMail m = this->delivered_to("ops");
    EXPECT_EQ(shown(m.to), shown({{"", at_domain("ops")}}));
    EXPECT_EQ(
        this->logs_.count_exact(kLevelWarning, "Mailbox without an address dropped: Long <" + too_long + ">"),
        1u);
    EXPECT_FALSE(this->logs_.contains("Recipient refused")) << this->server().log();
}

// Recipients separated by semicolons and blanks are all in To, and all get
// the mail.
TYPED_TEST(MtaDelivery, EveryRecipientIsInTo) {
    this->send_ok(
        this->params({{"email_to", at_domain("ops") + "; " + at_domain("desk") + " " + at_domain("night")}}));
    const Mailboxes all = {{"", at_domain("ops")}, {"", at_domain("desk")}, {"", at_domain("night")}};
    for (const char *user : {"ops", "desk", "night"}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(shown(this->delivered_to(user).to), shown(all));
    }
}

// 55 recipients fold into To lines of at most 78 characters.
TYPED_TEST(MtaDelivery, ManyRecipientsFoldIntoShortLines) {
    std::string to;
    Mailboxes all;
    for (int i = 1; i <= 55; ++i) {
        char user[16];
        std::snprintf(user, sizeof user, "list%02d", i);
        to += (i > 1 ? ", " : "") + std::string("Empf\xC3\xA4nger ") + std::to_string(i) + " <" +
              at_domain(user) + ">";
        all.emplace_back("Empf\xC3\xA4nger " + std::to_string(i), at_domain(user));
    }
    this->send_ok(this->params({{"email_to", to}}));
    for (const char *user : {"list01", "list55"}) {
        SCOPED_TRACE(user);
        Delivered raw;
        const ReadMail m = this->delivered_to(user, &raw);
        EXPECT_EQ(shown(m.to), shown(all));
        const std::string field = header_field(raw.raw, "To");
        const auto lines = split(field, "\n");
        EXPECT_GT(lines.size(), 10u) << field;
        for (const auto &line : lines)
            EXPECT_LE(line.size(), 78u) << line;
    }
}

// A notifier without a message still sends its header block: sender,
// recipients, subject and date reach the reader, with an empty text.
TYPED_TEST(MtaDelivery, MailWithoutMessageKeepsItsHeaders) {
    this->send_ok(this->params({{"message", ""}}));
    const ReadMail m = this->delivered_to("ops");
    EXPECT_EQ(m.subject, kSubject);
    EXPECT_EQ(shown(m.from), shown({{"Camera 2", at_domain("cam")}}));
    EXPECT_EQ(shown(m.to), shown({{"", at_domain("ops")}}));
    EXPECT_EQ(m.body, "");
}

// Credentials for a connection without TLS: the plug-in warns at creation,
// and again when these servers, which offer AUTH only over TLS, take the
// mail without them.
TYPED_TEST(MtaDelivery, CredentialsWithoutEncryptionAreWarnedAbout) {
    this->send_ok(this->params({{"login", kMtaLogin}, {"password", kMtaPassword}}));
    EXPECT_EQ(this->logs_.count_exact(kLevelWarning,
                                      "Credentials are configured for a mail connection without encryption"),
              1u);
    EXPECT_EQ(this->logs_.count_exact(kLevelWarning, kNoAuth), 1u);
    this->delivered_to("ops");
}

// A recipient refused for good is named and skipped: the others get the
// mail, and the host hears success. A libcurl that cannot skip it ends the
// mail for all, and the host hears the refusal.
TYPED_TEST(MtaDelivery, RefusedRecipientIsSkipped) {
    Notifier n("smtp", this->params({{"email_to", at_domain("nobody") + ", " + at_domain("ops")}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    const auto r = send_and_wait(n, kEvents, std::chrono::seconds(60));
    ASSERT_TRUE(r);
    const std::string refused = "Recipient refused: " + at_domain("nobody") + ": 550 ";
    if (skips_refused_recipients()) {
        EXPECT_FALSE(r->has_error) << r->message << "\n" << this->server().log();
        const ReadMail m = this->delivered_to("ops");
        EXPECT_EQ(shown(m.to), shown({{"", at_domain("nobody")}, {"", at_domain("ops")}}));
    } else {
        // The mail went to nobody: never reported as sent.
        EXPECT_TRUE(r->has_error);
        EXPECT_EQ(r->code, HOST_ERR_SEND);
        EXPECT_EQ(r->message.compare(0, refused.size(), refused), 0) << r->message;
        EXPECT_FALSE(this->server().wait_mail("ops", 1, std::chrono::milliseconds(500)));
    }
    EXPECT_FALSE(this->logs_.contains("Server returned error"));
    const auto lines = this->logs_.lines();
    size_t named = 0;
    for (const auto &line : lines)
        if (line.level == kLevelWarning && line.message.compare(0, refused.size(), refused) == 0)
            ++named;
    EXPECT_EQ(named, 1u) << this->server().log();
}

// Every recipient refused for good: the server's final word, logged with its
// reply, no error record.
TYPED_TEST(MtaDelivery, AllRecipientsRefusedIsTheServersFinalWord) {
    this->send_ok(this->params({{"email_to", at_domain("nobody")}}));
    EXPECT_EQ(this->logs_.count("Recipient refused: " + at_domain("nobody") + ": 550 "), 1u);
    // libcurl's text: "RCPT failed: 550 (last error)" in its error buffer.
    EXPECT_EQ(
        this->logs_.count("Server returned error, aborting action: Failed sending data to the peer (55), "
                          "server reply: 550 "),
        1u)
        << this->server().log();
}

// A recipient refused for now (greylisting) fails the send, naming it and
// the server's reply, before the data: nobody gets the mail, and the host
// may send it again. The session ends with QUIT (RFC 5321, section
// 4.1.1.10), as the server logs it: abuse filters count dropped sessions.
TYPED_TEST(MtaDelivery, GreylistedRecipientFailsTheSendForEveryone) {
    const std::string ops = at_domain("ops");
    Notifier n("smtp", this->params({{"email_to", ops + ", " + at_domain(kMtaGreylisted)}}));
    ASSERT_TRUE(n.ok()) << n.create_error();
    const size_t seen = this->settled_session_ends();
    const size_t dropped = this->log_count(TypeParam::kDropped);
    const auto r = send_and_wait(n, kEvents, std::chrono::seconds(60));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_error);
    EXPECT_EQ(r->code, HOST_ERR_SEND);
    const std::string prefix = "Recipient refused: " + at_domain(kMtaGreylisted) + ": 45";
    EXPECT_EQ(r->message.compare(0, prefix.size(), prefix), 0) << r->message;
    EXPECT_NE(r->message.find("Greylisted, try again later"), std::string::npos) << r->message;
    EXPECT_FALSE(this->server().wait_mail("ops", 1, std::chrono::milliseconds(500)));
    const auto ends = this->session_ends_after(seen);
    ASSERT_EQ(ends.size(), 1u) << this->server().log();
    EXPECT_NE(ends[0].find(TypeParam::kQuit), std::string::npos) << ends[0];
    EXPECT_EQ(this->log_count(TypeParam::kDropped), dropped) << this->server().log();
}

}  // namespace
