// Body templates: the media type that picks the escaping, JSON escaping, and
// the piecewise expansion that escapes the event's values and nothing else.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>
#include <vector>

#include "body_template.h"
#include "notify_internal.h"
#include "raii.h"
#include "tessel.h"

namespace {

using notify::BodyEscaping;
using notify::GCharPtr;

std::string str(const gchar *s) { return s != nullptr ? std::string(s) : std::string("<null>"); }

const char *escaping_name(BodyEscaping e) {
    return e == BodyEscaping::kJson ? "json" : e == BodyEscaping::kForm ? "form" : "none";
}

TEST(BodyMediaType, PicksTheEscapingFromTheContentTypeLine) {
    struct Case {
        const char *headers;  // nullptr: no "http_headers" parameter
        BodyEscaping expected;
    };
    const std::vector<Case> cases {
        // No header list at all: libcurl's default form label goes out, but
        // the values are inserted as they are.
        {nullptr, BodyEscaping::kNone},
        // No Content-Type line: the worker adds text/plain.
        {"", BodyEscaping::kNone},
        {"X-Token: abc", BodyEscaping::kNone},
        {"X-Type: application/json", BodyEscaping::kNone},
        {"Content-Type: application/json", BodyEscaping::kJson},
        {"content-type:application/json", BodyEscaping::kJson},
        {"CONTENT-TYPE: Application/JSON", BodyEscaping::kJson},
        {"Content-Type: application/json; charset=utf-8", BodyEscaping::kJson},
        {"Content-Type: \tapplication/json \t;charset=utf-8", BodyEscaping::kJson},
        {"Content-Type: application/json \t", BodyEscaping::kJson},
        {"Content-Type: application/problem+json", BodyEscaping::kJson},
        {"Content-Type: application/vnd.api+JSON; ext=x", BodyEscaping::kJson},
        {"Content-Type: text/x+json", BodyEscaping::kJson},
        {"Content-Type: application/+json", BodyEscaping::kNone},
        {"Content-Type: +json", BodyEscaping::kNone},
        {"Content-Type: /x+json", BodyEscaping::kNone},
        {"Content-Type: application/json-seq", BodyEscaping::kNone},
        {"Content-Type: application/jsonx", BodyEscaping::kNone},
        {"Content-Type: application/x-www-form-urlencoded", BodyEscaping::kForm},
        {"Content-Type: Application/X-WWW-Form-Urlencoded; charset=UTF-8", BodyEscaping::kForm},
        {"Content-Type: multipart/form-data; boundary=x", BodyEscaping::kNone},
        {"Content-Type: text/plain", BodyEscaping::kNone},
        // An empty value makes libcurl send no Content-Type at all.
        {"Content-Type:", BodyEscaping::kNone},
        {"Content-Type: ; charset=utf-8", BodyEscaping::kNone},
        // Lines are cut at every CR and LF, as the worker cuts them.
        {"X-A: 1\r\nContent-Type: application/json\r\n", BodyEscaping::kJson},
        {"X-A: 1\rcontent-type: application/x-www-form-urlencoded", BodyEscaping::kForm},
        {"X-A: 1\n\n\nContent-Type: application/json", BodyEscaping::kJson},
        {"X-A: application/json\nContent-Type: text/csv", BodyEscaping::kNone},
        // The first Content-Type line counts.
        {"Content-Type: text/plain\nContent-Type: application/json", BodyEscaping::kNone},
        {"Content-Type: application/json\nContent-Type: text/plain", BodyEscaping::kJson},
        // Not a Content-Type line: the worker adds text/plain beside it.
        {"Content-Type : application/json", BodyEscaping::kNone},
        {" Content-Type: application/json", BodyEscaping::kNone},
        {"Content-Typo: application/json", BodyEscaping::kNone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers != nullptr ? c.headers : "<no header list>");
        EXPECT_STREQ(escaping_name(notify::body_escaping(c.headers)), escaping_name(c.expected));
    }
}

TEST(JsonEscape, EscapesQuotesBackslashesAndControlsKeepsUtf8ReplacesTheRest) {
    struct Case {
        const char *name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases {
        {"empty", "", ""},
        {"plain", "Door opened", "Door opened"},
        {"quotes and backslash", "Door \"A\" \\ left", "Door \\\"A\\\" \\\\ left"},
        {"short escapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
        {"other controls", "\x01\x1f\x0b\x1b", "\\u0001\\u001F\\u000B\\u001B"},
        {"not escaped", "/ ' { } & = % \x7f", "/ ' { } & = % \x7f"},
        {"two, three and four bytes", "\xc3\xa4 \xe2\x82\xac \xf0\x9f\x9a\xaa",
         "\xc3\xa4 \xe2\x82\xac \xf0\x9f\x9a\xaa"},
        {"last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        // Each maximal ill-formed subpart becomes one U+FFFD.
        {"lone continuation", "a\x80z", "a\xef\xbf\xbdz"},
        {"bytes that start nothing", "\xc0\xc1\xf5\xff", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong three bytes", "\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"truncated three bytes", "\xe2\x82z", "\xef\xbf\xbdz"},
        {"truncated four bytes at the end", "a\xf0\x9f\x9a", "a\xef\xbf\xbd"},
        {"truncated then a quote", "\xe2\"", "\xef\xbf\xbd\\\""},
        {"lead then lead", "\xc3\xc3\xa4", "\xef\xbf\xbd\xc3\xa4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GCharPtr escaped(notify::json_escape(c.text.c_str()));
        EXPECT_EQ(str(escaped.get()), c.expected);
    }
    EXPECT_EQ(notify::json_escape(nullptr), nullptr);
}

// Event data with hostile texts and a fixed time stamp.
class BodyTemplateTest : public ::testing::Test {
protected:
    void SetUp() override {
        curl_ = curl_easy_init();
        ASSERT_NE(curl_, nullptr);
        info_ = tessel_init_event_name("Door \"A\" \\ left", "a&b=c%d", "{event_id}", "line\r\nnext", nullptr,
                                       "\xc3\xa4\xff", "t\x01");
        ASSERT_NE(info_, nullptr);
        tv_.tv_sec = 1709647387;
    }
    void TearDown() override {
        tessel_exit(info_);
        curl_easy_cleanup(curl_);
    }
    std::string expand(const char *tmpl, BodyEscaping escaping) {
        GCharPtr text(notify::expand_body(tmpl, escaping, curl_, info_, &tv_));
        return str(text.get());
    }

    CURL *curl_ = nullptr;
    format_info *info_ = nullptr;
    timeval tv_ {};
};

// The pieces, expanded one by one without escaping, give the formatter's
// bytes: literal runs, "{{" and "}}", lone and unmatched braces, unknown
// groups, placeholders and time conversions in every neighbourhood.
TEST_F(BodyTemplateTest, PiecesWithoutEscapingGiveTheFormattersBytes) {
    const std::vector<const char *> templates {
        "",
        "plain text",
        "{event_name}",
        "{{\"event\":\"{event_name}\",\"id\":{event_id}}}",
        "{{{event_name}}}",
        "{{{{event_name}}}}",
        "}{event_name}{",
        "}}}{{{",
        "{",
        "}",
        "{}",
        "{{}}",
        "{a{event_name}",
        "{a{{b}",
        "{a{{event_name}",
        "{event_name}}}{event_id}",
        "x}y}}z{w",
        "{unknown}{event_name}{unknown}",
        "{Event_Name}{event_name }",
        "{motion_window}{start_time}{user_string}{trigger}{video_source}",
        "{time:%Y-%m-%d %H:%M:%S %z}|{time:}|{time:%q %%}|{time:\"\\}",
        "{time:{event_name}}",
        "{{time:%Y}}",
        "\\\"{event_name}\\\"",
        "{event_name}{event_name}{event_name}",
        "{ event_name}{\n}{\"}",
    };
    for (const char *tmpl : templates) {
        SCOPED_TRACE(tmpl);
        GCharPtr whole(notify::a_formatstring(tmpl, info_, &tv_));
        GCharPtr pieces(notify::expand_pieces(tmpl, BodyEscaping::kNone, curl_, info_, &tv_));
        EXPECT_EQ(str(pieces.get()), str(whole.get()));
        EXPECT_EQ(expand(tmpl, BodyEscaping::kNone), str(whole.get()));
    }
}

TEST_F(BodyTemplateTest, ValuesAreEscapedTheTemplatesTextIsNot) {
    struct Case {
        const char *name;
        const char *tmpl;
        BodyEscaping escaping;
        std::string expected;
    };
    const std::vector<Case> cases {
        {"json object", "{{\"event\":\"{event_name}\",\"id\":\"{event_id}\"}}", BodyEscaping::kJson,
         "{\"event\":\"Door \\\"A\\\" \\\\ left\",\"id\":\"a&b=c%d\"}"},
        {"json line break, invalid UTF-8 and a control byte",
         "[\"{trigger}\",\"{user_string}\",\"{start_time}\"]", BodyEscaping::kJson,
         "[\"line\\r\\nnext\",\"\xc3\xa4\xef\xbf\xbd\",\"t\\u0001\"]"},
        {"json keeps the template's own escapes", "{{\"a\\\"b\\\\\":\"x\\n{event_id}\"}}",
         BodyEscaping::kJson, "{\"a\\\"b\\\\\":\"x\\na&b=c%d\"}"},
        {"json value that looks like a placeholder", "\"{video_source}\"", BodyEscaping::kJson,
         "\"{event_id}\""},
        {"json missing value", "\"{motion_window}\"", BodyEscaping::kJson, "\"\""},
        {"json unknown groups and lone braces stay", "{unknown} { \"{event_id}\" } {\"x\"}",
         BodyEscaping::kJson, "{unknown} { \"a&b=c%d\" } {\"x\"}"},
        {"json time output", "\"{time:%s\"\\}\"", BodyEscaping::kJson, "\"1709647387\\\"\\\\\""},
        {"form", "event={event_name}&id={event_id}&k=v%20w", BodyEscaping::kForm,
         "event=Door%20%22A%22%20%5C%20left&id=a%26b%3Dc%25d&k=v%20w"},
        {"form line break and invalid UTF-8 bytes kept as bytes", "t={trigger}&u={user_string}",
         BodyEscaping::kForm, "t=line%0D%0Anext&u=%C3%A4%FF"},
        {"form value that looks like a placeholder", "s={video_source}", BodyEscaping::kForm,
         "s=%7Bevent_id%7D"},
        {"form braces of the template", "{{a}}={unknown}&b={time:%Y %%}", BodyEscaping::kForm,
         "{a}={unknown}&b=2024%20%25"},
        {"none", "{{\"event\":\"{event_name}\"}}", BodyEscaping::kNone, "{\"event\":\"Door \"A\" \\ left\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expand(c.tmpl, c.escaping), c.expected);
    }
}

TEST_F(BodyTemplateTest, NullTemplateGivesNull) {
    for (BodyEscaping e : {BodyEscaping::kNone, BodyEscaping::kJson, BodyEscaping::kForm}) {
        SCOPED_TRACE(escaping_name(e));
        EXPECT_EQ(notify::expand_body(nullptr, e, curl_, info_, &tv_), nullptr);
        GCharPtr empty(notify::expand_body("", e, curl_, info_, &tv_));
        EXPECT_EQ(str(empty.get()), "");
    }
}

// compose_http_request picks the escaping from the record's header lines.
TEST_F(BodyTemplateTest, ComposeEscapesForTheConfiguredContentType) {
    struct Case {
        const char *headers;
        std::string expected;
    };
    const std::vector<Case> cases {
        {"Content-Type: application/json", "{\"e\":\"Door \\\"A\\\" \\\\ left\"}"},
        {nullptr, "{\"e\":\"Door \"A\" \\ left\"}"},
        {"X-A: 1", "{\"e\":\"Door \"A\" \\ left\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers != nullptr ? c.headers : "<no header list>");
        NotifyPlugin plugin {};
        plugin.curl = curl_;
        plugin.upload_url = g_strdup("http://h/");
        plugin.body = g_strdup("{{\"e\":\"{event_name}\"}}");
        plugin.http_headers = g_strdup(c.headers);
        const notify::Composition texts = notify::compose_http_request(&plugin, info_, &tv_);
        EXPECT_EQ(str(texts.body_text.get()), c.expected);
        for (gchar *text : {plugin.upload_url, plugin.body, plugin.http_headers})
            g_free(text);
    }
}

}  // namespace
