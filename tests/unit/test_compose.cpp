// Message composition: template expansion, request URL, subject encoding and
// folding, the mail header block and the date text.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <string>
#include <vector>

#include "log_capture.h"
#include "notify_internal.h"
#include "raii.h"

namespace {

using notify::GCharPtr;
using testsupport::LogCapture;
using testsupport::LogLine;

// Composes request URLs, mail headers, subjects and dates from fixed inputs and compares the
// returned bytes, and in many tests also the exact log lines. The fixture tests fill text fields
// of one plugin record through set(), then call functions that read that record together with the
// event data and a time stamp; the plain tests call the encoders directly. Long subjects are
// checked by undoing them: decode_folded_subject() splits and decodes the form, and the joined
// pieces must equal the input. The locale and time zone tests change process state, so they put it
// back before they end.
const LogLine kBadFormat {testsupport::kLevelWarning, "Bad format in key=value: ''"};
// Expected once per subject, however many breaks it holds: the row made of breaks alone still
// lists a single line.
const LogLine kSubjectNewline {testsupport::kLevelError,
                               "Invalid newline character(s) in the subject, discarding"};
// Expected once per subject, not once per bad byte; the 300-fold Latin-1 subject relies on that.
const LogLine kNotUtf8 {testsupport::kLevelWarning, "string is not a valid UTF-8 string"};
// When both addresses hold a break, this line is expected before the one for To, although the
// header block writes To first.
const LogLine kFromNewline {testsupport::kLevelWarning,
                            "Found invalid newline character(s) in from email, discarding."};
const LogLine kToNewline {testsupport::kLevelWarning,
                          "Found invalid newline character(s) in to email, discarding."};

// Null and "" stay distinct in a comparison, and a null result shows up as a readable mismatch
// instead of being passed to the std::string constructor.
std::string str(const gchar *s) { return s != nullptr ? std::string(s) : std::string("<null>"); }

// A record with a transfer handle and the event data of one event.
class ComposeTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body but still run TearDown.
    void SetUp() override {
        // Tests that set no field count on the text fields starting out null, such as upload_url
        // in NoUploadUrlGivesNoRequestUrl.
        p_ = new NotifyPlugin();
        p_->curl = curl_easy_init();
        ASSERT_NE(p_->curl, nullptr);
        // The expected texts draw on these values: {event_name} gives "Door", {event_id} "17",
        // {video_source} "Camera 1", {trigger} "motion" and {user_string} "hello".
        info_ = tessel_init_event_name("Door", "17", "Camera 1", "motion", "Window A", "hello",
                                       "2024-03-05T14:03:07");
        ASSERT_NE(info_, nullptr);
        // This is 2024-03-05 14:03:07 UTC. The tests that print it use just %Y and %s, so the zone
        // of the machine does not change the expected text.
        tv_.tv_sec = 1709647387;
        tv_.tv_usec = 0;
    }
    void TearDown() override {
        tessel_exit(info_);
        // Lists the text fields that are released with the record. A test that sets a further
        // gchar field has to add it here, or its text leaks. g_free accepts null, so unset fields
        // need no check.
        for (gchar *text : {p_->message, p_->upload_url, p_->parameters, p_->request_url, p_->body,
                            p_->subject, p_->email_to, p_->email_from})
            g_free(text);
        // Has to come before the delete, because the handle is reached through the record.
        curl_easy_cleanup(p_->curl);
        delete p_;
    }

    // g_strdup turns null into null, so passing nullptr makes a field absent again. The tables
    // depend on this to clear what the previous case left.
    static void set(gchar *&field, const char *value) { notify::replace_text(field, g_strdup(value)); }

    // Owns the returned string and copies it out. A null URL becomes "<null>", which fails a
    // comparison instead of crashing the test.
    std::string request_string() {
        GCharPtr url(generate_http_request_string(p_, info_));
        return str(url.get());
    }

    NotifyPlugin *p_ = nullptr;
    format_info *info_ = nullptr;
    timeval tv_ {};
    // Built with the fixture object, before SetUp runs, and it gathers lines over a whole test.
    // Loops that expect lines per case have to clear it first.
    LogCapture log_;
};

// ---- template expansion --------------------------------------------------------

TEST_F(ComposeTest, FormatStringExpandsOrGivesNullForNoTemplate) {
    // An absent template and an empty one are different results: null gives null, "" gives an
    // allocated empty string. ComposeHttpRequestReplacesUrlAndExpandsBody expects the same
    // distinction for the body.
    EXPECT_EQ(notify::a_formatstring(nullptr, info_, &tv_), nullptr);
    GCharPtr empty(notify::a_formatstring("", info_, &tv_));
    EXPECT_EQ(str(empty.get()), "");
    GCharPtr text(notify::a_formatstring("{event_name} on {video_source}", info_, &tv_));
    EXPECT_EQ(str(text.get()), "Door on Camera 1");
    EXPECT_TRUE(log_.lines().empty());
}

