// The C boundary: every exported entry point, in the order of the export
// map, each a thin call into the plug-in's modules.
//
// One exception policy: inside the plug-in, exceptions can come only from a
// failing std::mutex (std::system_error), from the standard library's
// allocation and from a host callback that throws. Functions that can meet
// one are not noexcept; each entry point here that calls such a function
// catches everything, so nothing crosses into the host. Entry points that call
// only noexcept code have no try block.
#include "http_smtp_notify.h"

#include "compose.h"
#include "driver.h"
#include "lifecycle.h"
#include "log.h"
#include "mail_dialogue.h"
#include "mail_payload.h"
#include "record.h"
#include "transport.h"
#include "validate.h"
#include "worker.h"

namespace {

// Logs that an entry point ended on an exception it caught.
void log_caught(const char *entry) noexcept {
    NOTIFY_LOG(notify::kLogCritical, "%sInternal error in %s", entry);
}

// True, with a critical line, when an entry point that needs a notifier got
// none: it then does nothing and returns its failure value.
bool refuse_null(const NotifyPlugin *plugin, const char *entry) noexcept {
    if (plugin != nullptr)
        return false;
    NOTIFY_LOG(notify::kLogCritical, "%s%s called without a notifier", entry);
    return true;
}

// The failure text of the send entry points for a missing notifier.
constexpr const char kNoNotifier[] = "No notifier";

// The one shape of an entry point without a result: a missing notifier is
// refused, and nothing that body throws crosses into the host.
template <typename Body>
void guarded(NotifyPlugin *plugin, const char *entry, Body body) noexcept {
    if (refuse_null(plugin, entry))
        return;
    try {
        body();
    } catch (...) {
        log_caught(entry);
    }
}

}  // namespace

extern "C" {

NotifyPlugin *plugin_create(XmlNode *node, GHashTable *params, gpointer, gpointer, gpointer,
                            PluginStateCallback state_cb, gpointer user_data, GError **error) {
    try {
        return notify::create(node, params, state_cb, user_data, error);
    } catch (...) {
        log_caught("plugin_create");
        return nullptr;
    }
}

void plugin_free(NotifyPlugin *plugin) {
    try {
        notify::release_notifier(plugin);
    } catch (...) {
        log_caught("plugin_free");
    }
}

void plugin_validate(NotifyPlugin *plugin) {
    guarded(plugin, "plugin_validate", [&] { notify::validate_notifier(plugin); });
}

void plugin_initialize(NotifyPlugin *plugin) {
    guarded(plugin, "plugin_initialize",
            [&] { notify::report_state(plugin, PLUGIN_STATE_INITIALIZED, nullptr); });
}

void plugin_start(NotifyPlugin *plugin, GHashTable *event_info) {
    guarded(plugin, "plugin_start", [&] { notify::start_send(plugin, event_info); });
}

void plugin_stop(NotifyPlugin *plugin) {
    guarded(plugin, "plugin_stop", [&] { notify::report_state(plugin, PLUGIN_STATE_STOPPED, nullptr); });
}

void plugin_abort(NotifyPlugin *plugin) {
    guarded(plugin, "plugin_abort", [&] { notify::abort_send(plugin); });
}

void plugin_destroy(NotifyPlugin *plugin) {
    guarded(plugin, "plugin_destroy", [&] { notify::destroy_notifier(plugin); });
}

int plugin_check_running(gpointer) { return 0; }

int init_curl(NotifyPlugin *plugin) {
    if (refuse_null(plugin, "init_curl"))
        return 0;
    try {
        return notify::reconfigure_notifier(plugin);
    } catch (...) {
        log_caught("init_curl");
        return 0;
    }
}

CURLcode set_mail_url(CURL *handle, const char *scheme, const char *host, const char *port) {
    return notify::apply_mail_url(handle, scheme, host, port);
}

gchar *generate_http_request_string(NotifyPlugin *plugin, format_info *info) {
    if (refuse_null(plugin, "generate_http_request_string"))
        return nullptr;
    return notify::build_request_url(plugin, info);
}

gchar *generate_smtp_headers(const char *email_from, const char *email_to, const char *subject,
                             const char *date) {
    return notify::build_smtp_headers(email_from, email_to, subject, date);
}

char *send_http_notification(NotifyPlugin *plugin) {
    if (refuse_null(plugin, "send_http_notification"))
        return g_strdup(kNoNotifier);
    try {
        return notify::perform_http_request_now(plugin, plugin->request_url).failure.release();
    } catch (...) {
        log_caught("send_http_notification");
        return g_strdup("Internal error");
    }
}

char *send_smtp_notification(NotifyPlugin *plugin) {
    if (refuse_null(plugin, "send_smtp_notification"))
        return g_strdup(kNoNotifier);
    try {
        // Outside a send there are no composed texts: an empty mail, as
        // before a send composed one.
        notify::MailPayload payload;
        curl_easy_setopt(plugin->curl, CURLOPT_READDATA, static_cast<void *>(&payload));
        notify::MailOutcome mail;
        char *failure = notify::perform_mail_transfers(plugin, &payload, &mail).failure.release();
        curl_easy_setopt(plugin->curl, CURLOPT_READDATA, static_cast<void *>(nullptr));
        return failure;
    } catch (...) {
        log_caught("send_smtp_notification");
        return g_strdup("Internal error");
    }
}

size_t curl_write_memory(void *contents, size_t size, size_t nmemb, void *userp) {
    return notify::capture_header(contents, size, nmemb, userp);
}

int set_socket_dscp(void *clientp, curl_socket_t fd, curlsocktype purpose) {
    return notify::mark_socket_dscp(clientp, fd, purpose);
}

}  // extern "C"
