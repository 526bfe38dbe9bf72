// The notifier record and the plug-in's internal operations. Everything here
// has hidden visibility; the exported entry points are in http_smtp_notify.h.
#pragma once

#include <curl/curl.h>
#include <glib.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "http_smtp_notify.h"

struct NotifyPlugin {
    PluginStateCallback state_cb;
    gpointer user_data;
    CURL *curl;
    GHashTable *params;             // the host's table; never changed or released
    GThread *worker;                // host's thread only
    std::atomic<bool> send_lock;    // in-flight flag: set by plugin_start, cleared by the worker
    std::mutex state_lock;          // guards stop_requested and multi
    gchar *message;
    gchar *message_text;
    gint32 type;
    gchar *upload_url;
    gchar *parameters;
    gchar *request_url;
    gint32 qos;
    gchar *method;
    gchar *body_text;
    gchar *body;
    gchar *http_headers;
    gchar *subject;
    gchar *smtp_headers;
    gchar *pop_host;
    gchar *pop_port;
    gchar *pop_login;
    gchar *pop_password;
    gchar *email_to;
    gchar *email_from;
    curl_slist *recipients;
    gboolean pop_before_smtp;
    gboolean stop_requested;        // under state_lock

    // Per-send state beyond the texts above.
    std::size_t payload_pos;        // read position of the mail payload; reset by compose_mail
    CURLM *multi;                   // the driver's multi handle while a transfer runs; under state_lock
    bool transfer_stopped;          // the last transfer was ended by a stop request (worker thread)
    long mail_reply_code;           // last reply code of the mail transfer of this send, 0 if none ran
    bool unsafe_credentials;        // a credential of the transfer holds a line break
    CURLSH *share;                  // HTTP(S): connection, TLS session and DNS cache across sends,
                                    // made at the first send (worker thread)
};

namespace notify {

// Releases every resource of a record, also a half-built one. Does not join
// the worker. nullptr is allowed.
void free_record(NotifyPlugin *plugin) noexcept;

// ---- composition (compose.cpp) -------------------------------------------

// Expands tmpl with formatstring(); a g_free()d text, or nullptr for a null
// template or a failed allocation.
gchar *a_formatstring(const char *tmpl, format_info *info, const struct timeval *tv) noexcept;

// Replaces request_url and, when a body template is set, fills body_text,
// the event's values escaped for the body's media type (body_template.h).
void compose_http_request(NotifyPlugin *plugin, format_info *info, const struct timeval *tv) noexcept;

// The first line of text (see the first-line rule in compose.cpp), or
// nullptr when it has none. A g_free()d text.
gchar *take_first_line(const char *text) noexcept;

// Fills buf (32 bytes) with the current local time as
// "%a, %d %b %Y %T %z" in the C locale, without touching the process locale.
void format_mail_date(char buf[32]) noexcept;

// The header form of an expanded subject (nullptr allowed): "" without a
// first line, one or more folded "=?utf-8?b?...?=" words for UTF-8, the raw
// first line otherwise. A g_free()d text.
gchar *encode_subject(const char *subject) noexcept;

// Builds smtp_headers and message_text for one mail; resets payload_pos.
void compose_mail(NotifyPlugin *plugin, format_info *info, const struct timeval *tv) noexcept;

// ---- transfer handle (transport.cpp) --------------------------------------

// Sets option from the parameter key; 1 when set or the parameter is missing
// or empty, 0 when libcurl refused it (logged).
int set_option_from_param(NotifyPlugin *plugin, const char *key, CURLoption option) noexcept;

// libcurl callbacks of the notifier's handle.
size_t discard_body(char *data, size_t size, size_t nmemb, void *userp) noexcept;
size_t read_mail_payload(char *buffer, size_t size, size_t nmemb, void *userp) noexcept;
curl_socket_t open_notification_socket(void *clientp, curlsocktype purpose,
                                       struct curl_sockaddr *address) noexcept;

// The mail server URL: scheme, host (bracketed when an IPv6 literal) and
// ":" port when port is not nullptr. nullptr for a missing scheme or host.
gchar *build_mail_url(const char *scheme, const char *host, const char *port) noexcept;

// The envelope sender of a from-text: its first line, and of that the address
// inside "<...>" when there is one. nullptr without a first line.
gchar *envelope_sender(const char *email_from) noexcept;

// The envelope recipients of a to-text: the tokens of its first line, cut at
// blanks, commas and semicolons, that hold an "@". nullptr when none is left.
curl_slist *build_recipients(const char *email_to) noexcept;

// Gives an HTTP(S) notifier's handle its share of connections, TLS sessions
// and resolved names, made at the first send, so that its sends to one server
// reuse the connection. False when it could not be made (the send then goes
// on without reuse).
bool attach_share(NotifyPlugin *plugin) noexcept;

// Total size of the mail payload of the send in flight (header block plus the
// base64 body in CRLF-terminated lines of 76 characters); 0 without
// message_text.
std::size_t mail_payload_size(const NotifyPlugin *plugin) noexcept;

// ---- transfer driver (driver.cpp) ----------------------------------------

// Drives handle to its end; nullptr or a g_free()d failure text.
char *perform_transfer(CURL *handle, NotifyPlugin *plugin) noexcept;

// Upper bound of a whole transfer in seconds (CURLOPT_TIMEOUT), set on every
// handle at creation; tests may lower it.
extern long g_transfer_timeout_s;

// ---- delivery worker (worker.cpp) ----------------------------------------

// Thread body of one send.
gpointer send_worker(gpointer data) noexcept;

// ---- helpers (util.cpp) ---------------------------------------------------

// url without its user information, as a g_free()d text (nullptr for nullptr).
gchar *display_url(const char *url) noexcept;

// True when text holds a carriage return or a line feed.
bool has_line_break(const char *text) noexcept;

// True when the user information of url, percent-decoded, holds a carriage
// return or a line feed.
bool url_userinfo_has_line_break(const char *url) noexcept;

// Releases message_text, smtp_headers and body_text and clears them.
void release_send_texts(NotifyPlugin *plugin) noexcept;

// One-time, thread-safe libcurl global initialisation. False when it failed.
bool ensure_curl_global_init() noexcept;

}  // namespace notify
