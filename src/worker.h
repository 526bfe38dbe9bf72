// The delivery worker: one send on its own thread, from the per-send options
// to the classified outcome and the FINISHED report.
#pragma once

#include <glib.h>

namespace notify {

// Thread body of one send of the NotifyPlugin at data: sets the per-send
// options, sends, classifies the outcome, releases the per-send texts and
// send_lock, and reports PLUGIN_STATE_FINISHED with the error record or none.
gpointer send_worker(gpointer data) noexcept;

}  // namespace notify
