// Message composition: the HTTP request URL with its query string, and the
// mail's date, subject and header block (templates expanded by expand.h).
#pragma once

#include <glib.h>
#include <sys/time.h>
#include <time.h>

#include "record.h"
#include "raii.h"
#include "tessel.h"

namespace notify {

// The texts composition makes for one send; each empty where the
// notification type has none.
struct Composition {
    GCharPtr request_url;   // HTTP(S): the URL with its query
    GCharPtr body_text;     // HTTP(S) with a body template: the expanded body
    GCharPtr smtp_headers;  // mail: the Message-ID line, then the header block
    GCharPtr message_text;  // mail: the expanded message, "" without one
};

// key (NUL-terminated) as a query key: every byte that may not stand in a
// query (RFC 3986, section 3.4) as "%XX" with upper-case hex digits, that is
// bytes from 0x80 on, the controls, DEL, space, '"', "#", "<", ">", "[",
// "\\", "]", "^", "`", "{", "|", "}" and a "%" that two hex digits do not
// follow; every other byte as written, "+" and "%XX" escapes (in either
// case) included. A g_free()d text; nullptr for nullptr.
gchar *encode_query_key(const char *key) noexcept;

// The request URL for one event: upload_url up to its "#fragment", then the
// query: the expanded message as "Message=..." and each "key=value" of
// parameters with its key encoded by encode_query_key() and its value
// decoded, expanded and encoded again, joined by
// "&" and joined to upload_url with "?", or with "&" when upload_url has a
// query already (directly when it ends in "?" or "&"); then the fragment.
// Empty and malformed pieces are skipped (logged). A g_free()d text, or
// nullptr when plugin or upload_url is absent.
gchar *build_request_url(NotifyPlugin *plugin, format_info *info) noexcept;

// The texts of one HTTP(S) send: request_url (build_request_url) and, when
// a body template is set, body_text, the event's values escaped for the
// body's media type (body_template.h). Empty texts for a null plugin.
Composition compose_http_request(NotifyPlugin *plugin, format_info *info, const struct timeval *tv) noexcept;

// Fills buf (32 bytes) with the current local time as
// "%a, %d %b %Y %T %z" in the C locale, without touching the process locale.
void format_mail_date(char buf[32]) noexcept;

// The same for the time when instead of the current time.
void format_mail_date_at(char buf[32], time_t when) noexcept;

// The header form of an expanded subject (nullptr allowed): "" without a
// first line, else one or more folded "=?utf-8?b?...?=" words of the first
// line, each byte of it that is not UTF-8 replaced by U+FFFD (with the
// warning "string is not a valid UTF-8 string"), so that no line exceeds 76
// characters. A g_free()d text.
gchar *encode_subject(const char *subject) noexcept;

// The mail header block (To, From, Subject, Date, MIME lines, empty line):
// To lists the mailboxes of the first line of email_to, From the first
// mailbox of the first line of email_from, both parsed as address lists and
// written in their folded 7-bit header form (mailbox.h); line breaks in the
// addresses are logged. The same inputs give the same block. A g_free()d
// text, nullptr when memory runs out.
gchar *build_smtp_headers(const char *email_from, const char *email_to, const char *subject,
                          const char *date) noexcept;

// The texts of one mail: smtp_headers (a new Message-ID header, then the
// block of build_smtp_headers) and message_text (the expanded message, ""
// without one). Empty texts for a null plugin.
Composition compose_mail(NotifyPlugin *plugin, format_info *info, const struct timeval *tv) noexcept;

}  // namespace notify
