// Header line limits and the RFC 2047 encoded words ("=?utf-8?b?...?=") of
// UTF-8 text, shared by the subject and the display names of mailboxes.
#pragma once

#include <glib.h>

#include <cstddef>

namespace notify {

// RFC 5322, section 2.1.1: a header line of at most 78 characters.
constexpr std::size_t kMaxLine = 78;
// RFC 2047, section 2: a line that holds an encoded word of at most 76
// characters, and an encoded word of at most 75.
constexpr std::size_t kMaxEncodedLine = 76;
constexpr std::size_t kMaxEncodedWord = 75;

// The most bytes of text whose encoded word fits in room characters and in
// kMaxEncodedWord: whole base64 groups of 3 bytes.
std::size_t encoded_word_bytes(std::size_t room) noexcept;

// Where the encoded word that starts at p of the valid UTF-8 text [p, end)
// ends when it holds at most max_bytes bytes (at least 4): end when the
// rest fits; with at_blank, after the last blank that lets the word fit,
// when there is one after p's first byte; else after the last whole
// character that fits.
const char *encoded_word_end(const char *p, const char *end, std::size_t max_bytes, bool at_blank) noexcept;

// The encoded word "=?utf-8?b?BASE64?=" of the len bytes at data. A
// g_free()d text.
gchar *encoded_word(const char *data, std::size_t len) noexcept;

// The encoded words of a valid UTF-8 line whose first line starts after
// prefix_len characters (such as "Subject: "): words of whole characters,
// joined by CR LF and a blank, each line at most kMaxEncodedLine characters
// long. One word when it fits. A g_free()d text.
gchar *encode_utf8_words(const char *line, std::size_t prefix_len) noexcept;

}  // namespace notify
