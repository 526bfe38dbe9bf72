// The address-list parser, the header form of mailbox lists, the EHLO
// domain rule and the Message-ID.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "log.h"
#include "mailbox.h"
#include "log_capture.h"
#include "process.h"
#include "raii.h"

namespace {

using notify::GCharPtr;
using notify::Mailbox;

std::string str(const gchar *s) { return s != nullptr ? std::string(s) : std::string("<null>"); }

std::string base64_decode(const std::string &text) {
    gsize len = 0;
    guchar *bytes = g_base64_decode(text.c_str(), &len);
    std::string out(reinterpret_cast<const char *>(bytes), len);
    g_free(bytes);
    return out;
}

std::string shown(const std::vector<Mailbox> &list) {
    std::string out;
    for (const auto &m : list)
        out += "[" + m.display_name + "|" + m.addr_spec + "]";
    return out;
}

const std::string kDropped = "Mailbox without an address dropped: ";

struct ParseCase {
    const char *text;
    std::vector<Mailbox> mailboxes;
    std::vector<std::string> dropped;  // texts of the warnings, in order
};

TEST(AddressList, ParsesMailboxesWithNamesAndAddrSpecs) {
    const ParseCase cases[] = {
        {nullptr, {}, {}},
        {"", {}, {}},
        {"ops@x", {{"", "ops@x"}}, {}},
        {"Ops <ops@x>", {{"Ops", "ops@x"}}, {}},
        // Quoted strings are names, whatever they hold.
        {"\"ops@x\" <ops@x>", {{"ops@x", "ops@x"}}, {}},
        {"\"Cam <1>\" <cam@x>", {{"Cam <1>", "cam@x"}}, {}},
        {"\"Doe, John\" <jd@x>, a@x", {{"Doe, John", "jd@x"}, {"", "a@x"}}, {}},
        {"\"Esc \\\" q\" <a@x>", {{"Esc \" q", "a@x"}}, {}},
        // Comments are skipped, nested ones too.
        {"cam@x (Camera North)", {{"", "cam@x"}}, {}},
        {"Ops (desk) Team <a@x>", {{"Ops Team", "a@x"}}, {}},
        {"(nested (comment) a@x) b@x", {{"", "b@x"}}, {}},
        {"<ops@x (the desk)>", {{"", "ops@x"}}, {}},
        // Separators: commas and semicolons, blanks between bare addresses,
        // the end of an angle-addr.
        {"a@x; b@y c@z,d@w", {{"", "a@x"}, {"", "b@y"}, {"", "c@z"}, {"", "d@w"}}, {}},
        {"a@x,,;; b@x ,", {{"", "a@x"}, {"", "b@x"}}, {}},
        {"Ops Team <ops@x> Sec <sec@x>", {{"Ops Team", "ops@x"}, {"Sec", "sec@x"}}, {}},
        // Groups give their mailboxes; an empty one gives none.
        {"Team: a@x, b@y; c@z", {{"", "a@x"}, {"", "b@y"}, {"", "c@z"}}, {}},
        {"undisclosed-recipients:;", {}, {}},
        {"Desk: Ops <ops@x>;", {{"Ops", "ops@x"}}, {}},
        // The addr-spec in angle brackets loses blanks and a source route.
        {"< ops@x >", {{"", "ops@x"}}, {}},
        {"<@relay.x,@b.x:ops@x>", {{"", "ops@x"}}, {}},
        {"\"john doe\"@x", {{"", "\"john doe\"@x"}}, {}},
        {"ops@[198.18.0.1]", {{"", "ops@[198.18.0.1]"}}, {}},
        {"Lab <ops@[IPv6:2001:db8::1]>", {{"Lab", "ops@[IPv6:2001:db8::1]"}}, {}},
        {"Broken <cam@x", {{"Broken", "cam@x"}}, {}},
        {"Kamera S\xC3\xBC"
         "d <k@x>",
         {{"Kamera S\xC3\xBC"
           "d",
           "k@x"}},
         {}},
        // Mailboxes without an addr-spec are dropped and named.
        {"Ops", {}, {"Ops"}},
        {"\"ops@x\"", {}, {"\"ops@x\""}},
        {"Ops <>", {}, {"Ops <>"}},
        {"Ops <ops@>, a@x", {{"", "a@x"}}, {"Ops <ops@>"}},
        {"@x b@", {}, {"@x", "b@"}},
        // An unclosed quote or bracket is an ordinary character; a quote
        // left open in an address would swallow the next one in a header.
        {"\"Ops <ops@x>", {{"\"Ops", "ops@x"}}, {}},
        {"ops@x[1 b@x", {{"", "ops@x[1"}, {"", "b@x"}}, {}},
        {"b@x\", Ops <ops@x>", {{"Ops", "ops@x"}}, {"b@x\""}},
        {"Ops Team ops@x", {{"", "ops@x"}}, {"Ops Team"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        testsupport::LogCapture log;
        EXPECT_EQ(shown(notify::parse_address_list(c.text, true)), shown(c.mailboxes));
        std::vector<std::string> warnings;
        for (const auto &l : log.lines()) {
            EXPECT_EQ(l.level, notify::kLogWarning) << l.message;
            warnings.push_back(l.message);
        }
        std::vector<std::string> expected;
        for (const auto &d : c.dropped)
            expected.push_back(kDropped + d);
        EXPECT_EQ(warnings, expected);
        log.clear();
        notify::parse_address_list(c.text, false);
        EXPECT_TRUE(log.lines().empty()) << "warnings only when asked for";
    }
}

// Quotes left open and the order in which words gather into a mailbox: the
// parser scans each text once, remembering where a quote was found open.
TEST(AddressList, OpenQuotesAndWaitingWords) {
    const std::string escaped_quotes = [] {
        std::string q;
        for (int i = 0; i < 5000; ++i)
            q += "\\\"";
        return q;
    }();
    const std::string long_name = "Ops " + escaped_quotes + " <a@x>, b@y";
    const ParseCase cases[] = {
        // An escaped quote cannot close: the first quote stays open, and so
        // does every later one.
        {"\"a\\\"b@x", {}, {"\"a\\\"b@x"}},
        {"\"\\\" <a@x>", {{"\"\\\"", "a@x"}}, {}},
        {"\"\\\"\\\"\\\" <a@x>, b@y", {{"\"\\\"\\\"\\\"", "a@x"}, {"", "b@y"}}, {}},
        {long_name.c_str(), {{"Ops " + escaped_quotes, "a@x"}, {"", "b@y"}}, {}},
        // A backslash outside quotes is ordinary, so the quote after it opens
        // a string that the next quote closes.
        {"\\\"\" <a@x>", {{"\\", "a@x"}}, {}},
        {"\"a@x\\\\\" <b@x>", {{"a@x\\", "b@x"}}, {}},
        // A closed quoted string first, then one closed across a blank, then
        // an open one.
        {"\"x\" \"y\\\" \"z <a@x>", {{"x y\" z", "a@x"}}, {}},
        {"\"x\" \"y\\\" \"z a@x", {{"", "a@x"}}, {"\"x\" \"y\\\" \"z"}},
        {"x \"a <b@x>, \"c@y\"", {}, {"x", "\"a <b@x>, \"c@y\""}},
        // Quotes inside an angle-addr: one left open there spoils the
        // address, a closed one across the ">" carries the angle-addr on.
        {"<a\"b@x> c@y", {{"", "c@y"}}, {"<a\"b@x>"}},
        {"Ops <\"a\\\"@x>, b@y", {{"", "b@y"}}, {"Ops <\"a\\\"@x>"}},
        {"<\"a> \"b@x", {{"", "\"a> \"b@x"}}, {}},
        // Quotes in comments and literals.
        {"(c \"d) a@x", {{"", "a@x"}}, {}},
        {"\"(\" a@x (\"", {{"", "a@x"}}, {"\"(\""}},
        {"[a\"b] c@x", {{"", "c@x"}}, {"[a\"b]"}},
        {"a\"b a\"b c@x", {{"", "c@x"}}, {"a\"b a\"b"}},
        // Waiting words: an empty name at the start adds no blank; a group's
        // name and the words after an angle-addr are no name.
        {"\"\" Ops <a@x>", {{"Ops", "a@x"}}, {}},
        {"\"\" \"\" <a@x>", {{"", "a@x"}}, {}},
        {"A <a@x> B", {{"A", "a@x"}}, {"B"}},
        {"A B, <b@x> C, D: E; F", {{"", "b@x"}}, {"A B", "C", "E", "F"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text).substr(0, 80));
        testsupport::LogCapture log;
        EXPECT_EQ(shown(notify::parse_address_list(c.text, true)), shown(c.mailboxes));
        std::vector<std::string> warnings;
        for (const auto &l : log.lines())
            warnings.push_back(l.message);
        std::vector<std::string> expected;
        for (const auto &d : c.dropped)
            expected.push_back(kDropped + d);
        EXPECT_EQ(warnings, expected);
    }
}

// ---- header form -----------------------------------------------------------------

struct FieldCase {
    std::vector<Mailbox> mailboxes;
    const char *field;
};

TEST(MailboxListField, NamesAreQuotedOrEncodedAsTheyNeed) {
    const FieldCase cases[] = {
        {{}, "To: "},
        {{{"", "a@x"}}, "To: a@x"},
        {{{"", "a@x"}, {"Ops", "b@x"}}, "To: a@x, Ops <b@x>"},
        {{{"", "\"a b\"@x"}, {"", "c@[198.18.0.1]"}}, "To: \"a b\"@x, c@[198.18.0.1]"},
        {{{"", "a,b@x"}}, "To: <a,b@x>"},  // bare, the comma would split it
        {{{"Ops Team", "ops@x"}}, "To: Ops Team <ops@x>"},
        {{{"O'Neil #1", "o@x"}}, "To: O'Neil #1 <o@x>"},
        // RFC 5322 specials, blanks at the ends or doubled, need quotes.
        {{{"Doe, John", "jd@x"}}, "To: \"Doe, John\" <jd@x>"},
        {{{"John Q. Public", "jp@x"}}, "To: \"John Q. Public\" <jp@x>"},
        {{{"ops@x", "ops@x"}}, "To: \"ops@x\" <ops@x>"},
        {{{"Cam <1>", "cam@x"}}, "To: \"Cam <1>\" <cam@x>"},
        {{{" Ops", "ops@x"}}, "To: \" Ops\" <ops@x>"},
        {{{"Ops  Team", "ops@x"}}, "To: \"Ops  Team\" <ops@x>"},
        {{{"Esc \" q\\", "a@x"}}, "To: \"Esc \\\" q\\\\\" <a@x>"},
        // Anything beyond printable ASCII becomes encoded words.
        {{{"Kamera S\xC3\xBC"
           "d",
           "k@x"}},
         "To: =?utf-8?b?S2FtZXJhIFPDvGQ=?= <k@x>"},
        {{{"Tab\there", "t@x"}}, "To: =?utf-8?b?VGFiCWhlcmU=?= <t@x>"},
        {{{"\xE9t\xE9", "e@x"}}, "To: =?utf-8?b?77+9dO+/vQ==?= <e@x>"},  // U+FFFD for bytes not UTF-8
    };
    for (const auto &c : cases) {
        GCharPtr field(notify::mailbox_list_field("To", c.mailboxes));
        EXPECT_EQ(str(field.get()), c.field) << shown(c.mailboxes);
    }
}

// The lines of a folded field; every line after the first starts with a
// blank.
std::vector<std::string> folded_lines(const std::string &field) {
    std::vector<std::string> lines = testsupport::split(field, "\r\n");
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, 1), " ") << "continuation line " << i << " of\n" << field;
    return lines;
}

std::string unfolded(const std::string &field) {
    std::string out;
    for (const auto &line : testsupport::split(field, "\r\n"))
        out += line;
    return out;
}

TEST(MailboxListField, ManyRecipientsFoldBetweenMailboxes) {
    std::vector<Mailbox> list;
    std::string one_line = "To:";
    for (int i = 1; i <= 55; ++i) {
        const std::string addr = "camera-operator" + std::to_string(i) + "@notify.test";
        list.push_back({"", addr});
        one_line += " " + addr + (i < 55 ? "," : "");
    }
    GCharPtr field(notify::mailbox_list_field("To", list));
    const std::string text = str(field.get());
    const auto lines = folded_lines(text);
    EXPECT_GT(lines.size(), 20u);
    for (const auto &line : lines) {
        EXPECT_LE(line.size(), 78u) << line;
        EXPECT_EQ(line.back(), line == lines.back() ? 't' : ',') << "folded only after a comma: " << line;
    }
    EXPECT_EQ(unfolded(text), one_line);
}

TEST(MailboxListField, AMailboxLongerThanALineStandsOnItsOwn) {
    const std::string long_addr = std::string(90, 'l') + "@notify.test";
    GCharPtr field(notify::mailbox_list_field("To", {{"", "a@x"}, {"", long_addr}, {"", "b@x"}}));
    EXPECT_EQ(str(field.get()), "To: a@x,\r\n " + long_addr + ",\r\n b@x");

    // A name of plain words breaks between them; the address keeps its line.
    const std::string words = "North gate camera at the loading dock beside the warehouse entrance";
    GCharPtr named(notify::mailbox_list_field("From", {{words, "gate@notify.test"}}));
    EXPECT_EQ(str(named.get()), "From: " + words + "\r\n <gate@notify.test>");
}

TEST(MailboxListField, LongEncodedNamesFoldBetweenWordsOfWholeCharacters) {
    std::string name;
    for (int i = 0; i < 12; ++i)
        name +=
            "Kamera S\xC3\xBC"
            "d \xE2\x82\xAC ";
    name += "Ende";
    GCharPtr field(notify::mailbox_list_field("From", {{name, "cam@notify.test"}, {"", "b@x"}}));
    const std::string text = str(field.get());
    const auto lines = folded_lines(text);
    EXPECT_GT(lines.size(), 2u);
    std::string decoded;
    for (const auto &line : lines) {
        EXPECT_LE(line.size(), 76u) << line;
        std::size_t pos = 0;
        while ((pos = line.find("=?utf-8?b?", pos)) != std::string::npos) {
            const std::size_t end = line.find("?=", pos + 10);
            ASSERT_NE(end, std::string::npos) << line;
            EXPECT_LE(end + 2 - pos, 75u) << "an encoded word is at most 75 characters";
            const std::string chunk = base64_decode(line.substr(pos + 10, end - pos - 10));
            EXPECT_TRUE(g_utf8_validate(chunk.data(), static_cast<gssize>(chunk.size()), nullptr))
                << "a word splits a character";
            decoded += chunk;
            pos = end + 2;
        }
    }
    EXPECT_EQ(decoded, name);
    const std::string tail = " <cam@notify.test>, b@x";
    EXPECT_EQ(lines.back().substr(lines.back().size() - tail.size()), tail) << text;
}

// ---- EHLO domain and Message-ID ----------------------------------------------------

TEST(MailDomain, FullyQualifiedHostNameElseTheSendersDomain) {
    struct Case {
        const char *hostname;
        const char *sender;
        const char *domain;  // nullptr: none
    } cases[] = {
        {"camera01.example.com", "cam@x.test", "camera01.example.com"},
        {"camera01.example.com.", "cam@x.test", "camera01.example.com"},
        {"camera01", "cam@x.test", "x.test"},
        {"", "cam@x.test", "x.test"},
        {nullptr, "cam@x.test", "x.test"},
        {"camera01", "\"a@b\"@x.test", "x.test"},
        {"camera01", "cam@[198.18.0.1]", "[198.18.0.1]"},
        {"camera01", "cam@[IPv6:2001:db8::1]", "[IPv6:2001:db8::1]"},
        {"bad_host.example", "cam@x.test", "x.test"},
        {"a..b", "cam@x.test", "x.test"},
        {".example", "cam@x.test", "x.test"},
        {"camera01", "cam@bad_domain", nullptr},
        {"camera01", "cam@k\xC3\xA4.test", nullptr},
        {"camera01", "cam@[a]b]", nullptr},
        {"camera01", nullptr, nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        GCharPtr domain(notify::choose_mail_domain(c.hostname, c.sender));
        EXPECT_EQ(str(domain.get()), str(c.domain))
            << "host " << str(c.hostname) << ", sender " << str(c.sender);
    }
}

TEST(MessageId, RandomPartAtTheDomain) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        GCharPtr id(notify::new_message_id("x.test"));
        ASSERT_NE(id, nullptr);
        EXPECT_TRUE(g_regex_match_simple("^<[0-9a-f]{32}@x\\.test>$", id.get(),
                                         static_cast<GRegexCompileFlags>(0),
                                         static_cast<GRegexMatchFlags>(0)))
            << id.get();
        seen.insert(id.get());
    }
    EXPECT_EQ(seen.size(), 1000u);
    GCharPtr fallback(notify::new_message_id(nullptr));
    EXPECT_EQ(str(fallback.get()).substr(33), "@localhost>");
}

}  // namespace