// Expansions around the first block's size (template length + 256) need a
// retry and still come out whole.
TEST_F(ComposeTest, FormatStringGrowsPastTheFirstBlock) {
    // 12 characters, so the first block has 12 + 256 = 268 bytes. An expansion of 267 bytes plus
    // its terminator just fills it; 268 bytes is the first size that does not fit.
    const std::string tmpl = "{event_name}";
    for (std::size_t extra : {253u, 254u, 255u, 256u, 257u, 600u}) {
        std::string name(tmpl.size() + extra, 'n');
        // Each size needs event data with its own name, so the fixture's info_ cannot serve. The
        // loop releases it after the expansion has been compared.
        format_info *info =
            tessel_init_event_name(name.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(info, nullptr);
        GCharPtr text(notify::a_formatstring(tmpl.c_str(), info, &tv_));
        EXPECT_EQ(str(text.get()), name) << "expansion of " << name.size() << " bytes";
        tessel_exit(info);
    }
}

// Covers a long template with 4,000 placeholders rather than growth: 2,000 rounds of 24 template
// characters shrink to 13 each, so 48,000 bytes become 26,000.
TEST_F(ComposeTest, FormatStringExpandsSeveralKilobytes) {
    std::string tmpl;
    std::string expected;
    for (int i = 0; i < 2000; i++) {
        tmpl += "{video_source}|{time:%Y}";
        expected += "Camera 1|2024";
    }
    GCharPtr text(notify::a_formatstring(tmpl.c_str(), info_, &tv_));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text.get()), expected.size());
    // The std::string on the right makes this compare contents; two char pointers would be
    // compared by address.
    EXPECT_EQ(text.get(), expected);
}

// ---- request URL ----------------------------------------------------------

struct QueryCase {
    const char *parameters;
    const char *query;  // appended to the upload URL
    // Number of kBadFormat lines the case has to log, with no other line allowed.
    int bad_format_lines;
};

// Keys and values are treated differently. A value is percent-decoded, expanded and encoded again,
// so "%41" becomes "A", "x+y" becomes "x%2By" and "%7Bevent_name%7D" becomes "Door". A key keeps
// its escapes and its plus, and has only the bytes a query cannot hold encoded.
TEST_F(ComposeTest, QueryParametersBuildTheRequestUrl) {
    // Splitting at "&" can leave empty pieces. One at the very start is dropped silently, each
    // later one logs a warning: "a=1&&&b=2" has two, "&" has one. A piece without exactly one "="
    // is dropped without a warning, so "flag", "a=b=c" and "a==b" vanish. An empty key or value is
    // kept. When no piece remains, no "?" is added.
    const QueryCase cases[] = {
        {"a=1&b=x%20y", "?a=1&b=x%20y", 0},
        {"a=x+y", "?a=x%2By", 0},
        {"a=%41", "?a=A", 0},
        {"my key=1", "?my%20key=1", 0},
        {"k%C3%A4+x=1&Stra\303\237e=2", "?k%C3%A4+x=1&Stra%C3%9Fe=2", 0},
        {"a#b=1&100%=2", "?a%23b=1&100%25=2", 0},
        {"&a=1", "?a=1", 0},
        {"a=1&&b=2", "?a=1&b=2", 1},
        {"a=1&", "?a=1", 1},
        {"a=1&&&b=2", "?a=1&b=2", 2},
        {"flag&a=b=c&a==b&c=3", "?c=3", 0},
        {"=v&k=", "?=v&k=", 0},
        {"", "", 0},
        {"&", "", 1},
        {"name=%7Bevent_name%7D&id={event_id}", "?name=Door&id=17", 0},
        {"v=%C3%84%2F%26", "?v=%C3%84%2F%26", 0},
    };
    const std::string base = "http://example.test/notify";
    set(p_->upload_url, base.c_str());
    // An absent and an empty message template must both leave out the Message item, so every row
    // runs under each. The cast gives the braced list a single element type; nullptr beside a char
    // pointer would not deduce.
    for (const char *message : {static_cast<const char *>(nullptr), ""}) {
        set(p_->message, message);
        for (const auto &c : cases) {
            // Without this, warnings from earlier rows would be counted against the current one.
            log_.clear();
            set(p_->parameters, c.parameters);
            EXPECT_EQ(request_string(), base + c.query)
                << "parameters '" << c.parameters << "', message " << (message ? "empty" : "absent");
            // A count of zero makes an empty vector, so those rows also prove that nothing was
            // logged.
            std::vector<LogLine> expected(static_cast<std::size_t>(c.bad_format_lines), kBadFormat);
            EXPECT_EQ(log_.lines(), expected) << "parameters '" << c.parameters << "'";
        }
    }
}

