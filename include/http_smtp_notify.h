/*
 * http_smtp_notify: the notification plug-in's exported interface.
 *
 * The host drives one notifier in this order: plugin_create, plugin_validate,
 * plugin_initialize, any number of plugin_start (each possibly followed by
 * plugin_stop or plugin_abort), plugin_destroy, plugin_free. All of these are
 * called on the host's thread; PLUGIN_STATE_FINISHED arrives on the worker
 * thread of the send it ends. No function throws or crashes on bad input:
 * each function below that takes a notifier refuses NULL with a critical log
 * line ("<function> called without a notifier"), does nothing and returns
 * its failure value; only plugin_free takes NULL silently, as free() does.
 */
#ifndef HTTP_SMTP_NOTIFY_H
#define HTTP_SMTP_NOTIFY_H

#include <curl/curl.h>
#include <glib.h>

#include "tessel.h"
#include "vantor.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NOTIFY_EXPORT __attribute__((visibility("default")))
#else
#define NOTIFY_EXPORT
#endif

/* Notification types. */
#define NOTIFY_HTTP 1
#define NOTIFY_HTTPS 2
#define NOTIFY_SMTP 3

typedef struct NotifyPlugin NotifyPlugin;

/* Growable capture of header lines: data holds size bytes and a NUL (NULL
 * while nothing was captured); the owner releases data with free(). */
typedef struct CaptureBuffer {
    char *data;
    size_t size;
} CaptureBuffer;

/* Creates a notifier from the configuration node (tags "plugin",
 * "notification_type", "sofile") and the parameter table (read, never kept
 * beyond the notifier's life, never changed). unused1..3 are ignored.
 * Returns the notifier, or NULL with *error (when error is not NULL) set to a
 * HOST_ERR_CREATE record and a log line written. */
NOTIFY_EXPORT NotifyPlugin *plugin_create(XmlNode *node, GHashTable *params, gpointer unused1,
                                          gpointer unused2, gpointer unused3, PluginStateCallback state_cb,
                                          gpointer user_data, GError **error);

/* Releases a notifier and everything it owns. Called after plugin_destroy;
 * NULL is allowed. */
NOTIFY_EXPORT void plugin_free(NotifyPlugin *plugin);

/* Checks the configuration; reports PLUGIN_STATE_VALIDATED once, with a
 * HOST_ERR_PARAMS record when it is invalid. */
NOTIFY_EXPORT void plugin_validate(NotifyPlugin *plugin);

/* Reports PLUGIN_STATE_INITIALIZED. */
NOTIFY_EXPORT void plugin_initialize(NotifyPlugin *plugin);

/* Composes one notification from the event table (NULL allowed) and sends it
 * on a worker thread, which reports PLUGIN_STATE_FINISHED. A start while a
 * send is in flight is refused with a log line and reports nothing. */
NOTIFY_EXPORT void plugin_start(NotifyPlugin *plugin, GHashTable *event_info);

/* Reports PLUGIN_STATE_STOPPED; a send in flight goes on. */
NOTIFY_EXPORT void plugin_stop(NotifyPlugin *plugin);

/* Releases the composed texts of an idle notifier and reports
 * PLUGIN_STATE_ABORTED; a send in flight keeps its texts. */
NOTIFY_EXPORT void plugin_abort(NotifyPlugin *plugin);

/* Stops a send in flight, waits for its worker (whose FINISHED report comes
 * first) and reports PLUGIN_STATE_DESTROYED. */
NOTIFY_EXPORT void plugin_destroy(NotifyPlugin *plugin);

/* Always 0. The argument is ignored. */
NOTIFY_EXPORT int plugin_check_running(gpointer unused);

/* Creates and configures the notifier's transfer handle, releasing the one
 * it has (plugin_create made one already); the notifier keeps its cookies
 * and kept connection. 1 on success, 0 after a failure (logged) or for NULL;
 * whatever was made stays in the record. While a send of the notifier is in
 * flight it changes nothing, logs a warning and returns 0. */
NOTIFY_EXPORT int init_curl(NotifyPlugin *plugin);

/* Sets CURLOPT_URL of handle to scheme + host (bracketed when it is an IPv6
 * literal) + ":" port (only when port is not NULL). Returns the CURLcode of
 * the setting; CURLE_BAD_FUNCTION_ARGUMENT for a NULL handle and
 * CURLE_URL_MALFORMAT for a NULL scheme or host, without touching the handle. */
NOTIFY_EXPORT CURLcode set_mail_url(CURL *handle, const char *scheme, const char *host, const char *port);

/* The request URL for one event: upload_url, the message and the query
 * parameters, joined to upload_url's query with "&" when it has one (with
 * "?" otherwise), before its "#fragment". A g_free()d text, or NULL when
 * upload_url is absent or the notifier is NULL. */
NOTIFY_EXPORT gchar *generate_http_request_string(NotifyPlugin *plugin, format_info *info);

/* The mail header block (To, From, Subject, Date, MIME lines, empty line):
 * To lists the mailboxes of the first line of email_to, From the first
 * mailbox of the first line of email_from, both parsed as address lists and
 * written in their folded 7-bit header form. The same inputs give the same
 * block. A g_free()d text. */
NOTIFY_EXPORT gchar *generate_smtp_headers(const char *email_from, const char *email_to, const char *subject,
                                           const char *date);

/* Drive one HTTP(S) request / one mail (after a POP3 log-in when configured)
 * on the notifier's handle. NULL on success, or a failure text that the caller
 * releases with g_free() ("No notifier" for NULL). */
NOTIFY_EXPORT char *send_http_notification(NotifyPlugin *plugin);
NOTIFY_EXPORT char *send_smtp_notification(NotifyPlugin *plugin);

/* Header callback: appends the data to the CaptureBuffer at userp. Returns the
 * bytes taken, 0 for no data or when memory runs out. */
NOTIFY_EXPORT size_t curl_write_memory(void *contents, size_t size, size_t nmemb, void *userp);

/* Socket-option callback: marks the socket with the DSCP value at clientp
 * (an int); NULL or a value outside 0 to 63 marks nothing. Always
 * CURL_SOCKOPT_OK. */
NOTIFY_EXPORT int set_socket_dscp(void *clientp, curl_socket_t fd, curlsocktype purpose);

#ifdef __cplusplus
}
#endif

#endif
