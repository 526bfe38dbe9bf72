// Text rules shared across the plug-in: first lines, line breaks, body
// methods, and the escaped form of server text.
#include "text.h"

#include <cstring>
#include <initializer_list>

namespace notify {

// Cuts the first line out of a text, tests for line breaks and body methods, and turns raw bytes
// into printable text. The escaping walks its input one unit at a time (a byte, a CRLF pair or a
// UTF-8 sequence) and either copies the unit or writes it in a backslash form. Returned strings
// are newly allocated and belong to the caller, who releases them with g_free.
gchar *take_first_line(const char *text) noexcept {
    gchar *line = nullptr;
    if (text != nullptr) {
        // For "\r\nabc\ndef" the leading CR and LF are skipped and the line is abc.
        const char *start = text + std::strspn(text, "\r");
        const char *cand_end = start + std::strcspn(start, "\r");
        while (start < cand_end && *start == '\n')
            start++;
        const char *end = start;
        while (end < cand_end && *end != '\n')
            end++;
        if (end > start)
            line = g_strndup(start, static_cast<gsize>(end - start));
    }
    return line;
}

bool has_line_break(const char *text) noexcept {
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// The match is exact and case-sensitive, so "post" is no body method; g_strcmp0 accepts a null
// method, which matches none.
bool is_body_method(const char *method) noexcept {
    for (const char *name : {"POST", "PUT", "PATCH"})
        if (g_strcmp0(method, name) == 0)
            return true;
    return false;
}

namespace {

void append_hex(GString *out, unsigned char byte) noexcept {
    static const char kHex[] = "0123456789abcdef";
    g_string_append(out, "\\x");
    g_string_append_c(out, kHex[byte >> 4]);
    g_string_append_c(out, kHex[byte & 0x0f]);
}

// Length of the UTF-8 sequence at p (at most n bytes) when it is valid and
// not a C1 control; 0 otherwise.
std::size_t printable_utf8_length(const char *p, std::size_t n) noexcept {
    // A sequence cut short by n yields -2 and an invalid one -1: e2 82 ac with only two bytes left
    // gives 0.
    const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(n));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || (c >= 0x80 && c <= 0x9f))
        return 0;
    return static_cast<std::size_t>(g_utf8_next_char(p) - p);
}

}  // namespace

gchar *escape_control_bytes(const char *text, std::size_t n, LineEnds ends) noexcept {
    GString *out = g_string_sized_new(n + 16);
    std::size_t i = 0;
    while (text != nullptr && i < n) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t utf8 = byte >= 0x80 ? printable_utf8_length(text + i, n - i) : 0;
        std::size_t taken = 1;
        // A CR is kept only as part of a CRLF pair; alone it could return a terminal's cursor to
        // the line start, so it is written as \r.
        if (ends == LineEnds::kKeep && (byte == '\n' || (byte == '\r' && i + 1 < n && text[i + 1] == '\n'))) {
            taken = byte == '\r' ? 2 : 1;
            g_string_append_len(out, text + i, static_cast<gssize>(taken));
        } else if (byte == '\r' || byte == '\n' || byte == '\t') {
            g_string_append_c(out, '\\');
            g_string_append_c(out, byte == '\r' ? 'r' : byte == '\n' ? 'n' : 't');
        } else if (byte < 0x20 || byte == 0x7f) {
            // A NUL within the n bytes becomes \x00, so the result is not cut short there.
            append_hex(out, byte);
        } else if (byte < 0x80) {
            g_string_append_c(out, static_cast<char>(byte));
        } else if (utf8 > 0) {
            taken = utf8;
            g_string_append_len(out, text + i, static_cast<gssize>(taken));
        } else {
            // Not UTF-8, or a C1 control (0x9b alone is a terminal's CSI):
            // each byte of it on its own.
            const auto next = i + 1 < n ? static_cast<unsigned char>(text[i + 1]) : 0u;
            taken = byte == 0xc2 && next >= 0x80 && next <= 0x9f ? 2 : 1;
            for (std::size_t k = 0; k < taken; ++k)
                append_hex(out, static_cast<unsigned char>(text[i + k]));
        }
        i += taken;
    }
    // A null text skips the loop and gives an empty string, not nullptr.
    return g_string_free(out, FALSE);
}

gchar *escape_control_bytes(const char *text, LineEnds ends) noexcept {
    return escape_control_bytes(text, text != nullptr ? std::strlen(text) : 0, ends);
}

}  // namespace notify