// Bytes that a query may hold stay as written; every other byte of a key
// becomes "%XX" (RFC 3986, section 3.4).
TEST(QueryKeyTest, EncodesWhatAQueryCannotHoldAndKeepsTheRest) {
    // A "%" stays only when two hex digits follow: in "%%41" the first becomes "%25" and "%41" is
    // kept. Kept escapes retain their letter case, while new ones are written in upper case.
    // Encoding goes byte by byte, so bytes that are not UTF-8 are accepted too. In the literals,
    // the octal \237 ends after three digits; a hex escape there would swallow the following "e".
    struct Case {
        const char *name;
        const char *key;
        const char *encoded;
    } cases[] = {
        {"empty", "", ""},
        {"unreserved", "AZaz09-._~", "AZaz09-._~"},
        {"sub-delims, colon, at, slash, question mark", "!$'()*+,;:@/?", "!$'()*+,;:@/?"},
        {"plus stays a plus", "a+b", "a+b"},
        {"space", "my key", "my%20key"},
        {"UTF-8", "Stra\303\237e \xf0\x9f\x9a\xaa", "Stra%C3%9Fe%20%F0%9F%9A%AA"},
        {"bytes that are no UTF-8", "\xff\x80", "%FF%80"},
        {"controls and DEL", "\x01\t\r\n\x1f\x7f", "%01%09%0D%0A%1F%7F"},
        {"hash", "a#b", "a%23b"},
        {"other delimiters and unsafe characters", "\"<>[\\]^`{|}", "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
        {"escapes of either case stay", "%41%e2%82%AC", "%41%e2%82%AC"},
        {"percent at the end", "100%", "100%25"},
        {"percent and one hex digit", "%4", "%254"},
        {"percent and a non-hex digit", "%4g%g4", "%254g%25g4"},
        {"percent before an escape", "%%41", "%25%41"},
        {"percent and a space", "% 1", "%25%201"},
    };
    for (const auto &c : cases) {
        GCharPtr encoded(notify::encode_query_key(c.key));
        EXPECT_EQ(str(encoded.get()), c.encoded) << c.name;
    }
    // Null in gives null out, unlike the empty key, which gives an empty string.
    EXPECT_EQ(notify::encode_query_key(nullptr), nullptr);
}

struct MessageCase {
    const char *upload_url;
    const char *message;
    const char *parameters;
    // The complete URL, unlike QueryCase::query, which holds just the part after the base.
    const char *expected;
};

// The joining character depends on how the URL ends before its fragment: "?" if it has no query,
// "&" after a query, and nothing when it already ends in "?" or "&". The fragment starts at the
// first "#", so the "?" in "#f?y" does not count as a query.
TEST_F(ComposeTest, MessageComesFirstInTheQueryAndTheQueryBeforeTheFragment) {
    const MessageCase cases[] = {
        {"http://h/n", "Alarm 1", nullptr, "http://h/n?Message=Alarm%201"},
        {"http://h/n", "Alarm 1", "a=1&b=2", "http://h/n?Message=Alarm%201&a=1&b=2"},
        {"http://h/n", "{user_string}{trigger}", nullptr, "http://h/n?Message=hellomotion"},
        // A query in the URL is continued with "&"; the query goes before
        // the fragment, also when the fragment holds a "?".
        {"http://h/n?x=1", "Alarm 1", nullptr, "http://h/n?x=1&Message=Alarm%201"},
        {"http://h/n?x=1", nullptr, "a=1", "http://h/n?x=1&a=1"},
        {"http://h/n?x=1", "M", "a=1", "http://h/n?x=1&Message=M&a=1"},
        {"http://h/n?", nullptr, "a=1", "http://h/n?a=1"},
        {"http://h/n?x=1&", "M", nullptr, "http://h/n?x=1&Message=M"},
        {"http://h/n#frag", "", "a=1", "http://h/n?a=1#frag"},
        {"http://h/n?x=1#f?y", "M", "a=1", "http://h/n?x=1&Message=M&a=1#f?y"},
        {"http://h/n#f?y", "M", nullptr, "http://h/n?Message=M#f?y"},
        {"http://h/n#", nullptr, "a=1", "http://h/n?a=1#"},
        {"http://h/n#frag", nullptr, nullptr, "http://h/n#frag"},
        {"http://h/n", "{event_name} ~_.-", nullptr, "http://h/n?Message=Door%20~_.-"},
        {"http://h/n", nullptr, nullptr, "http://h/n"},
    };
    for (const auto &c : cases) {
        set(p_->upload_url, c.upload_url);
        set(p_->message, c.message);
        set(p_->parameters, c.parameters);
        EXPECT_EQ(request_string(), c.expected) << "message " << str(c.message);
    }
    // The log is not cleared between rows, so this one check covers the whole table.
    EXPECT_TRUE(log_.lines().empty());
}

// Whether the item appears is decided by the template, not by its expansion: "" leaves Message
// out, whereas "{event_name}" without event data still gives "Message=".
TEST_F(ComposeTest, MessageExpandingToEmptyKeepsTheItem) {
    format_info *empty = tessel_init();
    ASSERT_NE(empty, nullptr);
    set(p_->upload_url, "http://h/n");
    set(p_->message, "{event_name}");
    set(p_->parameters, "a=1");
    // Called directly because request_string() would pass the fixture's info_, whose event name is
    // "Door".
    GCharPtr url(generate_http_request_string(p_, empty));
    EXPECT_EQ(str(url.get()), "http://h/n?Message=&a=1");
    tessel_exit(empty);
}

TEST_F(ComposeTest, NoUploadUrlGivesNoRequestUrl) {
    set(p_->message, "Alarm");
    set(p_->parameters, "a=1&b=2");
    // The message and parameters set above must not produce a URL on their own. The next call
    // checks that a null record gives null as well.
    EXPECT_EQ(generate_http_request_string(p_, info_), nullptr);
    EXPECT_EQ(generate_http_request_string(nullptr, info_), nullptr);
}

TEST_F(ComposeTest, LongMessageTemplateInTheUrl) {
    // The letter "a" passes URL encoding unchanged, so the expected text can use the same 5,000
    // characters. The placeholder comes last, which shows that the end of a long message is still
    // expanded.
    std::string message(5000, 'a');
    message += "{event_name}";
    set(p_->upload_url, "http://h/n");
    set(p_->message, message.c_str());
    EXPECT_EQ(request_string(), "http://h/n?Message=" + std::string(5000, 'a') + "Door");
}

TEST_F(ComposeTest, ComposeHttpRequestReplacesUrlAndExpandsBody) {
    set(p_->upload_url, "http://h/n");
    set(p_->message, "Alarm");

    // No body template: body_text stays absent.
    notify::Composition texts = notify::compose_http_request(p_, info_, &tv_);
    EXPECT_EQ(str(texts.request_url.get()), "http://h/n?Message=Alarm");
    EXPECT_EQ(texts.body_text, nullptr);

    // An empty body template gives an empty, present body text.
    set(p_->body, "");
    // Assigning over texts releases the strings of the previous call, so pointers taken from it
    // earlier must not be used after this.
    texts = notify::compose_http_request(p_, info_, &tv_);
    ASSERT_NE(texts.body_text, nullptr);
    EXPECT_STREQ(texts.body_text.get(), "");

    // The body uses the caller's time stamp.
    set(p_->body, "{event_name} at {time:%s}");
    // %s prints the seconds count itself, so the expected number is the value put into tv_.tv_sec
    // in SetUp.
    texts = notify::compose_http_request(p_, info_, &tv_);
    EXPECT_EQ(str(texts.body_text.get()), "Door at 1709647387");
}

// ---- first line and subject ------------------------------------------------

TEST(FirstLineTest, TakesTheFirstNonEmptyLineBetweenBreaks) {
    // Leading breaks are skipped and spaces are kept. A line feed followed by a carriage return is
    // the special row: "\n\rabc" gives no line at all, and HeaderFormOfTheSubject expects an empty
    // subject for the same start.
    struct Case {
        const char *text;
        const char *line;  // nullptr: no first line
    } cases[] = {
        {nullptr, nullptr},      {"", nullptr},          {"abc", "abc"},       {"abc\ndef", "abc"},
        {"abc\r\ndef", "abc"},   {"\nabc", "abc"},       {"\r\nabc", "abc"},   {"\rabc", "abc"},
        {"\n\nabc\ndef", "abc"}, {"\r\r\nab\rcd", "ab"}, {"\n\rabc", nullptr}, {"\r\n\r\n", nullptr},
        {"\n", nullptr},         {"  a b  ", "  a b  "},
    };
    for (const auto &c : cases) {
        GCharPtr line(notify::take_first_line(c.text));
        // Both sides go through str(), so a missing line must be null; an empty string would not
        // match "<null>".
        EXPECT_EQ(str(line.get()), str(c.line)) << "text '" << str(c.text) << "'";
    }
}

struct SubjectCase {
    const char *subject;
    const char *header;
    // Compared as a whole list, so order and number count as well as the text.
    std::vector<LogLine> logs;
};

// The first line is taken before the UTF-8 check, as the log order of the "caf\xE9\nmore" row
// shows. U+FFFD is the bytes EF BF BD, which is "77+9" in base64. A null or empty subject gives an
// empty string, without an empty encoded word around it.
TEST(SubjectTest, HeaderFormOfTheSubject) {
    const SubjectCase cases[] = {
        {"Door opened", "=?utf-8?b?RG9vciBvcGVuZWQ=?=", {}},
        {"Door opened\nsecond line", "=?utf-8?b?RG9vciBvcGVuZWQ=?=", {kSubjectNewline}},
        {"\nDoor opened", "=?utf-8?b?RG9vciBvcGVuZWQ=?=", {kSubjectNewline}},
        {"\r\nDoor opened", "=?utf-8?b?RG9vciBvcGVuZWQ=?=", {kSubjectNewline}},
        {"\rDoor opened", "=?utf-8?b?RG9vciBvcGVuZWQ=?=", {kSubjectNewline}},
        {"\n\rDoor opened", "", {kSubjectNewline}},
        {"\r\n\n\r\r", "", {kSubjectNewline}},
        {"", "", {}},
        {nullptr, "", {}},
        {"\xC3\x84nderung", "=?utf-8?b?w4RuZGVydW5n?=", {}},
        // Each byte that is not UTF-8 becomes U+FFFD.
        {"\xE9", "=?utf-8?b?77+9?=", {kNotUtf8}},
        {"caf\xE9\nmore", "=?utf-8?b?Y2Fm77+9?=", {kSubjectNewline, kNotUtf8}},
        {"\xC3\xA9\xC3", "=?utf-8?b?w6nvv70=?=", {kNotUtf8}},  // a sequence cut short
    };
    for (const auto &c : cases) {
        // A new capture per row keeps the lines of one subject apart from the next.
        LogCapture log;
        GCharPtr form(notify::encode_subject(c.subject));
        EXPECT_EQ(str(form.get()), c.header) << "subject '" << str(c.subject) << "'";
        EXPECT_EQ(log.lines(), c.logs) << "subject '" << str(c.subject) << "'";
    }
}

// Splits a folded subject into its encoded words, checking the line lengths
// on the way, and returns the decoded bytes of every word.
std::vector<std::string> decode_folded_subject(const std::string &form) {
    std::vector<std::string> chunks;
    // An empty form gives an empty vector, so the result then has no words and no check below
    // runs.
    notify::GStrvPtr lines(g_strsplit(form.c_str(), "\r\n", -1));
    for (gchar **line = lines.get(); *line != nullptr; line++) {
        std::string word = *line;
        // The header name shares the first line: "Subject: " takes 9 of the 76 characters and
        // leaves 67 for the word. Later lines spend one character on the leading space and leave
        // 75.
        bool first = line == lines.get();
        if (first) {
            EXPECT_LE(std::strlen("Subject: ") + word.size(), 76u) << "line '" << word << "'";
        } else {
            // The space marks a continuation of the header field. It is not part of the encoded
            // word and is removed before decoding.
            EXPECT_EQ(word.substr(0, 1), " ");
            word = word.substr(1);
            EXPECT_LE(word.size() + 1, 76u) << "line '" << word << "'";
        }
        EXPECT_LE(word.size(), 75u);
        const std::string head = "=?utf-8?b?";
        const std::string tail = "?=";
        EXPECT_EQ(word.compare(0, head.size(), head), 0) << word;
        EXPECT_GE(word.size(), head.size() + tail.size());
        // The EXPECT above does not stop the function. Without this guard the unsigned subtraction
        // for the base64 length would wrap on a short word.
        if (word.size() < head.size() + tail.size())
            continue;
        EXPECT_EQ(word.substr(word.size() - tail.size()), tail) << word;
        std::string b64 = word.substr(head.size(), word.size() - head.size() - tail.size());
        // Checked separately because g_base64_decode skips characters outside its alphabet, so
        // stray ones would not show in the decoded bytes.
        EXPECT_EQ(b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos)
            << b64;
        gsize len = 0;
        guchar *bytes = g_base64_decode(b64.c_str(), &len);
        // Built with the explicit length, since the decoded bytes are data and not a terminated
        // string. The chunk is a copy, so the buffer can be freed next.
        chunks.emplace_back(reinterpret_cast<const char *>(bytes), len);
        g_free(bytes);
    }
    return chunks;
}

// Base64 writes 4 characters for each started group of 3 bytes, and the head and tail add 12. So
// 39 bytes give 52 + 12 = 64, while 40 bytes give 56 + 12 = 68, and the 9 of "Subject: " push that
// past 76.
TEST(SubjectTest, ShortSubjectsStayOneWord) {
    // 39 ASCII bytes give "Subject: " plus a word of 64 characters: 73.
    std::string fits(39, 'x');
    GCharPtr form(notify::encode_subject(fits.c_str()));
    EXPECT_EQ(std::strstr(form.get(), "\r\n"), nullptr);
    auto chunks = decode_folded_subject(form.get());
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], fits);

    // One byte more would make a line of 77 characters.
    std::string longer(40, 'x');
    GCharPtr folded(notify::encode_subject(longer.c_str()));
    // Searching for the space too proves that the break is a fold and not the start of a new
    // header line.
    EXPECT_NE(std::strstr(folded.get(), "\r\n "), nullptr);
}

