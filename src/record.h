// The notifier record: its fields, the table of the texts it copies from the
// host's parameters, and the functions that report for and release it.
#pragma once

#include <curl/curl.h>
#include <glib.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_smtp_notify.h"
#include "webhook.h"

namespace notify {
struct OAuthState;
class ConnectionKeeper;
struct SendJob;
// Releases a send's job (send_job.h); a waiting send's owner.
struct SendJobDeleter {
    void operator()(SendJob *job) const noexcept;
};
using WaitingSend = std::unique_ptr<SendJob, SendJobDeleter>;
}

// A socket of a notifier; the inode tells a descriptor number that was
// closed and given to another file apart from the socket.
struct NotifierSocket {
    curl_socket_t fd;
    unsigned long inode;
};

struct NotifyPlugin {
    PluginStateCallback state_cb;
    gpointer user_data;
    CURL *curl;
    GHashTable *params;  // the host's table; never changed or released
    // In-flight flag: set by plugin_start's claim, cleared (under state_lock,
    // send_ended signalled) when the send's FINISHED report begins.
    std::atomic<bool> send_lock;
    // The process that made the claim: in the child of a fork, a send
    // claimed before the fork runs (and ends) in the parent only.
    pid_t send_pid;
    std::mutex state_lock;  // guards stop_requested and multi; a start claims send_lock under it
    gchar *message;
    gint32 type;
    gchar *upload_url;
    gchar *parameters;
    // The URL of the latest composed HTTP(S) send, kept for the exported
    // send_http_notification, which sends it again; the send itself uses
    // its job's copy. Written by start_send while it holds the claim.
    gchar *request_url;
    gint32 qos;  // DSCP value; marks connections only from 0 to kMaxDscp
    gchar *method;
    gchar *body;
    gchar *http_headers;
    gchar *subject;
    gchar *pop_host;
    gchar *pop_port;
    gchar *pop_login;
    gchar *pop_password;
    gchar *email_to;
    gchar *email_from;
    gchar *oauth2_token_url;
    gchar *oauth2_client_id;
    gchar *oauth2_client_secret;
    gchar *oauth2_client_auth;
    gchar *oauth2_refresh_token;
    gchar *oauth2_scope;
    curl_slist *recipients;
    gboolean pop_before_smtp;
    gboolean stop_requested;  // under state_lock
    bool free_pending;        // plugin_free came from the FINISHED callback; its reporter only
    std::condition_variable send_ended;  // signalled, under state_lock, when send_lock clears

    CURLM *multi;              // the driver's multi handle while a transfer runs; under state_lock
    const char *send_refusal;  // static text: every send fails with it before anything is sent
                               // (credentials with line breaks, a proxy libcurl cannot parse)

    // Per notifier: HTTP(S) connections, TLS sessions and resolved names kept
    // across its sends; made at the first send (worker thread).
    CURLSH *share;

    // The OAuth token cache (oauth.h) of a notifier with oauth2_token_url;
    // nullptr without. Worker thread only.
    notify::OAuthState *oauth;

    // The notifier's open sockets, as its open and close callbacks saw them
    // (the transfer loop reads their send queues). Touched only by the worker
    // thread, or by the host's thread once no worker runs. Sockets past the
    // room are not listed.
    static constexpr int kSocketRoom = 8;
    NotifierSocket sockets[kSocketRoom];
    int socket_count;
    // The lines of libcurl's cookie list in the order the cookies were set,
    // oldest first (cookie_jar.h); worker thread only.
    std::vector<std::string> cookie_order;

    // The notifier's key of its reports (reporters.h), its use of the
    // delivery engine (engine.h; 0: none) and, for HTTP(S) notifiers, the
    // keeper through which the engine may close its kept connection.
    std::uint64_t report_key;
    unsigned long engine_ticket;
    notify::ConnectionKeeper *keeper;
    // The cookies of a share the engine released to close its kept
    // connection (Netscape lines), put back by the next attach_share.
    curl_slist *held_cookies;

    // HTTP(S): the key of webhook_secret (webhook.h) that signs every request
    // of a send; empty without one. Read at creation, never logged.
    notify::WebhookKey webhook_key;

    // queue_limit: how many composed sends may wait while one is in flight
    // (0: a start during a send is refused), read at creation; the waiting
    // sends in start order, under state_lock. The claim (send_lock) passes
    // from the send in flight to the first waiting one without clearing.
    unsigned queue_limit;
    std::deque<notify::WaitingSend> waiting;

