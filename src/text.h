// Small text rules shared by composition, validation, the worker and the
// driver: the first line of a configured text, the line-break test and the
// methods that carry a body.
#pragma once

#include <glib.h>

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

}  // namespace notify