TEST(SubjectTest, LongSubjectsFoldIntoWordsOfWholeCharacters) {
    std::string ascii;
    for (int i = 0; i < 30; i++)
        ascii += "Door opened at the north gate. ";
    // Mixes characters of one to four bytes in a 26-byte pattern, so the places where a word could
    // be cut fall at varying points inside characters.
    std::string multibyte;
    for (int i = 0; i < 25; i++)
        multibyte += "\xC3\x84nderung \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC ";
    // A word of 75 characters has room for 60 of base64, which is 45 bytes. That is no multiple of
    // 4, so cutting by bytes alone would split one of these characters; 11 whole ones take 44
    // bytes.
    std::string four_byte;
    for (int i = 0; i < 40; i++)
        four_byte += "\xF0\x9F\x98\x80";

    for (const std::string *subject : {&ascii, &multibyte, &four_byte}) {
        LogCapture log;
        GCharPtr form(notify::encode_subject(subject->c_str()));
        ASSERT_NE(form, nullptr);
        auto chunks = decode_folded_subject(form.get());
        EXPECT_GT(chunks.size(), 1u);
        std::string joined;
        for (const auto &chunk : chunks) {
            // Needed beside the next check, because g_utf8_validate accepts an empty range.
            EXPECT_FALSE(chunk.empty());
            // Each word must be valid by itself, as a mail reader decodes the words one at a time.
            EXPECT_TRUE(g_utf8_validate(chunk.data(), static_cast<gssize>(chunk.size()), nullptr))
                << "a word splits a character";
            joined += chunk;
        }
        // The chunks are joined with nothing between them: the fold's white space disappears on
        // decoding, so spaces of the subject have to be inside the words.
        EXPECT_EQ(joined, *subject);
        EXPECT_TRUE(log.lines().empty());
    }
}

