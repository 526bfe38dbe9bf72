// The send trigger and the lifecycle of a notifier: starting a send on its
// worker thread, stopping it, and ending the notifier.
#pragma once

#include <glib.h>

#include "record.h"

namespace notify {

// Composes one notification from event_info (nullptr allowed) and starts its
// worker, which reports PLUGIN_STATE_FINISHED. A start while a send is in
// flight is refused with a warning and reports nothing; a failed format_info
// is logged and reports nothing; a worker that cannot be started reports
// FINISHED with HOST_ERR_SEND at once.
void start_send(NotifyPlugin *plugin, GHashTable *event_info);

// Releases the composed texts of an idle notifier (a send in flight keeps
// its own) and reports PLUGIN_STATE_ABORTED.
void abort_send(NotifyPlugin *plugin);

// Requests a stop, wakes the driver so that a stalled transfer ends now, and
// joins the worker, if there is one.
void stop_worker(NotifyPlugin *plugin);

// Stops a send in flight, waits for its worker and reports
// PLUGIN_STATE_DESTROYED.
void destroy_notifier(NotifyPlugin *plugin);

// Ends a send still in flight (a host that frees without destroying first),
// then releases the record. nullptr is allowed.
void release_notifier(NotifyPlugin *plugin);

}  // namespace notify
