// The lifecycle of a notifier, on the host's thread: its creation from the
// host's configuration, composition, the worker's start and join, stop,
// abort and destroy.
#include "lifecycle.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <new>
#include <utility>

#include "compose.h"
#include "engine.h"
#include "log.h"
#include "oauth.h"
#include "raii.h"
#include "reporters.h"
#include "retry_policy.h"
#include "send_job.h"
#include "tessel.h"
#include "transport.h"
#include "validate.h"
#include "vantor.h"
#include "worker.h"

namespace notify {
namespace {

constexpr int kExpectedTags = 3;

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
    const unsigned scope = scope_of(plugin->type);
    for (const TextParam &param : kTextParams)
        if ((param.scope & scope) != 0)
            plugin->*param.member = g_strdup(lookup_param(plugin, param.key));
    plugin->pop_before_smtp = plugin->pop_host != nullptr && plugin->pop_host[0] != '\0';
    // The key that signs an HTTP(S) notifier's requests; an invalid secret
    // leaves it empty and is the send refusal (find_send_refusal).
    if (scope == kForHttp)
        read_webhook_secret(lookup_param(plugin, param::kWebhookSecret), &plugin->webhook_key);
    // Validation refuses a value it cannot read; unread, it keeps no queue.
    (void)read_count_param(lookup_param(plugin, param::kQueueLimit), kMaxQueueLimit, &plugin->queue_limit);
    (void)read_count_param(lookup_param(plugin, param::kRetries), kMaxRetries, &plugin->retries);
    const char *qos = lookup_param(plugin, param::kQos);
    // Base 0: 0x.. is hexadecimal, a leading 0 octal; the low 32 bits are kept.
    plugin->qos = qos == nullptr ? -1 : static_cast<gint32>(g_ascii_strtoll(qos, nullptr, 0));
    if (plugin->qos > kMaxDscp)
        NOTIFY_LOG(kLogWarning, "%sqos %d is not a DSCP value (0 to 63): connections are not marked",
                   static_cast<int>(plugin->qos));
}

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

Composition compose(NotifyPlugin *plugin, format_info *info) noexcept {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    Composition texts;
    switch (plugin->type) {
    case NOTIFY_HTTP:
    case NOTIFY_HTTPS:
        texts = compose_http_request(plugin, info, &now);
        break;
    case NOTIFY_SMTP:
        texts = compose_mail(plugin, info, &now);
        break;
    default:
        NOTIFY_LOG(kLogError, "%sswitch hit default");
        break;
    }
    return texts;
}

// Takes the notifier's one send (send_lock) for this process, with no stop
// requested; false when a send is in flight. The caller holds state_lock.
bool take_claim_locked(NotifyPlugin *plugin) noexcept {
    bool expected = false;
    const bool taken = plugin->send_lock.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
    if (taken) {
        plugin->stop_requested = FALSE;
        plugin->send_pid = getpid();
    }
    return taken;
}

// Claims the notifier's one send; false when a send is in flight. Under
// state_lock, as the stop request is.
bool claim_send(NotifyPlugin *plugin) {
    std::lock_guard<std::mutex> guard(plugin->state_lock);
    return take_claim_locked(plugin);
}

// Requests a stop and wakes what drives the transfer (a send's own thread,
// or the engine), so that a stalled transfer ends now. The sends waiting in
// the queue are taken out in the same step (into *dropped, when given), so
// that none is handed over after the stop.
void request_stop(NotifyPlugin *plugin, std::deque<WaitingSend> *dropped = nullptr) {
    {
        std::lock_guard<std::mutex> guard(plugin->state_lock);
        plugin->stop_requested = TRUE;
        if (dropped != nullptr)
            dropped->swap(plugin->waiting);
        if (plugin->multi != nullptr)
            curl_multi_wakeup(plugin->multi);
    }
    if (plugin->engine_ticket != 0)
        engine_wake();
}

// Reports FINISHED for each send taken out of the queue, in start order,
// on the notifier's reporter after its earlier reports, and waits until
// they have run; from inside the notifier's FINISHED callback (a destroy
// there) on this thread, so that they come before DESTROYED too.
void report_dropped(NotifyPlugin *plugin, std::deque<WaitingSend> &dropped) {
    const bool here = in_finished_callback(plugin);
    while (!dropped.empty()) {
        dropped.pop_front();  // its texts go first
        GError *error = nullptr;
        g_set_error(&error, vantor_error_quark(), HOST_ERR_SEND, "%s", kNotificationDropped);
        auto report = [plugin, error]() noexcept {
            try {
                report_state(plugin, PLUGIN_STATE_FINISHED, error);
            } catch (...) {
                // The host's callback threw; nothing may leave the plug-in.
            }
        };
        bool posted = false;
        try {
            posted = !here && plugin->report_key != 0 && reporters_post(plugin->report_key, report);
        } catch (...) {
            posted = false;
        }
        if (!posted)
            report();
    }
    if (!here)
        reporters_wait_idle(plugin->report_key);
}

// How a start of a notifier with a queue is taken.
enum class Admission { kRunNow, kQueued, kFull };

// Claims the notifier for job when no send is in flight (kRunNow), else
// queues it when fewer than queue_limit sends wait (kQueued, job taken);
// kFull with *waiting set otherwise. Under state_lock, as the claim is.
Admission admit_send(NotifyPlugin *plugin, SendJobPtr &job, std::size_t *waiting) {
    std::lock_guard<std::mutex> guard(plugin->state_lock);
    Admission admission = Admission::kFull;
    if (take_claim_locked(plugin)) {
        admission = Admission::kRunNow;
    } else if (plugin->waiting.size() < plugin->queue_limit) {
        plugin->waiting.emplace_back(job.release());
        admission = Admission::kQueued;
    } else {
        *waiting = plugin->waiting.size();
    }
    return admission;
}

}  // namespace

