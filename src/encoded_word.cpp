// RFC 2047 encoded words of UTF-8 text.
#include "encoded_word.h"

#include <cstring>

#include "raii.h"

namespace notify {
namespace {

constexpr char kWordStart[] = "=?utf-8?b?";
constexpr char kWordEnd[] = "?=";
// Each sizeof counts the terminating NUL, hence the two subtractions: 10 + 2 = 12 characters.
constexpr std::size_t kWordOverhead = sizeof(kWordStart) - 1 + sizeof(kWordEnd) - 1;
// A continuation line starts with one blank.
constexpr std::size_t kContinuationPrefix = 1;

// Length of the base64 text of n bytes.
constexpr std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }

// After the last whole character of [p, end) that keeps the bytes from p at
// most max_bytes.
const char *whole_chars_end(const char *p, const char *end, std::size_t max_bytes) noexcept {
    // q only ever rests on a character boundary. If even the first character exceeds max_bytes,
    // the result is p itself, an empty piece.
    const char *q = p;
    while (q < end) {
        const char *next = g_utf8_next_char(q);
        if (static_cast<std::size_t>(next - p) > max_bytes)
            break;
        q = next;
    }
    return q;
}

}  // namespace

std::size_t encoded_word_bytes(std::size_t room) noexcept {
    const std::size_t word = room < kMaxEncodedWord ? room : kMaxEncodedWord;
    // Dividing before multiplying keeps whole base64 groups: room 75 leaves 63 characters, 15
    // groups, 45 bytes. room must be at least kWordOverhead, or the unsigned subtraction wraps.
    return (word - kWordOverhead) / 4 * 3;
}

const char *encoded_word_end(const char *p, const char *end, std::size_t max_bytes, bool at_blank) noexcept {
    if (static_cast<std::size_t>(end - p) <= max_bytes)
        return end;
    if (at_blank) {
        // Searches backwards, so the blank found is the last that fits and stays at the end of
        // this word. A blank is one ASCII byte, so cutting after it splits no character.
        const char *q = p + max_bytes;
        while (q > p + 1 && q[-1] != ' ')
            --q;
        if (q != p + 1)
            return q;
    }
    return whole_chars_end(p, end, max_bytes);
}

gchar *encoded_word(const char *data, std::size_t len) noexcept {
    GCharPtr b64(g_base64_encode(reinterpret_cast<const guchar *>(data), len));
    return g_strconcat(kWordStart, b64.get(), kWordEnd, nullptr);
}

gchar *encode_utf8_words(const char *line, std::size_t prefix_len) noexcept {
    const std::size_t len = std::strlen(line);
    GString *out = g_string_sized_new(kWordOverhead + base64_length(len) + 16);
    if (prefix_len + kWordOverhead + base64_length(len) <= kMaxEncodedLine) {
        GCharPtr word(encoded_word(line, len));
        g_string_append(out, word.get());
    } else {
        const char *p = line;
        const char *end = line + len;
        // The first line shares its room with the prefix: after 9 characters, 67 remain, which
        // gives 39 bytes. The limit must be at least 4, or a long character would leave q at p and
        // the loop would never end.
        std::size_t limit = encoded_word_bytes(kMaxEncodedLine - prefix_len);
        while (p < end) {
            const char *q = encoded_word_end(p, end, limit, false);
            // Decoders drop the line break and blank between adjacent encoded words, so the text
            // joins up unchanged.
            if (p != line)
                g_string_append(out, "\r\n ");
            GCharPtr word(encoded_word(p, static_cast<std::size_t>(q - p)));
            g_string_append(out, word.get());
            p = q;
            limit = encoded_word_bytes(kMaxEncodedLine - kContinuationPrefix);
        }
    }
    return g_string_free(out, FALSE);
}

}  // namespace notify
