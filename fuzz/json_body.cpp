// JSON bodies: random event texts and a random time format through a fixed
// JSON template, expanded as the plug-in expands a body sent as
// application/json.
//
// Input: NUL-separated fields
//   the seven event texts (event_name, event_id, video_source, trigger,
//   motion_window, user_string, start_time), then the time format (its
//   braces dropped, so that it stays one placeholder). A field that is not
//   there is absent.
//
// Checks: the body is one JSON object (RFC 8259, parsed strictly: no control
// characters in strings, only the escapes of section 7, valid UTF-8, nothing
// after it) with exactly the template's members in its order, every value a
// string; the template's own member decodes to its fixed text; every other
// value is valid UTF-8, equals its event text (or the time output) exactly
// when that is valid UTF-8, and otherwise holds more U+FFFD than it does.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "body_template.h"
#include "fuzz_support.h"
#include "notify_internal.h"
#include "tessel.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
    fuzzsupport::fail("json_body", what, detail);
}

const char *const kKeys[] = {"event_name",    "event_id",    "video_source", "trigger",
                             "motion_window", "user_string", "start_time"};
constexpr size_t kEventFields = sizeof(kKeys) / sizeof(kKeys[0]);
// Escapes of the template's own text, which must reach the receiver as written.
constexpr char kFixedTemplate[] = R"("fixed":"a\"b\\c\/\u00e4\n{{x}}")";
constexpr char kFixedText[] = "a\"b\\c/\xc3\xa4\n{x}";

// A strict reader of the one object the template gives.
class Reader {
public:
    explicit Reader(const std::string &text) : s_(text) {}

    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool at_end() const { return i_ == s_.size(); }
    void expect(char c) {
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != c)
            fail("expected another character", std::string("'") + c + "' " + context());
        ++i_;
    }
    bool peek(char c) {
        skip_ws();
        return i_ < s_.size() && s_[i_] == c;
    }

    // A string (the opening quote next), decoded to UTF-8.
    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            if (i_ >= s_.size())
                fail("unterminated string", context());
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                break;
            }
            if (c < 0x20)
                fail("control character in a string", context());
            if (c != '\\') {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            if (i_ + 1 >= s_.size())
                fail("escape at the end", context());
            const char e = s_[i_ + 1];
            i_ += 2;
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                out += code_point();
                break;
            default:
                fail("invalid escape", context());
            }
        }
        if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr))
            fail("string is not valid UTF-8", context());
        return out;
    }

    std::string context() const {
        const size_t from = i_ > 40 ? i_ - 40 : 0;
        return "at byte " + std::to_string(i_) + ": ..." + s_.substr(from, 80);
    }

private:
    // The UTF-8 form of a \uXXXX escape (the "\u" consumed); surrogates must
    // come in pairs.
    std::string code_point() {
        gunichar u = hex4();
        if (u >= 0xDC00 && u <= 0xDFFF)
            fail("lone low surrogate", context());
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                fail("lone high surrogate", context());
            i_ += 2;
            const gunichar low = hex4();
            if (low < 0xDC00 || low > 0xDFFF)
                fail("high surrogate without a low one", context());
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        }
        char buf[6];
        const gint n = g_unichar_to_utf8(u, buf);
        return std::string(buf, static_cast<size_t>(n));
    }
    gunichar hex4() {
        if (i_ + 4 > s_.size())
            fail("short \\u escape", context());
        gunichar u = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = g_ascii_xdigit_value(s_[i_ + k]);
            if (d < 0)
                fail("bad hex digit in \\u escape", context());
            u = u * 16 + static_cast<gunichar>(d);
        }
        i_ += 4;
        return u;
    }

    const std::string &s_;
    size_t i_ = 0;
};

size_t count_replacements(const std::string &text) {
    size_t n = 0;
    for (size_t at = text.find("\xef\xbf\xbd"); at != std::string::npos;
         at = text.find("\xef\xbf\xbd", at + 3))
        ++n;
    return n;
}

// A value against the text it was made from.
void check_value(const char *key, const std::string &value, const std::string &source) {
    if (g_utf8_validate(source.data(), static_cast<gssize>(source.size()), nullptr)) {
        if (value != source)
            fail("value differs from its valid UTF-8 text", key);
    } else if (count_replacements(value) <= count_replacements(source)) {
        fail("ill-formed bytes were not replaced", key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_log_set_default_handler(fuzzsupport::quiet_log, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Fields f(data, size);
    format_info *info =
        tessel_init_event_name(f.get(0), f.get(1), f.get(2), f.get(3), f.get(4), f.get(5), f.get(6));
    if (info == nullptr)
        fail("tessel_init_event_name failed", "");
    std::string format = f.get(7) != nullptr ? f.get(7) : "%Y-%m-%dT%H:%M:%S%z";
    for (char &c : format)
        if (c == '{' || c == '}')
            c = '_';
    timeval tv {};
    tv.tv_sec = 1709647387;

    std::string tmpl = "{{";
    for (const char *key : kKeys)
        tmpl += std::string("\"") + key + "\":\"{" + key + "}\",";
    tmpl += "\"time\":\"{time:" + format + "}\"," + kFixedTemplate + "}}";

    gchar *body = notify::expand_body(tmpl.c_str(), notify::BodyEscaping::kJson, nullptr, info, &tv);
    if (body == nullptr)
        fail("no body", tmpl);
    const std::string text(body);
    g_free(body);
    const std::string time_tmpl = "{time:" + format + "}";
    gchar *time_out = notify::a_formatstring(time_tmpl.c_str(), info, &tv);
    if (time_out == nullptr)
        fail("no time output", time_tmpl);
    const std::string time_text(time_out);
    g_free(time_out);

    Reader r(text);
    r.expect('{');
    for (size_t k = 0; k <= kEventFields + 1; ++k) {
        if (k > 0)
            r.expect(',');
        const std::string key = r.string();
        r.expect(':');
        if (!r.peek('"'))
            fail("value is not a string", r.context());
        const std::string value = r.string();
        if (k < kEventFields) {
            if (key != kKeys[k])
                fail("member out of order", key);
            check_value(kKeys[k], value, f.get(k) != nullptr ? f.get(k) : "");
        } else if (k == kEventFields) {
            if (key != "time")
                fail("member out of order", key);
            check_value("time", value, time_text);
        } else {
            if (key != "fixed")
                fail("member out of order", key);
            if (value != kFixedText)
                fail("the template's own text changed", value);
        }
    }
    r.expect('}');
    r.skip_ws();
    if (!r.at_end())
        fail("text after the object", r.context());

    tessel_exit(info);
    return 0;
}