    // retries: how many times a transient failed attempt of a send is tried
    // again (retry_policy.h), read at creation; 0: one attempt.
    unsigned retries;
};

namespace notify {

// The largest DSCP value (six bits). A qos outside 0 to kMaxDscp marks no
// connection: negative means none, a larger one is refused by validation.
inline constexpr gint32 kMaxDscp = 63;

// The notification types a parameter applies to.
enum ParamScope : unsigned { kForHttp = 1u << 0, kForMail = 1u << 1, kForAll = kForHttp | kForMail };

// A text parameter that creation copies into the record.
struct TextParam {
    const char *key;
    gchar *NotifyPlugin::*member;
    unsigned scope;  // ParamScope bits
};

// The host's keys that the plug-in reads by name from the host's table
// (lookup_param()): the parameters that only configure the handle or are
// checked where they are used, and the POP3 credentials, which the record
// keeps too (kTextParams).
namespace param {
inline constexpr char kLogin[] = "login";
inline constexpr char kPassword[] = "password";
inline constexpr char kHost[] = "host";
inline constexpr char kPort[] = "port";
inline constexpr char kEncryption[] = "encryption";
inline constexpr char kValidateServerCert[] = "validate_server_cert";
inline constexpr char kProxyHost[] = "proxy_host";
inline constexpr char kProxyPort[] = "proxy_port";
inline constexpr char kProxyLogin[] = "proxy_login";
inline constexpr char kProxyPassword[] = "proxy_password";
inline constexpr char kQos[] = "qos";
inline constexpr char kPopLogin[] = "pop_login";
inline constexpr char kPopPassword[] = "pop_password";
inline constexpr char kWebhookSecret[] = "webhook_secret";
inline constexpr char kQueueLimit[] = "queue_limit";
inline constexpr char kRetries[] = "retries";
}  // namespace param

// Every text parameter the record keeps; a new one costs one line here (and
// its field). Parameters that only configure the handle (proxy, login,
// encryption, ...) are read from the host's table when the handle is set up.
inline constexpr TextParam kTextParams[] = {
    {"message", &NotifyPlugin::message, kForAll},
    {"upload_url", &NotifyPlugin::upload_url, kForHttp},
    {"parameters", &NotifyPlugin::parameters, kForHttp},
    {"body", &NotifyPlugin::body, kForHttp},
    {"method", &NotifyPlugin::method, kForHttp},
    {"http_headers", &NotifyPlugin::http_headers, kForHttp},
    {"subject", &NotifyPlugin::subject, kForMail},
    {"email_from", &NotifyPlugin::email_from, kForMail},
    {"email_to", &NotifyPlugin::email_to, kForMail},
    {"pop_host", &NotifyPlugin::pop_host, kForMail},
    {"pop_port", &NotifyPlugin::pop_port, kForMail},
    {param::kPopLogin, &NotifyPlugin::pop_login, kForMail},
    {param::kPopPassword, &NotifyPlugin::pop_password, kForMail},
    {"oauth2_token_url", &NotifyPlugin::oauth2_token_url, kForAll},
    {"oauth2_client_id", &NotifyPlugin::oauth2_client_id, kForAll},
    {"oauth2_client_secret", &NotifyPlugin::oauth2_client_secret, kForAll},
    {"oauth2_client_auth", &NotifyPlugin::oauth2_client_auth, kForAll},
    {"oauth2_refresh_token", &NotifyPlugin::oauth2_refresh_token, kForAll},
    {"oauth2_scope", &NotifyPlugin::oauth2_scope, kForAll},
};

// The ParamScope bit of a notification type; 0 for an unknown type.
unsigned scope_of(gint32 type) noexcept;

// The host's value of a parameter, or nullptr when it is missing (or the
// record has no table).
const char *lookup_param(const NotifyPlugin *plugin, const char *key) noexcept;

// Releases every resource of a record, also of a half-built one. The record
// has no worker (see release_notifier). nullptr is allowed.
void free_record(NotifyPlugin *plugin) noexcept;

// Hands state and error (nullptr for none) to the host's state callback; the
// host owns error then. Without a callback the error is released.
void report_state(NotifyPlugin *plugin, gint32 state, GError *error);

}  // namespace notify
