// The send trigger and the lifecycle of a notifier, on the host's thread:
// composition, the worker's start and join, stop, abort and destroy.
#include "lifecycle.h"

#include <sys/time.h>

#include "compose.h"
#include "log.h"
#include "raii.h"
#include "tessel.h"
#include "transport.h"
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

// Waits until no worker thread uses the record any more: the previous send's
// thread may still be in its FINISHED callback. Never called on that thread.
void wait_for_worker(NotifyPlugin *plugin) {
    std::unique_lock<std::mutex> lock(plugin->state_lock);
    plugin->worker_done.wait(lock, [plugin] { return plugin->worker == nullptr; });
}

// Claims the notifier's one send (send_lock), with no stop requested; false
// when a send is in flight. Under state_lock, so that an abort on another
// thread either releases the previous texts before the claim or sees the
// notifier busy and leaves its texts alone.
bool claim_send(NotifyPlugin *plugin) {
    std::lock_guard<std::mutex> guard(plugin->state_lock);
    bool expected = false;
    const bool taken = plugin->send_lock.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
    if (taken)
        plugin->stop_requested = FALSE;
    return taken;
}

// Requests a stop and wakes the driver, so that a stalled transfer ends now.
void request_stop(NotifyPlugin *plugin) {
    std::lock_guard<std::mutex> guard(plugin->state_lock);
    plugin->stop_requested = TRUE;
    if (plugin->multi != nullptr)
        curl_multi_wakeup(plugin->multi);
}

}  // namespace

void start_send(NotifyPlugin *plugin, GHashTable *event_info) {
    if (in_finished_callback(plugin)) {
        // This thread is the send that is ending: a new one would wait for it.
        NOTIFY_LOG(kLogCritical, "%splugin_start from the notifier's FINISHED callback refused");
        return;
    }
    if (!claim_send(plugin)) {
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
    wait_for_worker(plugin);
    GError *thread_error_out = nullptr;
    GThread *worker = nullptr;
    {
        // Published before the thread can clear it: it does so under this lock.
        std::lock_guard<std::mutex> guard(plugin->state_lock);
        worker = g_thread_try_new(nullptr, send_worker, plugin, &thread_error_out);
        plugin->worker = worker;
    }
    GErrorPtr thread_error(thread_error_out);
    if (worker != nullptr) {
        // Nobody joins the thread: it lets go of the record when it is done
        // (clearing worker), and its stack is released as soon as it ends.
        g_thread_unref(worker);
        return;
    }
    // The start was let through, so the host still hears how it ended.
    NOTIFY_LOG(kLogError, "%sFailed to start the send thread: %s",
               thread_error ? thread_error->message : "unknown error");
    release_send_texts(plugin);
    plugin->send_lock.store(false, std::memory_order_release);
    GError *error = nullptr;
    g_set_error(&error, vantor_error_quark(), HOST_ERR_SEND, "%s", "Failed to start the send thread");
    report_state(plugin, PLUGIN_STATE_FINISHED, error);
}

void abort_send(NotifyPlugin *plugin) {
    {
        // While a send is in flight its texts belong to it; the worker releases
        // them itself before it ends the send. The check and the release are
        // one step under state_lock, which a start takes to claim the send.
        std::lock_guard<std::mutex> guard(plugin->state_lock);
        if (!plugin->send_lock.load(std::memory_order_acquire))
            release_send_texts(plugin);
    }
    report_state(plugin, PLUGIN_STATE_ABORTED, nullptr);
}

void stop_worker(NotifyPlugin *plugin) {
    request_stop(plugin);
    wait_for_worker(plugin);
}

void destroy_notifier(NotifyPlugin *plugin) {
    if (in_finished_callback(plugin)) {
        // The send has ended; what is left of its thread is this callback.
        NOTIFY_LOG(kLogCritical,
                   "%splugin_destroy from the notifier's FINISHED callback: not waiting for its thread");
        request_stop(plugin);
    } else {
        stop_worker(plugin);
    }
    report_state(plugin, PLUGIN_STATE_DESTROYED, nullptr);
}

int reconfigure_notifier(NotifyPlugin *plugin) {
    // Claimed as a send is: an abort sees the notifier busy and a start is
    // refused meanwhile.
    int result = 0;
    if (!claim_send(plugin)) {
        // The worker uses the handle until it releases send_lock.
        NOTIFY_LOG(kLogWarning, "%sinit_curl while a send is in flight refused");
    } else {
        result = configure_handle(plugin);
        plugin->send_lock.store(false, std::memory_order_release);
    }
    return result;
}

void release_notifier(NotifyPlugin *plugin) {
    if (plugin == nullptr)
        return;
    if (in_finished_callback(plugin)) {
        NOTIFY_LOG(kLogCritical,
                   "%splugin_free from the notifier's FINISHED callback: released once the callback returns");
        plugin->free_pending = true;
        return;
    }
    stop_worker(plugin);
    free_record(plugin);
}

}  // namespace notify
