// Body templates with the event's values escaped for the body's media type.
#include "body_template.h"

#include <climits>
#include <cstring>

#include "expand.h"
#include "raii.h"

namespace notify {
namespace {

constexpr char kContentType[] = "Content-Type:";
constexpr std::size_t kContentTypeLen = sizeof(kContentType) - 1;
constexpr char kJsonSuffix[] = "+json";
constexpr std::size_t kJsonSuffixLen = sizeof(kJsonSuffix) - 1;
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The placeholders of the host's formatter that stand for event texts
// (include/tessel.h), and the prefix of its time conversion.
constexpr const char *kEventPlaceholders[] = {
    "event_name", "event_id", "video_source", "trigger", "motion_window", "user_string", "start_time",
};
constexpr char kTimePrefix[] = "time:";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The escaping for one media type (the value of a Content-Type line, with
// its parameters), compared without regard to case.
BodyEscaping escaping_of_media_type(const char *value, std::size_t len) {
    std::size_t start = 0;
    while (start < len && is_blank(value[start]))
        ++start;
    std::size_t end = start;
    while (end < len && value[end] != ';')
        ++end;
    while (end > start && is_blank(value[end - 1]))
        --end;
    GCharPtr type(g_ascii_strdown(value + start, static_cast<gssize>(end - start)));
    const char *t = type.get();
    const std::size_t n = end - start;
    BodyEscaping escaping = BodyEscaping::kNone;
    const char *slash = std::strchr(t, '/');
    if (std::strcmp(t, "application/json") == 0) {
        escaping = BodyEscaping::kJson;
    } else if (std::strcmp(t, "application/x-www-form-urlencoded") == 0) {
        escaping = BodyEscaping::kForm;
    } else if (slash != nullptr && slash != t) {
        // A structured syntax suffix (RFC 6839 section 3.1) after a subtype
        // of at least one character: application/problem+json, ...
        const std::size_t subtype_len = n - static_cast<std::size_t>(slash + 1 - t);
        if (subtype_len > kJsonSuffixLen && std::strcmp(t + n - kJsonSuffixLen, kJsonSuffix) == 0)
            escaping = BodyEscaping::kJson;
    }
    return escaping;
}

// Length of the well-formed UTF-8 sequence at p (before end), or 0 when the
// bytes there are ill-formed; then *bad is the length of the maximal
// ill-formed subpart to replace: the lead byte and the continuation bytes
// that still fit a well-formed sequence, at least one byte. The ranges are
// those of RFC 3629 section 4 (no overlong forms, surrogates or values past
// U+10FFFF).
std::size_t utf8_sequence(const unsigned char *p, const unsigned char *end, std::size_t *bad) {
    const unsigned lead = p[0];
    std::size_t need = 0;
    unsigned lo = 0x80;  // range of the first continuation byte
    unsigned hi = 0xBF;
    std::size_t length = 0;
    if (lead < 0x80) {
        length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if (lead == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        need = 2;
    } else if (lead == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    } else if (lead == 0xF4) {
        need = 3;
        hi = 0x8F;
    }
    if (length == 0 && need == 0) {
        *bad = 1;  // a byte that starts no sequence
    } else if (length == 0) {
        std::size_t i = 1;
        bool fits = true;
        while (fits && i <= need) {
            fits = p + i < end && p[i] >= (i == 1 ? lo : 0x80) && p[i] <= (i == 1 ? hi : 0xBF);
            if (fits)
                ++i;
        }
        if (fits)
            length = need + 1;
        else
            *bad = i;
    }
    return length;
}

// Appends the escape of the ASCII byte c, which needs one.
void append_json_escape(GString *out, unsigned char c) {
    static const char hex[] = "0123456789ABCDEF";
    switch (c) {
    case '"':
        g_string_append(out, "\\\"");
        break;
    case '\\':
        g_string_append(out, "\\\\");
        break;
    case '\n':
        g_string_append(out, "\\n");
        break;
    case '\r':
        g_string_append(out, "\\r");
        break;
    case '\t':
        g_string_append(out, "\\t");
        break;
    case '\b':
        g_string_append(out, "\\b");
        break;
    case '\f':
        g_string_append(out, "\\f");
        break;
    default:
        g_string_append(out, "\\u00");
        g_string_append_c(out, hex[c >> 4]);
        g_string_append_c(out, hex[c & 15]);
        break;
    }
}

void append_json_escaped(GString *out, const char *text, std::size_t len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + len;
    // Bytes that stay as they are go out in runs, not one at a time.
    const unsigned char *run = p;
    while (p < end) {
        const unsigned char c = *p;
        std::size_t keep = 0;  // bytes at p kept as they are
        std::size_t bad = 0;   // or bytes at p replaced by U+FFFD
        if (c >= 0x80)
            keep = utf8_sequence(p, end, &bad);
        else if (c >= 0x20 && c != '"' && c != '\\')
            keep = 1;
        if (keep > 0) {
            p += keep;
        } else {
            g_string_append_len(out, reinterpret_cast<const char *>(run), static_cast<gssize>(p - run));
            if (bad > 0) {
                g_string_append(out, kReplacement);
                p += bad;
            } else {
                append_json_escape(out, c);
                ++p;
            }
            run = p;
        }
    }
    g_string_append_len(out, reinterpret_cast<const char *>(run), static_cast<gssize>(p - run));
}

// True when the group "{name}" (name of len bytes) is one of the formatter's
// placeholders.
bool names_placeholder(const char *name, std::size_t len) {
    bool known =
        len >= sizeof(kTimePrefix) - 1 && std::strncmp(name, kTimePrefix, sizeof(kTimePrefix) - 1) == 0;
    for (const char *placeholder : kEventPlaceholders)
        known = known || (std::strlen(placeholder) == len && std::strncmp(name, placeholder, len) == 0);
    return known;
}

// Appends the expansion of piece (len bytes of the template); a value is
// escaped. False when the expansion or its escaping failed.
bool append_piece(GString *out, const char *piece, std::size_t len, bool group, BodyEscaping escaping,
                  CURL *curl, format_info *info, const struct timeval *tv) {
    GCharPtr text(g_strndup(piece, len));
    GCharPtr expanded(a_formatstring(text.get(), info, tv));
    bool ok = expanded != nullptr;
    const bool value =
        ok && group && escaping != BodyEscaping::kNone &&
        (names_placeholder(piece + 1, len - 2) || std::strcmp(expanded.get(), text.get()) != 0);
    if (ok && !value) {
        g_string_append(out, expanded.get());
    } else if (ok && escaping == BodyEscaping::kJson) {
        append_json_escaped(out, expanded.get(), std::strlen(expanded.get()));
    } else if (ok) {
        const std::size_t n = std::strlen(expanded.get());
        CurlStrPtr encoded(n <= INT_MAX ? curl_easy_escape(curl, expanded.get(), static_cast<int>(n))
                                        : nullptr);
        ok = encoded != nullptr;
        if (ok)
            g_string_append(out, encoded.get());
    }
    return ok;
}

}  // namespace

BodyEscaping body_escaping(const char *http_headers) noexcept {
    BodyEscaping escaping = BodyEscaping::kNone;
    if (http_headers != nullptr) {
        // The lines as the worker cuts them: at every CR and LF.
        bool found = false;
        const char *line = http_headers;
        while (!found && *line != '\0') {
            const std::size_t len = std::strcspn(line, "\r\n");
            if (len >= kContentTypeLen && g_ascii_strncasecmp(line, kContentType, kContentTypeLen) == 0) {
                found = true;
                escaping = escaping_of_media_type(line + kContentTypeLen, len - kContentTypeLen);
            }
            line += len;
            line += std::strspn(line, "\r\n");
        }
    }
    return escaping;
}

gchar *json_escape(const char *text) noexcept {
    gchar *escaped = nullptr;
    if (text != nullptr) {
        const std::size_t len = std::strlen(text);
        GString *out = g_string_sized_new(len + 16);
        append_json_escaped(out, text, len);
        escaped = g_string_free(out, FALSE);
    }
    return escaped;
}

gchar *expand_pieces(const char *tmpl, BodyEscaping escaping, CURL *curl, format_info *info,
                     const struct timeval *tv) noexcept {
    gchar *result = nullptr;
    if (tmpl != nullptr) {
        GString *out = g_string_sized_new(std::strlen(tmpl) + 64);
        bool ok = true;
        // The formatter's reading: "{{" and "}}" are literal braces; "{"
        // starts a group when a "}" follows before the next "{" or the end,
        // else it is a literal character. Literal runs are cut only before a
        // group, so that each expands on its own as it does in place.
        const char *run = tmpl;
        const char *p = tmpl;
        while (ok && *p != '\0') {
            const char *close = p[0] == '{' && p[1] != '{' ? p + 1 + std::strcspn(p + 1, "{}") : nullptr;
            if (close != nullptr && *close == '}') {
                if (p > run)
                    ok = append_piece(out, run, static_cast<std::size_t>(p - run), false, escaping, curl,
                                      info, tv);
                const std::size_t len = static_cast<std::size_t>(close + 1 - p);
                ok = ok && append_piece(out, p, len, true, escaping, curl, info, tv);
                p = close + 1;
                run = p;
            } else {
                p += (p[0] == '{' || p[0] == '}') && p[1] == p[0] ? 2 : 1;
            }
        }
        if (ok && p > run)
            ok = append_piece(out, run, static_cast<std::size_t>(p - run), false, escaping, curl, info, tv);
        result = g_string_free(out, !ok);
    }
    return result;
}

gchar *expand_body(const char *tmpl, BodyEscaping escaping, CURL *curl, format_info *info,
                   const struct timeval *tv) noexcept {
    // A body that needs no escaping goes through the formatter in one piece,
    // exactly as before, whatever syntax the host's formatter knows.
    return escaping == BodyEscaping::kNone ? a_formatstring(tmpl, info, tv)
                                           : expand_pieces(tmpl, escaping, curl, info, tv);
}

}  // namespace notify
