// The lifecycle of a notifier: its creation, starting a send on its worker
// thread, stopping it, and ending the notifier.
#pragma once

#include <glib.h>

#include "record.h"

namespace notify {

// Creation's refusal of an HTTP(S) notifier when the loaded libcurl looks
// names up on its caller's thread (built without an asynchronous resolver).
inline constexpr const char kSynchronousResolver[] =
    "Failed to create HTTP notification: libcurl resolves host names synchronously "
    "(built without an asynchronous resolver)";

// The error text of a waiting send that plugin_destroy (or plugin_free) drops.
inline constexpr const char kNotificationDropped[] = "Notification dropped: notifier destroyed";

// A notifier from the configuration node and the parameter table, with its
// transfer handle configured; nullptr with *error (when not nullptr) set to a
// HOST_ERR_CREATE record and a log line written. Throws only what
// std::bad_alloc or a lock can.
NotifyPlugin *create(XmlNode *node, GHashTable *params, PluginStateCallback state_cb, gpointer user_data,
                     GError **error);

// Composes one notification from event_info (nullptr allowed) into a new
// job (send_job.h) and starts its worker on it, which reports
// PLUGIN_STATE_FINISHED; it first waits for the
// previous send's worker to leave its FINISHED callback. A start while a send
// is in flight is refused with a warning and reports nothing, one from the
// notifier's own FINISHED callback with a critical line; a failed
// format_info is logged and reports nothing; a worker that cannot be started
// reports FINISHED with HOST_ERR_SEND at once. With queue_limit above 0 a
// start while a send is in flight composes its job at once and queues it
// (no thread, no descriptor) when fewer than queue_limit wait: it runs when
// the sends before it have reported (post_finished). A start when the queue
// is full is refused with "sending notification already in progress, queue
// full (N waiting)" and reports nothing.
void start_send(NotifyPlugin *plugin, GHashTable *event_info);

// Reports PLUGIN_STATE_ABORTED. The composed texts belong to the send's job
// (send_job.h): an idle notifier holds none, one in flight keeps its own.
void abort_send(NotifyPlugin *plugin);

// Requests a stop, wakes the driver so that a stalled transfer ends now, and
// waits until no worker uses the record; the sends waiting in the queue are
// not started, each reports FINISHED with HOST_ERR_SEND kNotificationDropped
// after the send in flight did, in start order. Not from the notifier's
// FINISHED callback (its worker would wait for itself).
void stop_worker(NotifyPlugin *plugin);

// Stops a send in flight, waits for its worker and reports
// PLUGIN_STATE_DESTROYED, after the drops of the waiting sends (stop_worker).
// From the notifier's own FINISHED callback the send has ended already: it
// logs a critical line, reports the drops and reports without waiting.
void destroy_notifier(NotifyPlugin *plugin);

// init_curl on a created notifier: configures its transfer handle again
// (configure_handle, which releases the old handle and recipient list and
// keeps the share), claiming the notifier as a send does, so that no worker
// uses the handle meanwhile. 1 on success, 0 after a failure (logged). While
// a send is in flight it is refused with a warning, changes nothing and
// returns 0; from the notifier's FINISHED callback it runs (the send no
// longer uses the handle there). A plugin_start on another thread while it
// runs is refused as during a send.
int reconfigure_notifier(NotifyPlugin *plugin);

// Ends a send still in flight (a host that frees without destroying first),
// then releases the record. nullptr is allowed. From the notifier's own
// FINISHED callback it logs a critical line and leaves the release to the
// worker, once the callback has returned.
void release_notifier(NotifyPlugin *plugin);

}  // namespace notify
