// A mail send as steps of its job (send_job.h): the POP3 log-in when one is
// configured, the mail with its dialogue followed, one renewal of a refused
// OAuth token, and the rules of its outcome. Called by the job's steps
// (send_steps.h) on the thread that drives the job.
#pragma once

#include "driver.h"
#include "send_job.h"

namespace notify {

// Checks the recipients and gets the OAuth token first, then puts the job
// at the mail's first transfer. Without a cached token the token request is
// the job's next transfer (send_job.h), and resume_mail_send puts the job at
// the mail after it. False when the send ends before any transfer
// (send.error set).
bool start_mail_send(SendJob &job);

// Puts the job at the mail's first transfer, once its token (if any) is on
// the handle; after a renewed token the attempt starts over. True.
bool resume_mail_send(SendJob &job);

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