NotifyPlugin *create(XmlNode *node, GHashTable *params, PluginStateCallback state_cb, gpointer user_data,
                     GError **error) {
    GError *local_error = nullptr;
    auto *plugin = new (std::nothrow) NotifyPlugin();  // value-initialised: all fields zero
    if (plugin == nullptr)
        return nullptr;
    plugin->state_cb = state_cb;
    plugin->user_data = user_data;
    plugin->type = read_notification_type(node, &local_error);
    if (plugin->type != 0) {
        plugin->params = params;
        copy_parameters(plugin);
        // Refused here too, not only by validation: a host that skips it
        // must not get a handle whose URL points elsewhere.
        if (!server_params_valid(plugin))
            g_set_error(&local_error, vantor_error_quark(), HOST_ERR_CREATE,
                        "Invalid server address or port");
        else if (scope_of(plugin->type) == kForHttp && !curl_resolves_asynchronously())
            // Every HTTP(S) transfer shares the engine's thread: a lookup
            // that blocks it would stall every notifier's transfers.
            g_set_error(&local_error, vantor_error_quark(), HOST_ERR_CREATE, "%s", kSynchronousResolver);
        else if (!create_oauth_state(plugin) || !configure_handle(plugin) || !join_delivery(plugin))
            g_set_error(&local_error, vantor_error_quark(), HOST_ERR_CREATE, "Failed to initialize libcurl");
    }
    if (local_error != nullptr) {
        NOTIFY_LOG(kLogError, "%sCould not create plugin: %s", error ? local_error->message : "<no error>");
        g_propagate_error(error, local_error);
        retire_record(plugin);
        plugin = nullptr;
    }
    return plugin;
}

void start_send(NotifyPlugin *plugin, GHashTable *event_info) {
    if (in_finished_callback(plugin)) {
        // This thread is the send that is ending: a new one would wait for it.
        NOTIFY_LOG(kLogCritical, "%splugin_start from the notifier's FINISHED callback refused");
        return;
    }
    // With a queue the start composes first and is claimed or queued after;
    // without one it claims first, as a start during a send is refused.
    const bool queued = plugin->queue_limit > 0;
    if (!queued && !claim_send(plugin)) {
        NOTIFY_LOG(kLogWarning, "%ssending notification already in progress");
        return;
    }
    format_info *info = event_format_info(event_info);
    if (info == nullptr) {
        NOTIFY_LOG(kLogError, "%sinvalid format_info");
        if (!queued)
            release_claim(plugin);
        return;
    }
    Composition texts = compose(plugin, info);
    tessel_exit(info);
    const bool http = scope_of(plugin->type) == kForHttp;
    // The latest URL stays in the record for the exported send_http_notification.
    GCharPtr latest_url(http ? g_strdup(texts.request_url.get()) : nullptr);
    SendJobPtr job = make_send_job(plugin, std::move(texts));
    bool claimed = !queued;
    if (queued && job) {
        std::size_t waiting = 0;
        const Admission admission = admit_send(plugin, job, &waiting);
        if (admission == Admission::kFull) {
            NOTIFY_LOG(kLogWarning, "%ssending notification already in progress, queue full (%zu waiting)",
                       waiting);
            return;
        }
        if (http)
            replace_text(plugin->request_url, latest_url.release());
        if (admission == Admission::kQueued)
            return;  // handed over when the sends before it have reported (post_finished)
        claimed = true;
    } else if (http) {
        replace_text(plugin->request_url, latest_url.release());
    }
    if (claimed) {
        // The previous send's FINISHED callback may still run on its reporter.
        reporters_wait_idle(plugin->report_key);
        if (job && hand_over_send(std::move(job)))
            return;
        release_claim(plugin);
    }
    // The start was let through, so the host still hears how it ended.
    GError *error = nullptr;
    g_set_error(&error, vantor_error_quark(), HOST_ERR_SEND, "%s", "Failed to start the send thread");
    report_state(plugin, PLUGIN_STATE_FINISHED, error);
}

void abort_send(NotifyPlugin *plugin) {
    // The texts of a send belong to its job, which its thread releases: an
    // idle notifier holds none, so there is nothing to release here.
    report_state(plugin, PLUGIN_STATE_ABORTED, nullptr);
}

void stop_worker(NotifyPlugin *plugin) {
    std::deque<WaitingSend> dropped;
    request_stop(plugin, &dropped);
    wait_for_send(plugin);
    // After the FINISHED of the send that was in flight.
    report_dropped(plugin, dropped);
}

void destroy_notifier(NotifyPlugin *plugin) {
    if (in_finished_callback(plugin)) {
        // The send has ended; what is left of its thread is this callback.
        NOTIFY_LOG(kLogCritical,
                   "%splugin_destroy from the notifier's FINISHED callback: not waiting for its thread");
        std::deque<WaitingSend> dropped;
        request_stop(plugin, &dropped);
        report_dropped(plugin, dropped);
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
        {
            // The engine may release the notifier's share meanwhile, which
            // touches the handle under this lock (worker.h).
            std::lock_guard<std::mutex> guard(plugin->state_lock);
            result = configure_handle(plugin);
        }
        release_claim(plugin);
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
    retire_record(plugin);
}

}  // namespace notify
