// Small text rules shared by composition, validation and the transport: the
// first line of a configured text and the line-break test.
#pragma once

#include <glib.h>

namespace notify {

// The first line of text, or nullptr when it has none. The line starts after
// any leading carriage returns and then line feeds, and ends before the next
// carriage return or line feed. A g_free()d text.
gchar *take_first_line(const char *text) noexcept;

// True when text (nullptr allowed) holds a carriage return or a line feed.
bool has_line_break(const char *text) noexcept;

}  // namespace notify
