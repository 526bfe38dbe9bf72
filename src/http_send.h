// An HTTP(S) send as steps of its job (send_job.h): the header rules, the
// per-send options, the request and its redirect hops, one renewal of a
// refused OAuth token, and the rules of its outcome. Called by the job's
// steps (send_steps.h) on the thread that drives the job.
#pragma once

#include <curl/curl.h>

#include "driver.h"
#include "send_job.h"

namespace notify {

// Sets the send's options (method, header list, body, credentials) and
// starts the chain of requests at the composed request_url. With OAuth and
// no cached token, the token request is the job's next transfer instead
// (send_job.h), and resume_http_send does the rest after it. False when the
// send ends before any request: send.error set (an invalid method, a failed
// token request, a refused setting, no delivery id from the random source).
// With webhook_secret the send's delivery id is made at its first start and
// kept.
bool start_http_send(SendJob &job);

// What start_http_send does once the token is on the handle; false as there.
bool resume_http_send(SendJob &job);

// The handle of the next request, its URL set (job.url) and, with
// webhook_secret, its header lines signed now (webhook.h; none of the three
// on a hop to another host name); nullptr with failed->failure set (logged)
// when libcurl refused the URL, or with send.error set when the lines could
// not be made.
CURL *next_http_transfer(SendJob &job, TransferOutcome *failed);

// Takes the outcome of a request (or the failed one of next_http_transfer):
// true when another request follows (a redirect hop, the one more send
// with a renewed token, or with retries a new attempt after its wait:
// send_job.h, schedule_retry), false when the send is over, its outcome
// classified into send.error (none for success: 200 or 204 with headers,
// and 4xx, 501 and 505, which are logged as the server's refusal).
bool on_http_transfer_done(SendJob &job, const TransferOutcome &outcome);

}  // namespace notify
