// The delivery worker: one send's job (send_job.h) driven on its own thread
// through its steps (send_steps.h), then the FINISHED report.
#pragma once

#include <glib.h>

#include "record.h"

namespace notify {

// Thread body of one send: data is the SendJob (send_job.h) that start_send
// made, which the thread owns from then on (the record's worker set by the
// caller). It sets the per-send options, sends, classifies the outcome,
// releases the job and then send_lock, and reports
// PLUGIN_STATE_FINISHED with the error record or none. Then it lets go of
// the record (worker cleared, worker_done signalled), or releases it
// when the host freed the notifier from within the callback (free_pending).
gpointer send_worker(gpointer data) noexcept;

// True on plugin's worker thread while it reports FINISHED: a call from the
// host's state callback that re-enters the plug-in for the same notifier.
bool in_finished_callback(const NotifyPlugin *plugin) noexcept;

}  // namespace notify