// A long subject that is not UTF-8 (an event name in Latin-1) is folded
// like any other: no 8-bit line, none longer than 76.
TEST(SubjectTest, LongInvalidUtf8IsFoldedWithReplacementCharacters) {
    std::string subject;
    // The literals are split because a hex escape takes in all hex digits that follow: "\xFCd" in
    // one piece would be read as a single escape.
    for (int i = 0; i < 300; i++)
        subject +=
            "T\xFC"
            "r S\xFC"
            "d ";
    LogCapture log;
    GCharPtr form(notify::encode_subject(subject.c_str()));
    ASSERT_NE(form, nullptr);
    // unsigned char matters: where char is signed, a byte such as 0xFC would be negative and pass
    // the comparison.
    for (unsigned char c : std::string(form.get()))
        ASSERT_LT(c, 0x80u) << form.get();
    std::string joined;
    // The decoder also checks the line lengths, so this loop covers the limit of 76 as well as the
    // text.
    for (const auto &chunk : decode_folded_subject(form.get()))
        joined += chunk;
    std::string expected;
    for (int i = 0; i < 300; i++)
        expected +=
            "T\xEF\xBF\xBD"
            "r S\xEF\xBF\xBD"
            "d ";
    EXPECT_EQ(joined, expected);
    // The subject holds 600 bad bytes, yet the whole list must be one warning.
    EXPECT_EQ(log.lines(), std::vector<LogLine> {kNotUtf8});
}

