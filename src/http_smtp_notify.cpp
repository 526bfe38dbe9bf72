// The plug-in boundary: creation and release of notifiers and the lifecycle
// entry points that the host calls on its own thread.
#include <cstring>
#include <new>

#include "castrel.h"
#include "log.h"
#include "notify_internal.h"
#include "raii.h"
#include "tessel.h"
#include "vantor.h"

namespace notify {
namespace {

constexpr int kExpectedTags = 3;

gchar *copy_param(GHashTable *params, const char *key) noexcept {
    if (params == nullptr)
        return nullptr;
    return g_strdup(static_cast<const char *>(g_hash_table_lookup(params, key)));
}

void report(NotifyPlugin *plugin, gint32 state, GError *error) noexcept {
    if (plugin->state_cb != nullptr)
        plugin->state_cb(plugin->user_data, state, error);
    else if (error != nullptr)
        g_error_free(error);
}

// Reads the notification type from the configuration node. 0 with *error set
// when the node is not a valid action configuration.
gint32 read_notification_type(XmlNode *node, GError **error) noexcept {
    GListPtr tags(xmlnode_get_all_tags(node));
    const int count = static_cast<int>(g_list_length(tags.get()));
    if (count != kExpectedTags) {
        g_set_error(error, vantor_error_quark(), HOST_ERR_CREATE,
                    "Invalid plugin configuration, expected %d xml tags and got %d", kExpectedTags, count);
        return 0;
    }
    XmlNode *type_tag = nullptr;
    for (const char *name : {"plugin", "notification_type", "sofile"}) {
        XmlNode *tag = xmlnode_find_tag(node, name);
        if (tag == nullptr) {
            g_set_error(error, vantor_error_quark(), HOST_ERR_CREATE,
                        "Corrupt plugin configuration, could not find <%s> xml tag", name);
            return 0;
        }
        if (std::strcmp(name, "notification_type") == 0)
            type_tag = tag;
    }
    const char *text = xmlnode_get_value(type_tag);
    if (text == nullptr) {
        g_set_error(error, vantor_error_quark(), HOST_ERR_CREATE, "No notification type provided");
        return 0;
    }
    if (std::strcmp(text, "http") == 0)
        return NOTIFY_HTTP;
    if (std::strcmp(text, "https") == 0)
        return NOTIFY_HTTPS;
    if (std::strcmp(text, "smtp") == 0)
        return NOTIFY_SMTP;
    g_set_error(error, vantor_error_quark(), HOST_ERR_CREATE, "unknown notification type: %s", text);
    return 0;
}

void copy_parameters(NotifyPlugin *plugin) noexcept {
    GHashTable *params = plugin->params;
    plugin->message = copy_param(params, "message");
    if (plugin->type == NOTIFY_HTTP || plugin->type == NOTIFY_HTTPS) {
        plugin->upload_url = copy_param(params, "upload_url");
        plugin->parameters = copy_param(params, "parameters");
        plugin->body = copy_param(params, "body");
        plugin->method = copy_param(params, "method");
        plugin->http_headers = copy_param(params, "http_headers");
    } else {
        plugin->subject = copy_param(params, "subject");
        plugin->email_from = copy_param(params, "email_from");
        plugin->email_to = copy_param(params, "email_to");
        plugin->pop_host = copy_param(params, "pop_host");
        plugin->pop_port = copy_param(params, "pop_port");
        plugin->pop_login = copy_param(params, "pop_login");
        plugin->pop_password = copy_param(params, "pop_password");
        plugin->pop_before_smtp = plugin->pop_host != nullptr && plugin->pop_host[0] != '\0';
    }
    const char *qos = params ? static_cast<const char *>(g_hash_table_lookup(params, "qos")) : nullptr;
    // Base 0: 0x.. is hexadecimal, a leading 0 octal; the low 32 bits are kept.
    plugin->qos = qos == nullptr ? -1 : static_cast<gint32>(g_ascii_strtoll(qos, nullptr, 0));
}

NotifyPlugin *create(XmlNode *node, GHashTable *params, PluginStateCallback state_cb, gpointer user_data,
                     GError **error) noexcept {
    GError *local_error = nullptr;
    auto *plugin = new (std::nothrow) NotifyPlugin();  // value-initialised: all fields zero
    if (plugin == nullptr)
        return nullptr;
    plugin->state_cb = state_cb;
    plugin->user_data = user_data;
    plugin->worker = nullptr;
    plugin->send_lock.store(false);

    plugin->type = read_notification_type(node, &local_error);
    if (plugin->type != 0) {
        plugin->params = params;
        copy_parameters(plugin);
        if (!init_curl(plugin))
            g_set_error(&local_error, vantor_error_quark(), HOST_ERR_CREATE, "Failed to initialize libcurl");
    }
    if (local_error != nullptr) {
        NOTIFY_LOG(kLogError, "%sCould not create plugin: %s", error ? local_error->message : "<no error>");
        g_propagate_error(error, local_error);
        free_record(plugin);
        plugin = nullptr;
    }
    return plugin;
}

// Requests a stop, wakes the driver's poll so that a stalled transfer ends
// now, and joins the worker, if there is one.
void stop_worker(NotifyPlugin *plugin) {
    {
        std::lock_guard<std::mutex> guard(plugin->state_lock);
        plugin->stop_requested = TRUE;
        if (plugin->multi != nullptr)
            curl_multi_wakeup(plugin->multi);
    }
    if (plugin->worker != nullptr) {
        g_thread_join(plugin->worker);
        plugin->worker = nullptr;
    }
}

}  // namespace

void free_record(NotifyPlugin *plugin) noexcept {
    if (plugin == nullptr)
        return;
    // A host that frees without destroying first: end the send before its
    // memory goes away.
    if (plugin->worker != nullptr)
        stop_worker(plugin);
    if (plugin->curl != nullptr)
        curl_easy_cleanup(plugin->curl);
    if (plugin->share != nullptr)
        curl_share_cleanup(plugin->share);  // after the last handle that used it
    for (gchar *text : {plugin->message, plugin->message_text, plugin->smtp_headers, plugin->upload_url,
                        plugin->parameters, plugin->request_url, plugin->http_headers, plugin->body,
                        plugin->method, plugin->subject, plugin->pop_host, plugin->pop_port,
                        plugin->pop_login, plugin->pop_password, plugin->email_to, plugin->email_from,
                        plugin->body_text})
        g_free(text);
    if (plugin->recipients != nullptr)
        curl_slist_free_all(plugin->recipients);
    delete plugin;
}

}  // namespace notify

