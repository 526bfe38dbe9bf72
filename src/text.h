// Small text rules shared by composition, validation, the transport, the
// worker and the driver: the first line of a configured text, the line-break
// test, the methods that carry a body, and the escaped form in which text
// from a server reaches log lines and error records.
#pragma once

#include <glib.h>

#include <cstddef>

namespace notify {

// The first line of text, or nullptr when it has none. The line starts after
// any leading carriage returns and then line feeds, and ends before the next
// carriage return or line feed. A g_free()d text.
gchar *take_first_line(const char *text) noexcept;

// True when text (nullptr allowed) holds a carriage return or a line feed.
bool has_line_break(const char *text) noexcept;

// True for the HTTP methods whose requests carry the body template: POST,
// PUT and PATCH (case-sensitive, as validation accepts them). nullptr
// allowed.
bool is_body_method(const char *method) noexcept;
// text, or nullptr when it is nullptr or empty: an empty parameter counts as
// a missing one.
inline const char *non_empty(const char *text) noexcept {
    return text != nullptr && text[0] != '\0' ? text : nullptr;
}

// Whether escape_control_bytes keeps the line ends of a block of lines.
enum class LineEnds {
    kEscape,  // every CR and LF is escaped: the text fits on one log line
    kKeep,    // "\r\n" and a bare "\n" end a line and stay; a CR that ends no line is escaped
};

// The first n bytes of text (nullptr: none) with every byte that could act on
// a terminal or fake a line of its own written as an escape: CR, LF and TAB
// as "\r", "\n" and "\t", the other C0 bytes, DEL, the C1 controls (U+0080 to
// U+009F) and bytes that are not UTF-8 as "\xNN" (lower-case hex, one per
// byte). Everything else, the backslash included, is copied as it is. A
// g_free()d text; "" for nullptr.
gchar *escape_control_bytes(const char *text, std::size_t n, LineEnds ends = LineEnds::kEscape) noexcept;

// The same for a NUL-terminated text.
gchar *escape_control_bytes(const char *text, LineEnds ends = LineEnds::kEscape) noexcept;

}  // namespace notify