// ---- header block ----------------------------------------------------------

const char kDate[] = "Tue, 05 Mar 2024 14:03:07 +0100";

// Pins the complete block, including the order of the fields and the empty line that ends the
// headers. The subject and date are written as passed in.
TEST(SmtpHeadersTest, HeaderBlockBytes) {
    LogCapture log;
    GCharPtr headers(
        generate_smtp_headers("alarm@cam.test", "a@x.test, b@x.test", "=?utf-8?b?RG9vciBvcGVuZWQ=?=", kDate));
    EXPECT_EQ(str(headers.get()),
              "To: a@x.test, b@x.test\r\n"
              "From: alarm@cam.test\r\n"
              "Subject: =?utf-8?b?RG9vciBvcGVuZWQ=?=\r\n"
              "Date: Tue, 05 Mar 2024 14:03:07 +0100\r\n"
              "MIME-version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: BASE64\r\n"
              "\r\n");
    EXPECT_TRUE(log.lines().empty());
}

// Text after a break is dropped, since it would otherwise stand as a header line of its own. A
// break at the start is skipped and still logged, so "\rt@x" gives "t@x". An absent, empty or
// breaks-only address leaves its header in place with no value.
TEST(SmtpHeadersTest, AddressesKeepOnlyTheirFirstLine) {
    struct Case {
        const char *from;
        const char *to;
        const char *from_header;
        const char *to_header;
        std::vector<LogLine> logs;
    } cases[] = {
        {nullptr, nullptr, "From: \r\n", "To: \r\n", {}},
        {"", "", "From: \r\n", "To: \r\n", {}},
        {"f@x\r\nBcc: evil@x",
         "t@x\nBcc: evil@x",
         "From: f@x\r\n",
         "To: t@x\r\n",
         {kFromNewline, kToNewline}},
        {"\r\n", "t@x", "From: \r\n", "To: t@x\r\n", {kFromNewline}},
        {"f@x", "\rt@x", "From: f@x\r\n", "To: t@x\r\n", {kToNewline}},
    };
    for (const auto &c : cases) {
        LogCapture log;
        GCharPtr headers(generate_smtp_headers(c.from, c.to, "S", kDate));
        std::string h = str(headers.get());
        // Ends after the Date line; the fixed lines that follow are covered by HeaderBlockBytes.
        std::string expected =
            std::string(c.to_header) + c.from_header + "Subject: S\r\nDate: " + kDate + "\r\n";
        EXPECT_EQ(h.substr(0, expected.size()), expected) << "from " << str(c.from);
        EXPECT_EQ(log.lines(), c.logs) << "from " << str(c.from);
    }
}

// To lists every parsed mailbox joined by ", ", From the first one; both in
// their 7-bit header form.
TEST(SmtpHeadersTest, AddressesAreWrittenFromTheirParsedMailboxes) {
    // Comma, semicolon and space all separate mailboxes. A group such as "Team: a@x, b@x;" is
    // reduced to its members, and a comment in parentheses is dropped. A quoted name keeps its
    // quotes, so its comma does not split it. Just the word with non-ASCII letters is encoded:
    // "S\xC3\xBC" "d" becomes "U8O8ZA==". Text without an address leaves the header empty.
    struct Case {
        const char *from;
        const char *to;
        const char *from_header;
        const char *to_header;
    } cases[] = {
        {"cam@x", "a@x; b@x c@x", "From: cam@x", "To: a@x, b@x, c@x"},
        {"Camera 1 <cam@x>", "\"Ops, Team\" <ops@x>", "From: Camera 1 <cam@x>", "To: \"Ops, Team\" <ops@x>"},
        {"cam@x (Camera North)", "Team: a@x, b@x;", "From: cam@x", "To: a@x, b@x"},
        {"Kamera S\xC3\xBC"
         "d <cam@x>",
         "ops@x", "From: Kamera =?utf-8?b?U8O8ZA==?= <cam@x>", "To: ops@x"},
        {"a@x, b@x", "\"ops@x\" <ops@x>", "From: a@x", "To: \"ops@x\" <ops@x>"},
        {"nobody", "nobody here", "From: ", "To: "},
    };
    for (const auto &c : cases) {
        LogCapture log;
        GCharPtr headers(generate_smtp_headers(c.from, c.to, "S", kDate));
        const std::string expected = std::string(c.to_header) + "\r\n" + c.from_header + "\r\nSubject: S\r\n";
        EXPECT_EQ(str(headers.get()).substr(0, expected.size()), expected)
            << "from " << c.from << ", to " << c.to;
        EXPECT_TRUE(log.lines().empty()) << "the header block logs nothing about dropped mailboxes";
    }
}

// ---- date ------------------------------------------------------------------------

// "%a, %d %b %Y %T %z" in the C locale.
bool is_c_locale_date(const char *date) {
    // Checks the form and not the moment, because format_mail_date() takes no time argument. The
    // seconds may reach 60 for a leap second. A match is 31 characters: 5 for the day name and
    // comma, 12 for the date, 9 for the time and 5 for the offset.
    return g_regex_match_simple(
        "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}$",
        date, static_cast<GRegexCompileFlags>(0), static_cast<GRegexMatchFlags>(0));
}

