// Body templates expanded with the event's values escaped for the body's media
// type, so that a template that is valid JSON or a valid form stays valid
// whatever the event texts hold. The template's own text is never escaped.
#pragma once

#include <curl/curl.h>
#include <glib.h>
#include <sys/time.h>

#include "tessel.h"

namespace notify {

enum class BodyEscaping {
    kNone,  // values inserted as they are
    kJson,  // values escaped for a JSON string (RFC 8259 section 7)
    kForm,  // values percent-encoded as the query values are
};

// The escaping for a body sent with the header lines http_headers (the
// "http_headers" parameter; nullptr when it is not set). The first line whose
// name is "Content-Type:" (any case) gives the media type, its parameters
// after ";" left out and compared without regard to case:
// "application/json" and any "TYPE/SUBTYPE+json" give kJson,
// "application/x-www-form-urlencoded" gives kForm, any other type kNone.
// Without such a line the body goes out as "text/plain" (the line the worker
// adds): kNone. With nullptr no header list is set: kNone as well; libcurl
// then labels the body "application/x-www-form-urlencoded", but that label
// is its default, not a type the user chose.
BodyEscaping body_escaping(const char *http_headers) noexcept;

// text (NUL-terminated) as the inside of a JSON string: '"', '\' and the
// control characters U+0000 to U+001F escaped ("\n", "\r", "\t", "\b", "\f",
// else "\u00XX"), valid UTF-8 kept as it is, and every maximal ill-formed
// subsequence (the longest prefix of a well-formed sequence, or else one
// byte) replaced by U+FFFD. A g_free()d text; nullptr for nullptr.
gchar *json_escape(const char *text) noexcept;

// Expands tmpl for a body with the given escaping. kNone: exactly
// a_formatstring(tmpl, info, tv). Otherwise the template is expanded piece by
// piece (expand_pieces). curl is the handle for curl_easy_escape (kForm).
// A g_free()d text; nullptr for a null template or a failed allocation.
gchar *expand_body(const char *tmpl, BodyEscaping escaping, CURL *curl, format_info *info,
                   const struct timeval *tv) noexcept;

// The piecewise expansion behind expand_body: tmpl is cut into literal runs
// and brace groups ("{" NAME "}", NAME without braces) as the host's
// formatter reads them; every piece is expanded on its own with
// a_formatstring, and the expansion of a group is escaped when it is a
// value: when the group names an event text or a "time:" conversion, or when
// its expansion differs from its own text (a placeholder of another host).
// Literal runs, "{{", "}}" and unknown groups copied as written are never
// escaped. With kNone the result is a_formatstring's, byte for byte. A
// g_free()d text; nullptr for a null template or a failed allocation.
gchar *expand_pieces(const char *tmpl, BodyEscaping escaping, CURL *curl, format_info *info,
                     const struct timeval *tv) noexcept;

}  // namespace notify
