// A mail send as steps of its job (send_job.h): the POP3 log-in when one is
// configured, the mail with its dialogue followed, one renewal of a refused
// OAuth token, and the rules of its outcome. Called by the job's steps
// (send_steps.h) on the thread that drives the job.
#pragma once

#include "driver.h"
#include "send_job.h"

namespace notify {

// Checks the recipients and gets the OAuth token first (a blocking request
// of its own when none is cached), then puts the job at the mail's first
// transfer. False when the send ends before any transfer (send.error set).
bool start_mail_send(SendJob &job);

// The next transfer of the mail (the POP3 log-in's handle, or the
// notifier's handle with the job's payload, its dialogue followed); no
// handle with failed->failure set (logged) when it could not be set up.
NextTransfer next_mail_transfer(SendJob &job, TransferOutcome *failed);

// Takes the outcome of the mail's transfer (or the failed one of
// next_mail_transfer): true when another transfer follows (the mail after
// its log-in, or the attempt once more with a renewed token), false when
// the send is over, its outcome classified into send.error. A failed log-in
// is the outcome (no mail is started); a stop during the log-in gives a
// stopped outcome.
bool on_mail_transfer_done(SendJob &job, TransferOutcome outcome);

}  // namespace notify