TEST(MailDateTest, CLocaleFormatOf31Characters) {
    // Exactly 31 characters and the terminator. The fill with "x" keeps leftover zero bytes from
    // passing for a terminator.
    char date[32];
    std::memset(date, 'x', sizeof date);
    notify::format_mail_date(date);
    EXPECT_EQ(std::strlen(date), 31u);
    EXPECT_TRUE(is_c_locale_date(date)) << date;
}

TEST(MailDateTest, EnglishNamesUnderAGermanHostLocale) {
    locale_t de = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
    if (de == static_cast<locale_t>(0))
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (localedef -i de_DE -f UTF-8 de_DE.UTF-8)";

    // German names are in effect for this thread: a day and month name
    // formatted here differ from the C locale's for some date of the week.
    struct tm tue {};
    // tm_year counts from 1900 and tm_mon from 0, so these fields mean 5 March 2024. The weekday
    // is set by hand because strftime reads tm_wday and does not work it out.
    tue.tm_year = 124;
    tue.tm_mon = 2;
    tue.tm_mday = 5;
    tue.tm_wday = 2;
    char probe[32];
    ASSERT_GT(strftime_l(probe, sizeof probe, "%a %b", &tue, de), 0u);
    // Guards the rest of the test: if the locale gave "Tue Mar", an English mail date below would
    // prove nothing.
    EXPECT_STREQ(probe, "Di M\xC3\xA4r");

    // Through the process locale ...
    std::string saved = setlocale(LC_TIME, nullptr);
    // The earlier name was copied into a std::string first, because a later setlocale call may
    // overwrite the text that its pointer refers to.
    ASSERT_NE(setlocale(LC_TIME, "de_DE.UTF-8"), nullptr);
    char date[32];
    notify::format_mail_date(date);
    EXPECT_EQ(std::strlen(date), 31u);
    EXPECT_TRUE(is_c_locale_date(date)) << date;
    // Formatting must leave the locale of the process as it was, not just return English names.
    EXPECT_STREQ(setlocale(LC_TIME, nullptr), "de_DE.UTF-8");
    setlocale(LC_TIME, saved.c_str());

    // ... and through this thread's locale.
    locale_t old = uselocale(de);
    // LC_TIME is restored by now, so German names can come only from the thread's locale, which
    // takes precedence over that of the process.
    notify::format_mail_date(date);
    EXPECT_TRUE(is_c_locale_date(date)) << date;
    // A zero argument only asks for the current locale, so this checks that the formatter left the
    // thread's setting alone.
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), de);
    // Has to come before freelocale, since a locale must not be freed while a thread still uses
    // it.
    uselocale(old);
    freelocale(de);
}

// ---- times after 2038 --------------------------------------------------------

