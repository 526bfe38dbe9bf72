// The send trigger and the lifecycle of a notifier, on the host's thread:
// composition, the worker's start and join, stop, abort and destroy.
#include "lifecycle.h"

#include <sys/time.h>

#include "compose.h"
#include "log.h"
#include "raii.h"
#include "tessel.h"
#include "vantor.h"
#include "worker.h"

namespace notify {
namespace {

// The formatter's data of one event; nullptr when it could not be made.
format_info *event_format_info(GHashTable *event_info) noexcept {
    if (event_info == nullptr)
        return tessel_init();
    auto get = [event_info](const char *key) {
        return static_cast<const char *>(g_hash_table_lookup(event_info, key));
    };
    return tessel_init_event_name(get("TESSEL_EVENTNAME"), get("TESSEL_EVENTID"), get("TESSEL_VIDEOSOURCE"),
                                  get("TESSEL_TRIGGER"), get("TESSEL_MOTION_WINDOW_NAME"),
                                  get("TESSEL_USER_STRING"), get("START_PARAMETER_ACTION_START_TIMESTAMP"));
}

void compose(NotifyPlugin *plugin, format_info *info) noexcept {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    switch (plugin->type) {
    case NOTIFY_HTTP:
    case NOTIFY_HTTPS:
        compose_http_request(plugin, info, &now);
        break;
    case NOTIFY_SMTP:
        compose_mail(plugin, info, &now);
        break;
    default:
        NOTIFY_LOG(kLogError, "%sswitch hit default");
        break;
    }
}

void join_worker(NotifyPlugin *plugin) noexcept {
    if (plugin->worker != nullptr) {
        g_thread_join(plugin->worker);
        plugin->worker = nullptr;
    }
}

}  // namespace

void start_send(NotifyPlugin *plugin, GHashTable *event_info) {
    {
        std::lock_guard<std::mutex> guard(plugin->state_lock);
        plugin->stop_requested = FALSE;
    }
    bool expected = false;
    if (!plugin->send_lock.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        NOTIFY_LOG(kLogWarning, "%ssending notification already in progress");
        return;
    }
    format_info *info = event_format_info(event_info);
    if (info == nullptr) {
        NOTIFY_LOG(kLogError, "%sinvalid format_info");
        plugin->send_lock.store(false, std::memory_order_release);
        return;
    }
    compose(plugin, info);
    tessel_exit(info);
    join_worker(plugin);
    GError *thread_error_out = nullptr;
    plugin->worker = g_thread_try_new(nullptr, send_worker, plugin, &thread_error_out);
    GErrorPtr thread_error(thread_error_out);
    if (plugin->worker == nullptr) {
        // The start was let through, so the host still hears how it ended.
        NOTIFY_LOG(kLogError, "%sFailed to start the send thread: %s",
                   thread_error ? thread_error->message : "unknown error");
        release_send_texts(plugin);
        plugin->send_lock.store(false, std::memory_order_release);
        GError *error = nullptr;
        g_set_error(&error, vantor_error_quark(), HOST_ERR_SEND, "%s", "Failed to start the send thread");
        report_state(plugin, PLUGIN_STATE_FINISHED, error);
    }
}

void abort_send(NotifyPlugin *plugin) {
    // While a send is in flight its texts belong to it; the worker releases
    // them itself before it ends the send.
    if (!plugin->send_lock.load(std::memory_order_acquire))
        release_send_texts(plugin);
    report_state(plugin, PLUGIN_STATE_ABORTED, nullptr);
}

void stop_worker(NotifyPlugin *plugin) {
    {
        std::lock_guard<std::mutex> guard(plugin->state_lock);
        plugin->stop_requested = TRUE;
        if (plugin->multi != nullptr)
            curl_multi_wakeup(plugin->multi);
    }
    join_worker(plugin);
}

void destroy_notifier(NotifyPlugin *plugin) {
    stop_worker(plugin);
    report_state(plugin, PLUGIN_STATE_DESTROYED, nullptr);
}

void release_notifier(NotifyPlugin *plugin) {
    if (plugin != nullptr && plugin->worker != nullptr)
        stop_worker(plugin);
    free_record(plugin);
}

}  // namespace notify