using notify::kLogError;
using notify::kLogWarning;

extern "C" {

NotifyPlugin *plugin_create(XmlNode *node, GHashTable *params, gpointer, gpointer, gpointer,
                            PluginStateCallback state_cb, gpointer user_data, GError **error) {
    try {
        return notify::create(node, params, state_cb, user_data, error);
    } catch (...) {
        return nullptr;
    }
}

void plugin_free(NotifyPlugin *plugin) {
    notify::free_record(plugin);
}

void plugin_initialize(NotifyPlugin *plugin) {
    notify::report(plugin, PLUGIN_STATE_INITIALIZED, nullptr);
}

void plugin_stop(NotifyPlugin *plugin) {
    notify::report(plugin, PLUGIN_STATE_STOPPED, nullptr);
}

void plugin_abort(NotifyPlugin *plugin) {
    // While a send is in flight its texts belong to it; the worker releases
    // them itself before it ends the send.
    if (!plugin->send_lock.load(std::memory_order_acquire))
        notify::release_send_texts(plugin);
    notify::report(plugin, PLUGIN_STATE_ABORTED, nullptr);
}

int plugin_check_running(gpointer) {
    return 0;
}

void plugin_start(NotifyPlugin *plugin, GHashTable *event_info) {
    try {
        {
            std::lock_guard<std::mutex> guard(plugin->state_lock);
            plugin->stop_requested = FALSE;
        }
        bool expected = false;
        if (!plugin->send_lock.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            NOTIFY_LOG(kLogWarning, "%ssending notification already in progress");
            return;
        }
        format_info *info = nullptr;
        if (event_info != nullptr) {
            auto get = [event_info](const char *key) {
                return static_cast<const char *>(g_hash_table_lookup(event_info, key));
            };
            info = tessel_init_event_name(get("TESSEL_EVENTNAME"), get("TESSEL_EVENTID"),
                                          get("TESSEL_VIDEOSOURCE"), get("TESSEL_TRIGGER"),
                                          get("TESSEL_MOTION_WINDOW_NAME"), get("TESSEL_USER_STRING"),
                                          get("START_PARAMETER_ACTION_START_TIMESTAMP"));
        } else {
            info = tessel_init();
        }
        if (info == nullptr) {
            NOTIFY_LOG(kLogError, "%sinvalid format_info");
            plugin->send_lock.store(false, std::memory_order_release);
            return;
        }
        struct timeval now {};
        gettimeofday(&now, nullptr);
        switch (plugin->type) {
        case NOTIFY_HTTP:
        case NOTIFY_HTTPS:
            notify::compose_http_request(plugin, info, &now);
            break;
        case NOTIFY_SMTP:
            notify::compose_mail(plugin, info, &now);
            break;
        default:
            NOTIFY_LOG(kLogError, "%sswitch hit default");
            break;
        }
        tessel_exit(info);
        if (plugin->worker != nullptr) {
            g_thread_join(plugin->worker);
            plugin->worker = nullptr;
        }
        GError *thread_error_out = nullptr;
        plugin->worker = g_thread_try_new(nullptr, notify::send_worker, plugin, &thread_error_out);
        notify::GErrorPtr thread_error(thread_error_out);
        if (plugin->worker == nullptr) {
            // The start was let through, so the host still hears how it ended.
            NOTIFY_LOG(kLogError, "%sFailed to start the send thread: %s",
                       thread_error ? thread_error->message : "unknown error");
            notify::release_send_texts(plugin);
            plugin->send_lock.store(false, std::memory_order_release);
            GError *error = nullptr;
            g_set_error(&error, vantor_error_quark(), HOST_ERR_SEND, "%s", "Failed to start the send thread");
            notify::report(plugin, PLUGIN_STATE_FINISHED, error);
        }
    } catch (...) {
        // Nothing may cross into the host.
    }
}

void plugin_destroy(NotifyPlugin *plugin) {
    try {
        notify::stop_worker(plugin);
    } catch (...) {
    }
    notify::report(plugin, PLUGIN_STATE_DESTROYED, nullptr);
}

}  // extern "C"