// The first second past a 32-bit time_t and a leap day after it, in UTC, as
// the {time:...} expansion and the mail date show them (a 32-bit time_t
// would show 1901).
TEST_F(ComposeTest, TimesAfter2038) {
    if (sizeof(time_t) < 8)
        GTEST_SKIP() << "time_t has 32 bits in this build (NOTIFY_TIME64=ON gives it 64)";
    const std::string saved_tz = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
    // An unset TZ and an empty one both leave saved_tz empty but mean different zones, so the
    // restore at the end needs this flag.
    const bool had_tz = std::getenv("TZ") != nullptr;
    // Fixes the zone so that the table can hold exact texts and the offset is "+0000".
    setenv("TZ", "UTC0", 1);
    // Makes the C library read the new TZ; changing the environment alone need not affect later
    // conversions.
    tzset();
    struct Case {
        long long when;
        const char *expansion;
        const char *date;
    };
    // 2147483648 is 2 to the power 31, one more than a signed 32-bit count can hold.
    const Case cases[] = {
        {2147483648LL, "2038-01-19 03:14:08", "Tue, 19 Jan 2038 03:14:08 +0000"},
        {2214131696LL, "2040-02-29 12:34:56", "Wed, 29 Feb 2040 12:34:56 +0000"},
    };
    for (const Case &c : cases) {
        timeval tv {};
        tv.tv_sec = static_cast<time_t>(c.when);
        GCharPtr expanded(notify::a_formatstring("{time:%Y-%m-%d %H:%M:%S}", info_, &tv));
        // Between setting TZ and restoring it there are only EXPECT checks. A failing ASSERT would
        // return early and leave UTC in force for the tests that follow.
        EXPECT_EQ(str(expanded.get()), c.expansion) << c.when;
        char date[32];
        // Takes the time as an argument, unlike format_mail_date(), so that both outputs of a row
        // come from the same second.
        notify::format_mail_date_at(date, static_cast<time_t>(c.when));
        EXPECT_STREQ(date, c.date) << c.when;
    }
    if (had_tz)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// ---- the whole mail ------------------------------------------------------------

// The Message-ID line that compose_mail puts first, as a pattern for the
// domain that mail_domain() gives for email_from on this machine.
std::string message_id_pattern(const char *email_from) {
    GCharPtr domain(notify::mail_domain(email_from));
    // Escaping makes the dots of the domain match just dots. Without it "x.test" would also accept
    // "xatest".
    GCharPtr quoted(g_regex_escape_string(domain ? domain.get() : "localhost", -1));
    return std::string("^Message-ID: <[0-9a-f]{32}@") + quoted.get() + ">\r\n";
}

// Splits off the Message-ID line, checking it against the pattern.
std::string without_message_id(const std::string &headers, const char *email_from) {
    // The pattern is anchored at the start alone, so it proves that Message-ID is the first line
    // and lets the rest of the block follow.
    EXPECT_TRUE(g_regex_match_simple(message_id_pattern(email_from).c_str(), headers.c_str(),
                                     static_cast<GRegexCompileFlags>(0), static_cast<GRegexMatchFlags>(0)))
        << headers;
    const std::size_t end = headers.find("\r\n");
    // Without a line end the whole text is returned, so the caller's comparison fails with the
    // text in view; adding 2 to npos would wrap to 1.
    return end == std::string::npos ? headers : headers.substr(end + 2);
}

TEST_F(ComposeTest, ComposeMailBuildsHeadersAndMessage) {
    set(p_->email_from, "cam@x.test");
    set(p_->email_to, "ops@x.test");
    set(p_->subject, "{event_name} opened");
    set(p_->message, "ABC {event_id}");

    // The job made of the texts reads them from the start.
    notify::SendJobPtr job = notify::make_send_job(p_, notify::compose_mail(p_, info_, &tv_));
    ASSERT_NE(job, nullptr);
    // The composed texts now belong to the job, so they are read through it.
    const notify::Composition &texts = job->texts;

    std::string h = without_message_id(str(texts.smtp_headers.get()), "cam@x.test");
    const std::string head =
        "To: ops@x.test\r\nFrom: cam@x.test\r\nSubject: =?utf-8?b?RG9vciBvcGVuZWQ=?=\r\nDate: ";
    const std::string tail =
        "\r\nMIME-version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: BASE64\r\n\r\n";
    // An ASSERT, because the substr calls below throw when the start lies past the end. The 31 is
    // the length of the date, the one part here that differs from run to run.
    ASSERT_EQ(h.size(), head.size() + 31 + tail.size()) << h;
    EXPECT_EQ(h.substr(0, head.size()), head);
    EXPECT_TRUE(is_c_locale_date(h.substr(head.size(), 31).c_str())) << h;
    EXPECT_EQ(h.substr(head.size() + 31), tail);
    EXPECT_EQ(str(texts.message_text.get()), "ABC 17");
    EXPECT_EQ(job->payload.pos, 0u);
    // Between plain char pointers this compares addresses, so the payload has to refer to the
    // strings that the job itself holds.
    EXPECT_EQ(job->payload.headers, texts.smtp_headers.get());
    EXPECT_EQ(job->payload.message, texts.message_text.get());
    EXPECT_TRUE(log_.lines().empty());
}

// Without a message the mail still has its header block, and an empty text.
TEST_F(ComposeTest, ComposeMailWithoutSubjectOrMessage) {
    const notify::Composition texts = notify::compose_mail(p_, info_, &tv_);
    std::string h = without_message_id(str(texts.smtp_headers.get()), nullptr);
    // 28 characters are 6 for To, 8 for From and 11 for Subject, line ends included, plus "Dat".
    // The comparison stops before the date, which changes.
    EXPECT_EQ(h.substr(0, 28), "To: \r\nFrom: \r\nSubject: \r\nDat");
    // An empty text and not a null one, which str() would show as "<null>".
    EXPECT_EQ(str(texts.message_text.get()), "");
    EXPECT_TRUE(log_.lines().empty());
}

// Each mail gets an identifier of its own; the rest of the block is the
// same for the same inputs.
TEST_F(ComposeTest, EveryMailHasItsOwnMessageId) {
    set(p_->email_from, "Camera <cam@x.test>");
    set(p_->email_to, "ops@x.test");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; i++) {
        // The Composition is a temporary that ends with this statement, so its header text is
        // copied into a string.
        const std::string h = str(notify::compose_mail(p_, info_, &tv_).smtp_headers.get());
        // Called for its check; the result is not needed. The bare address works here because it
        // has the same domain as the form with a display name.
        without_message_id(h, "cam@x.test");
        ids.push_back(h.substr(0, h.find("\r\n")));
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
    // Shows that the identifier is added by compose_mail(): the header function alone gives equal
    // bytes for equal inputs and no Message-ID.
    GCharPtr a(generate_smtp_headers("Camera <cam@x.test>", "ops@x.test", "S", kDate));
    GCharPtr b(generate_smtp_headers("Camera <cam@x.test>", "ops@x.test", "S", kDate));
    EXPECT_EQ(str(a.get()), str(b.get()));
    EXPECT_EQ(std::strstr(a.get(), "Message-ID"), nullptr);
}

TEST_F(ComposeTest, ComposeMailFoldsALongSubjectWithinLineLimits) {
    set(p_->email_from, "cam@x.test");
    set(p_->email_to, "ops@x.test");
    std::string subject;
    for (int i = 0; i < 12; i++)
        subject += "{event_name} \xC3\x84nderung auf {video_source}. ";
    set(p_->subject, subject.c_str());
    // Each of the 12 repeats expands to 29 bytes, 348 in total. At 45 bytes or fewer per encoded
    // word, the subject cannot stay on one line.
    std::string h = str(notify::compose_mail(p_, info_, &tv_).smtp_headers.get());
    notify::GStrvPtr lines(g_strsplit(h.c_str(), "\r\n", -1));
    int continuation = 0;
    for (gchar **line = lines.get(); *line != nullptr; line++) {
        // Applies to each line of the block, not just to those of the subject.
        EXPECT_LE(std::strlen(*line), 76u) << *line;
        if ((*line)[0] == ' ')
            continuation++;
    }
    // Without this the limit check could pass on a subject that was never folded, for example one
    // that came out empty.
    EXPECT_GT(continuation, 0);
}

}  // namespace
