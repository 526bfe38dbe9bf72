// Bodies that stay valid whatever the event says: hostile event texts sent
// through a JSON and a form template to the scriptable HTTP peer, each body
// as received parsed by Python's json and urllib.parse and compared with the
// event text; a text/plain body, and a body without header lines (which
// libcurl labels as a form), arrives as the plain expansion, byte for byte.
#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_peers.h"
#include "plugin_host.h"
#include "process.h"

using namespace testsupport;

namespace {

// The event texts that would break a body inserted as they are.
struct Hostile {
    const char *name;
    std::string text;
};

std::string long_name() {
    // 64 KB of the characters that need escaping in either media type,
    // whole UTF-8 characters only.
    const std::string piece = "\"\\\r\n\t\x01&=%+{}\xc3\xa9\xf0\x9f\x9a\xaa ";
    std::string text;
    while (text.size() + piece.size() <= 64 * 1024)
        text += piece;
    text.append(64 * 1024 - text.size(), 'x');
    return text;
}

std::vector<Hostile> hostile_texts() {
    std::string controls;
    for (char c = 1; c < 0x20; ++c)
        controls += c;
    controls += '\x7f';
    return {
        {"quotes and backslash", "Door \"A\" \\ left"},
        {"backslash sequences", "\\\\server\\share\\ \\u0041 \\\" \\n"},
        {"line breaks", "line1\r\nline2\n\rend\r"},
        {"tab", "a\tb\t"},
        {"control bytes", controls},
        {"form delimiters", "a&b=c%20d%+e;f#g?h=&"},
        {"braces", "{event_id}{{x}}}{ {"},
        {"emoji and accents", "\xf0\x9f\x9a\xaa open \xf0\x9f\x98\x80 \xc3\xa4 \xe2\x82\xac"},
        {"invalid UTF-8", "\xff\xfe ok \xc0\xaf \xe2\x82 \xed\xa0\x80 \x80 \xf4\x90\x80\x80 end\xe2"},
        {"64 KB name", long_name()},
    };
}

// Parses the body file (argv[2]) as the media type argv[1] says, strictly,
// and compares it with the object the templates below describe, the event
// text (argv[3], raw bytes) decoded as UTF-8 with U+FFFD for what is not.
constexpr const char *kCheck = R"PY(
import json, sys, urllib.parse
mode, body_path, value_path = sys.argv[1:4]
body = open(body_path, 'rb').read()
value = open(value_path, 'rb').read().decode('utf-8', 'replace')
try:
    if mode == 'json':
        got = json.loads(body.decode('utf-8'))
        want = {'event': value, 'user': value, 'fixed': 'a"b\\c\n{x}', 'time': '"\\%', 'n': 1}
    else:
        got = urllib.parse.parse_qs(body.decode('ascii'), keep_blank_values=True, strict_parsing=True)
        want = {'event': [value], 'user': [value], 'fixed': ['a b&c'], 'time': ['"\\%']}
except ValueError as e:
    print('not parsed:', e, ascii(body[:200]))
    sys.exit(1)
if got != want:
    print('got', ascii(got)[:600])
    print('want', ascii(want)[:600])
    sys.exit(1)
)PY";

// The templates: two event texts, literal text with the media type's own
// escapes, and a time conversion whose output needs escaping too.
constexpr const char *kJsonTemplate =
    R"({{"event":"{event_name}","user":"{user_string}","fixed":"a\"b\\c\n{{x}}","time":"{time:"\%%}","n":1}})";
constexpr const char *kFormTemplate =
    R"(event={event_name}&user={user_string}&fixed=a%20b%26c&time={time:"\%%})";

std::string status_ok() { return R"({"default": {"status": 200}})"; }

std::string lower_case(const std::string &text) {
    gchar *lower = g_ascii_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(lower);
    g_free(lower);
    return out;
}

struct Received {
    std::string content_type;  // the Content-Type line, without its CR LF
    std::string body;
};

// Sends one POST with the event text as event name and user string, and
// returns what the peer got.
Received send_one(HttpPeer &peer, const std::optional<std::string> &headers, const char *tmpl,
                  const std::string &text) {
    Received got;
    Params params {{"upload_url", peer.url("/b")}, {"method", "POST"}, {"body", tmpl}};
    if (headers)
        params["http_headers"] = *headers;
    Notifier n("http", params);
    EXPECT_TRUE(n.ok()) << n.create_error();
    const size_t before = peer.requests().size();
    auto r = send_and_wait(n, Params {{"TESSEL_EVENTNAME", text}, {"TESSEL_USER_STRING", text}});
    EXPECT_TRUE(r);
    if (r) {
        EXPECT_FALSE(r->has_error) << r->message;
    }
    const auto recs = peer.requests();
    EXPECT_EQ(recs.size(), before + 1);
    if (recs.size() == before + 1) {
        const std::string &rec = recs.back();
        const size_t end = rec.find("\r\n\r\n");
        // Header names in any case: lower-cased for the search only.
        const std::string lower = lower_case(rec.substr(0, end));
        const size_t at = lower.find("\r\ncontent-type: ");
        if (end != std::string::npos)
            got.body = rec.substr(end + 4);
        if (at != std::string::npos && at < end)
            got.content_type = rec.substr(at + 2, rec.find("\r\n", at + 2) - at - 2);
    }
    return got;
}

