// The notifier's transfer handle: its one-time configuration from the
// parameters and the callbacks it runs (body sink, socket guard), plus the
// connection share of HTTP(S) notifiers.
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <cstddef>

#include "record.h"

namespace notify {

// Upper bound of a whole transfer in seconds, set on every handle at
// creation: CURLOPT_TIMEOUT of HTTP(S) handles; for mail handles the
// driver's own bound up to the end-of-data marker (perform_transfer), with
// CURLOPT_TIMEOUT at this bound plus g_final_reply_wait_s. Tests may lower it.
extern long g_transfer_timeout_s;

// How long a mail waits for the server's reply to the end-of-data marker, in
// seconds: 600 (RFC 5321, section 4.5.3.2.6), also the wait for each other
// reply of a mail or POP3 server (CURLOPT_SERVER_RESPONSE_TIMEOUT); set at
// creation. Tests may lower it.
extern long g_final_reply_wait_s;

// One-time, thread-safe libcurl global initialisation. False when it failed.
bool ensure_curl_global_init() noexcept;

// Creates and configures the notifier's transfer handle (proxy,
// authentication, TLS policy, mail server, recipients and sender, payload
// reader, socket guard, time-outs). A handle and recipient list the record
// holds already are released first; a share it holds (attach_share) is
// attached to the new handle. 1 on success, 0 after a failure (logged);
// whatever was made stays in the record. No send may use the handle
// meanwhile (reconfigure_notifier).
int configure_handle(NotifyPlugin *plugin) noexcept;

// Sets option from the parameter key; 1 when set or the parameter is missing
// or empty, 0 when libcurl refused it (logged).
int set_option_from_param(NotifyPlugin *plugin, const char *key, CURLoption option) noexcept;

// Sets the handle's user name and password from the login and password
// parameters when present is true, else clears them (a redirect hop to
// another host). An HTTP(S) notifier with OAuth carries the cached access
// token (oauth.h) instead, as its only credential; a mail notifier with
// OAuth keeps login as its user and carries the token too. False when
// libcurl refused a setting (logged).
bool set_credentials(NotifyPlugin *plugin, bool present) noexcept;

// Configures a handle of its own for the notifier's token request with the
// notifier's rules: only https, the TLS policy (the host's CA directory
// alone, validate_server_cert, without its warnings), the socket guard of
// HTTP(S) notifications (also for a mail notifier: the token endpoint is a
// web server), the notifier's socket list, no proxy from the environment (an
// HTTP(S) notifier's proxy_host and its settings apply), the connect limit,
// no signals, no wait for a hung name lookup where libcurl allows, and no
// connection kept after the request (it ends with the request). False
// when libcurl refused a setting (logged).
bool configure_token_handle(NotifyPlugin *plugin, CURL *curl) noexcept;

// Whether the parameter login_key or password_key is set and not empty.
bool credentials_set(const NotifyPlugin *plugin, const char *login_key, const char *password_key) noexcept;

// The mail server URL: scheme, host (bracketed when an IPv6 literal) and
// ":" port when port is not nullptr. nullptr for a missing scheme or host.
gchar *build_mail_url(const char *scheme, const char *host, const char *port) noexcept;

// Sets CURLOPT_URL of handle to build_mail_url(scheme, host, port). The
// CURLcode of the setting; CURLE_BAD_FUNCTION_ARGUMENT for a null handle and
// CURLE_URL_MALFORMAT for a null scheme or host, without touching the handle.
CURLcode apply_mail_url(CURL *handle, const char *scheme, const char *host, const char *port) noexcept;

// The meaning of a validate_server_cert text: verify for a missing or empty
// text and for "1", "true", "yes", "on"; skip for "0", "false", "no", "off"
// (any ASCII case); unknown for anything else, which verifies too.
enum class CertCheck { kVerify, kSkip, kUnknown };
CertCheck read_cert_check(const char *value) noexcept;

// True for a mail notifier whose encryption parameter asks for TLS (set,
// not empty and not "none").
bool mail_encrypted(const NotifyPlugin *plugin) noexcept;

// True when validate_server_cert applies to the notifier: HTTP(S)
// notifiers, mail notifiers with encryption, and every notifier with
// oauth2_token_url (its token request is https).
bool cert_check_applies(const NotifyPlugin *plugin) noexcept;

// Gives an HTTP(S) notifier's handle its share of connections, TLS sessions,
// resolved names and cookies, made at the first send, so that its sends to
// one server reuse the connection (and the cookie bound can edit the jar
// through a second handle). Cookies held from a share the engine released
// (held_cookies) go into the new one. False when it could not be made (the
// send then goes on without reuse, its cookies in the handle itself).
bool attach_share(NotifyPlugin *plugin) noexcept;

// libcurl callbacks of the notifier's handle: the response body sink and the
// socket callbacks (the mail payload reader is mail_payload.h's). Every socket is opened
// close-on-exec and listed in the NotifyPlugin at clientp (nullptr: not
// listed) until it is closed; a socket closed with bytes that never left it
// is reset (close_discarding_unsent). The HTTP(S) opener is the socket guard: it
// refuses loopback and unspecified destinations (logged); the mail opener
// opens any.
size_t discard_body(char *data, size_t size, size_t nmemb, void *userp) noexcept;
curl_socket_t open_guarded_socket(void *clientp, curlsocktype purpose,
                                  struct curl_sockaddr *address) noexcept;
curl_socket_t open_mail_socket(void *clientp, curlsocktype purpose, struct curl_sockaddr *address) noexcept;
int close_notification_socket(void *clientp, curl_socket_t fd) noexcept;

// Header callback: appends the data to the CaptureBuffer at userp, keeping at
// most its first 64 KB (the rest is taken and dropped). The bytes taken, 0
// for no data, no buffer or when memory runs out.
size_t capture_header(void *contents, size_t size, size_t nmemb, void *userp) noexcept;

// Socket-option callback: marks fd with the DSCP value at clientp (an int),
// as IP_TOS or IPV6_TCLASS by the socket's family; failures are logged. A
// null clientp or a value outside 0 to kMaxDscp marks nothing. Always
// CURL_SOCKOPT_OK.
int mark_socket_dscp(void *clientp, curl_socket_t fd, curlsocktype purpose) noexcept;

// The bytes in the send queues of the notifier's listed sockets, written and
// not yet acknowledged by their peers: it shrinks while a peer reads, also
// when libcurl writes nothing. Listed sockets that were closed behind the
// close callback's back are dropped first.
long notifier_send_queue(NotifyPlugin *plugin) noexcept;

}  // namespace notify
