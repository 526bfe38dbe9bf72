// The steps of a send's job (send_job.h), so that any loop can drive it:
//
//   for (NextTransfer next = next_transfer(job); next.handle != nullptr;
//        next = next_transfer(job)) {
//       begin_transfer(job.watch, next.handle, job.plugin, next.payload, multi, ...);
//       ... the loop's waits and performs, transfer_must_end after each ...
//       on_transfer_done(job, end_transfer(job.watch, multi, ...));
//   }
//   GError *error = finish_send(job);  // then the FINISHED report
//
// The worker thread drives one job this way with a multi handle of its own
// per transfer (perform_transfer); a loop that serves several notifiers
// drives each of their jobs with the same calls. Every call on a job, and
// every perform of its transfer, runs on the one thread that drives the
// job. next_transfer and on_transfer_done may block for a notifier's OAuth
// token request (its own transfer, oauth.h) and call nothing of the host;
// neither does finish_send.
#pragma once

#include <glib.h>

#include "driver.h"
#include "send_job.h"

namespace notify {

// The job's next transfer, set up on its handle: the first one starts the
// send (its time bound, the handle's error buffer and payload pointer, the
// creation-time refusal, the type's checks and options). A transfer that
// cannot be set up is taken as its own failed outcome here. No handle when
// the send is over, or, with not_before_us set, while it waits for its next
// attempt (retries): the loop calls again once that time has come.
NextTransfer next_transfer(SendJob &job);

// Takes the outcome of the transfer next_transfer gave, after end_transfer
// (the handle out of its multi handle and its callbacks detached): decides
// the next transfer (a redirect hop, the mail after its log-in, the one more
// attempt with a renewed token) or classifies the send's outcome.
void on_transfer_done(SendJob &job, TransferOutcome outcome);

// Ends the send once next_transfer has no handle (or after a failure of the
// loop): the handle keeps no pointer into the job, OAuth's per-send settings
// are undone, and the FINISHED report's error (nullptr for success) is
// taken out of the job for the caller. Calls nothing of the host.
GError *finish_send(SendJob &job) noexcept;

}  // namespace notify
