// The address-list parser, the header form of mailbox lists, the EHLO
// domain rule and the Message-ID.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "log.h"
#include "mail_identity.h"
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

// RFC 5321, section 4.5.3.1.3: a path of at most 256 octets with its angle
// brackets; what is longer is dropped like a mailbox without an address.
TEST(AddressList, AddrSpecsOver254BytesAreDropped) {
    const std::string at_254 = std::string(242, 'l') + "@notify.test";
    const std::string at_255 = "x" + at_254;
    struct Case {
        std::string text;
        std::vector<Mailbox> mailboxes;
        std::vector<std::string> dropped;
    } cases[] = {
        {at_254, {{"", at_254}}, {}},
        {"Ops < " + at_254 + " (desk) >", {{"Ops", at_254}}, {}},  // what counts is the addr-spec
        {at_255, {}, {at_255}},
        {"Ops <" + at_255 + ">, a@x", {{"", "a@x"}}, {"Ops <" + at_255 + ">"}},
        {"\"" + std::string(241, 'q') + "\"@notify.test",
         {},
         {"\"" + std::string(241, 'q') + "\"@notify.test"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::LogCapture log;
        EXPECT_EQ(shown(notify::parse_address_list(c.text.c_str(), true)), shown(c.mailboxes));
        std::vector<std::string> warnings;
        for (const auto &l : log.lines())
            warnings.push_back(l.message);
        std::vector<std::string> expected;
        for (const auto &d : c.dropped)
            expected.push_back(kDropped + d);
        EXPECT_EQ(warnings, expected);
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
        // Words beyond printable ASCII become encoded words; atoms between
        // single blanks stay.
        {{{"Kamera S\xC3\xBC"
           "d",
           "k@x"}},
         "To: Kamera =?utf-8?b?U8O8ZA==?= <k@x>"},
        {{{"B\xC3\xBCro \"Nord\", Leitstelle", "o@x"}},
         "To: =?utf-8?b?QsO8cm8gIk5vcmQiLA==?= Leitstelle <o@x>"},
        {{{" S\xC3\xBC"
           "d  Tor ",
           "s@x"}},
         "To: =?utf-8?b?IFPDvGQgIFRvciA=?= <s@x>"},  // blanks at the ends or doubled are encoded too
        {{{"S\xC3\xBC"
           "d =?x?=",
           "s@x"}},
         "To: =?utf-8?b?U8O8ZCA9P3g/PQ==?= <s@x>"},  // an atom a reader would decode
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

// A display name as a reader shows it, from a folded field "NAME: PHRASE
// <ADDR>": encoded words decoded, the blank between two of them dropped
// (RFC 2047, section 6.2, as mutt reads) or kept (as Python's address
// parser does), every other blank kept. Checks on the way that every
// encoded word is at most 75 characters and holds whole characters.
enum class Reader { kRfc2047, kPython };

std::string read_name(const std::string &field, Reader reader) {
    const std::string text = unfolded(field);
    const std::size_t start = text.find(' ') + 1;
    const std::size_t end = text.rfind(" <");
    const std::string head = "=?utf-8?b?";
    std::string name;
    bool previous_encoded = false;
    for (const auto &word : testsupport::split(text.substr(start, end - start), " ")) {
        const bool encoded = word.compare(0, head.size(), head) == 0;
        if (!name.empty() || previous_encoded)
            name += encoded && previous_encoded && reader == Reader::kRfc2047 ? "" : " ";
        if (encoded) {
            EXPECT_LE(word.size(), 75u) << word;
            EXPECT_EQ(word.substr(word.size() - 2), "?=") << word;
            const std::string chunk = base64_decode(word.substr(head.size(), word.size() - head.size() - 2));
            EXPECT_TRUE(g_utf8_validate(chunk.data(), static_cast<gssize>(chunk.size()), nullptr))
                << "a word splits a character: " << word;
            name += chunk;
        } else {
            name += word;
        }
        previous_encoded = encoded;
    }
    return name;
}

// Checks the line lengths of a folded field: 76 with an encoded word, else
// 78, unless a single piece is longer; never 998.
void expect_line_lengths(const std::string &field) {
    for (const auto &line : folded_lines(field)) {
        const bool encoded = line.find("=?") != std::string::npos;
        if (line.find(' ', 1) != std::string::npos || encoded) {
            EXPECT_LE(line.size(), encoded ? 76u : 78u) << line;
        }
        EXPECT_LE(line.size(), 998u);
    }
}

TEST(MailboxListField, EncodedWordsBreakOnlyAtTheBlanksOfTheName) {
    struct Case {
        std::string name;
        std::size_t words;           // encoded words in the field
        std::size_t python_doubled;  // blanks that Python's reading doubles
    };
    std::string long_name;
    for (int i = 0; i < 12; ++i)
        long_name +=
            "Kamera S\xC3\xBC"
            "d \xE2\x82\xAC ";
    long_name += "Ende";
    const Case cases[] = {
        // Atoms around the encoded words: both readers agree.
        {"Kamera Au\xC3\x9F"
         "enbereich Parkhaus Nordeingang S\xC3\xBC"
         "d Ebene 3",
         2, 0},
        {long_name, 12, 0},
        // A run of words beyond ASCII longer than one encoded word breaks
        // after a blank of its own.
        {"Au\xC3\x9F"
         "enbereich \xC3\x9C"
         "berwachung S\xC3\xBC"
         "dt\xC3\xBCr \xC3\x96"
         "ffnung Gr\xC3\xBCnfl\xC3\xA4"
         "che",
         2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GCharPtr field(notify::mailbox_list_field("From", {{c.name, "cam@notify.test"}, {"", "b@x"}}));
        const std::string text = str(field.get());
        expect_line_lengths(text);
        EXPECT_EQ(read_name(text, Reader::kRfc2047), c.name) << text;
        std::string python = read_name(text, Reader::kPython);
        std::size_t doubled = 0;
        for (std::size_t at; (at = python.find("  ")) != std::string::npos; ++doubled)
            python.erase(at, 1);
        EXPECT_EQ(python, c.name) << "a blank that is not the name's: " << text;
        EXPECT_EQ(doubled, c.python_doubled) << text;
        std::size_t words = 0;
        for (std::size_t at = 0; (at = text.find("=?utf-8?b?", at)) != std::string::npos; at += 10)
            ++words;
        EXPECT_EQ(words, c.words) << text;
        const std::string tail = " <cam@notify.test>, b@x";
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    }
}

// A word longer than one encoded word holds is split into words of whole
// characters, as few as can hold it.
TEST(MailboxListField, AWordLongerThanAnEncodedWordIsSplit) {
    std::string word;
    for (int i = 0; i < 15; ++i)
        word += "\xC3\xBC\xE2\x82\xAC";  // 75 bytes
    GCharPtr field(notify::mailbox_list_field("From", {{"Cam " + word, "cam@notify.test"}}));
    const std::string text = str(field.get());
    expect_line_lengths(text);
    EXPECT_EQ(read_name(text, Reader::kRfc2047), "Cam " + word);
    std::size_t words = 0;
    for (std::size_t at = 0; (at = text.find("=?utf-8?b?", at)) != std::string::npos; at += 10)
        ++words;
    EXPECT_EQ(words, 2u) << text;
}

// No line exceeds 998 characters: an atom or quoted string that would make
// one turns the name into encoded words and atoms; up to that it stays.
TEST(MailboxListField, NoLineExceeds998Characters) {
    const std::string atom_fits(992, 'a');
    GCharPtr fits(notify::mailbox_list_field("From", {{atom_fits, "cam@x"}}));
    EXPECT_EQ(str(fits.get()), "From: " + atom_fits + "\r\n <cam@x>");

    std::string quoted_long;
    for (int i = 0; i < 100; ++i)
        quoted_long += "Doe, Jane. ";
    const std::string names[] = {std::string(993, 'a'), std::string(3000, 'b') + " Cam", quoted_long,
                                 std::string(1200, ' ')};
    for (const auto &name : names) {
        SCOPED_TRACE(name.substr(0, 20) + "... (" + std::to_string(name.size()) + " bytes)");
        GCharPtr field(notify::mailbox_list_field("From", {{name, "cam@x"}}));
        const std::string text = str(field.get());
        expect_line_lengths(text);
        EXPECT_EQ(read_name(text, Reader::kRfc2047), name);
    }

    const std::string local(242, 'l');  // an addr-spec of 254 bytes
    GCharPtr longest(
        notify::mailbox_list_field("To", {{"", "a@x"}, {"Name", local + "@notify.test"}, {"", "b@x"}}));
    EXPECT_EQ(str(longest.get()), "To: a@x,\r\n Name\r\n <" + local + "@notify.test>,\r\n b@x");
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