// Python's verdict on one received body ("" when it matched).
std::string parse_and_compare(const char *mode, const std::string &body, const std::string &text) {
    TempDir dir;
    write_file(dir.file("body"), body);
    write_file(dir.file("value"), text);
    std::string output;
    const int rc =
        run_command({"/usr/bin/python3", "-c", kCheck, mode, dir.file("body"), dir.file("value")}, &output);
    return rc == 0 ? std::string() : "exit " + std::to_string(rc) + ": " + output;
}

struct MediaCase {
    const char *name;
    std::optional<std::string> headers;  // nullopt: no "http_headers" parameter
    const char *content_type;            // the line that goes out
    const char *mode;                    // how Python parses the body
    const char *tmpl;
};

}  // namespace

TEST(BodyEscaping, HostileEventTextsKeepJsonAndFormBodiesValid) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(status_ok());
    ASSERT_TRUE(peer.ok());
    const std::vector<MediaCase> media {
        {"json", std::string("Content-Type: application/json"), "Content-Type: application/json", "json",
         kJsonTemplate},
        {"form", std::string("X-A: 1\nContent-Type: application/x-www-form-urlencoded"),
         "Content-Type: application/x-www-form-urlencoded", "form", kFormTemplate},
    };
    for (const auto &m : media) {
        for (const auto &h : hostile_texts()) {
            SCOPED_TRACE(std::string(m.name) + ": " + h.name);
            const Received got = send_one(peer, m.headers, m.tmpl, h.text);
            EXPECT_EQ(got.content_type, m.content_type);
            EXPECT_EQ(parse_and_compare(m.mode, got.body, h.text), "");
        }
    }
}

// Parameters and case of the media type, and the +json types, still pick
// JSON escaping.
TEST(BodyEscaping, JsonMediaTypeVariants) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(status_ok());
    ASSERT_TRUE(peer.ok());
    const std::string text = "Door \"A\" \\ left\r\n\x01\xff";
    for (const char *line :
         {"content-type: Application/JSON; charset=utf-8", "Content-Type: application/problem+json",
          "Content-Type: application/vnd.example.event+json;v=2"}) {
        SCOPED_TRACE(line);
        const Received got = send_one(peer, std::string(line), kJsonTemplate, text);
        EXPECT_EQ(got.content_type, line);
        EXPECT_EQ(parse_and_compare("json", got.body, text), "");
    }
}

// Any other media type gets the template expanded with the texts as they
// are, also the one the plug-in adds and a JSON look-alike; so does a body
// without header lines: libcurl labels it as a form by default, which is no
// type the user chose, and the plug-in adds no line of its own.
TEST(BodyEscaping, OtherMediaTypesGetThePlainExpansion) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(status_ok());
    ASSERT_TRUE(peer.ok());
    const std::vector<MediaCase> media {
        {"added text/plain", std::string("X-A: 1"), "Content-Type: text/plain", "", nullptr},
        {"text/plain with charset", std::string("Content-Type: text/plain; charset=utf-8"),
         "Content-Type: text/plain; charset=utf-8", "", nullptr},
        {"json-seq", std::string("Content-Type: application/json-seq"), "Content-Type: application/json-seq",
         "", nullptr},
        {"no header lines", std::nullopt, "Content-Type: application/x-www-form-urlencoded", "", nullptr},
    };
    const char *tmpl = R"(name={event_name} "{user_string}" {{x}} {unknown} {time:"\%%} {)";
    for (const auto &m : media) {
        for (const auto &h : hostile_texts()) {
            SCOPED_TRACE(std::string(m.name) + ": " + h.name);
            const Received got = send_one(peer, m.headers, tmpl, h.text);
            EXPECT_EQ(got.content_type, m.content_type);
            const std::string expected = "name=" + h.text + " \"" + h.text + "\" {x} {unknown} \"\\% {";
            EXPECT_EQ(got.body.size(), expected.size());
            EXPECT_TRUE(got.body == expected) << testing::PrintToString(got.body.substr(0, 200));
        }
    }
}
