// One send as a value: everything one accepted start needs from its
// composition to its FINISHED report, carried from phase to phase by the
// loop that drives it.
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "compose.h"
#include "driver.h"
#include "mail_dialogue.h"
#include "mail_payload.h"
#include "oauth.h"
#include "raii.h"
#include "record.h"
#include "retry_policy.h"
#include "vantor.h"

namespace notify {

// What the header callback of an HTTP(S) send works on: the capture of the
// latest response and the header bytes of the current request's replies.
struct ReplyHeaders {
    CaptureBuffer *capture;
    std::size_t bytes = 0;
    bool too_large = false;         // the bytes went past the bound: the transfer ended
    bool bearer_challenge = false;  // the latest response has WWW-Authenticate: Bearer (OAuth)
};

// How the token request of a failed send ended, for a retry to judge
// (oauth.h, TokenOutcome): kNone when the token was not what failed.
enum class TokenFailure { kNone, kTransient, kFinal };

// The outcome side of a send: libcurl's error buffer, the response capture,
// the header lists it set and the error record the FINISHED report carries.
// Released once, whichever path the send takes.
struct SendState {
    char error_buffer[CURL_ERROR_SIZE] = {};
    CaptureBuffer headers {nullptr, 0};  // the header block of the latest response
    ReplyHeaders reply_headers {&headers};
    CurlSlistPtr header_list;      // the configured header lines
    CurlSlistPtr hop_header_list;  // the lines a redirect hop carries instead
    // webhook_secret: the current request's lines with its three signed ones.
    CurlSlistPtr signed_header_list;
    GError *error = nullptr;
    // OAuth: the bound of the token requests and transfers together, whether
    // the last request carried the token, and how a token request failed.
    gint64 deadline_us = 0;
    bool token_carried = false;
    TokenFailure token_failure = TokenFailure::kNone;

    SendState() = default;
    SendState(const SendState &) = delete;
    SendState &operator=(const SendState &) = delete;
    ~SendState() {
        std::free(headers.data);
        g_clear_error(&error);
    }

    void fail(gint code, const char *text) noexcept {
        g_clear_error(&error);
        g_set_error(&error, vantor_error_quark(), code, "%s", text);
    }
};

// The request an HTTP(S) hop makes: a GET (the configured method, or any
// method after a 303) or another method, with the body or without.
struct HopRequest {
    bool get = true;
    bool with_body = false;
    bool same_host = true;  // to the configured host name: signed with webhook_secret
};

// The next transfer of a job: the handle to drive (nullptr: none, the job
// is over) and the mail payload it reads when it is the mail.
// not_before_us, without a handle: the job waits for its next attempt
// until then (monotonic time, g_get_monotonic_time), and asks again after.
struct NextTransfer {
    CURL *handle = nullptr;
    MailPayload *payload = nullptr;
    gint64 not_before_us = 0;
};

// Where a send stands. kStart: nothing done yet; kHttp: an HTTP(S) request
// (the first or a redirect hop) is next or running; kPopLogIn, kMail: the
// mail's POP3 log-in or the mail itself is next or running; kDone: the
// outcome is classified, only the FINISHED report is left.
enum class SendPhase { kStart, kHttp, kPopLogIn, kMail, kDone };

// One accepted start of a notifier, from its composition to its FINISHED
// report. The record (plugin) keeps the configuration and the in-flight
// marker (send_lock); the job owns the send's texts and state. It is made on
// the host's thread by start_send and handed whole to the thread that
// drives it (send_steps.h), which alone touches it from then on and
// releases it before it clears send_lock. The handle's CURLOPT_READDATA
// points at its payload during a mail send.
struct SendJob {
    NotifyPlugin *plugin = nullptr;
    Composition texts;
    MailPayload payload;  // points into texts
    SendState send;
    SendPhase phase = SendPhase::kStart;
    TransferWatch watch;         // of the transfer that runs, from begin_transfer to end_transfer
    bool token_renewed = false;  // OAuth: the one renewal of a refused token in this send is used
    TokenRequestPtr token_request;  // OAuth: the token request that is the next or running transfer
    bool token_running = false;     // that request's transfer runs
    // HTTP(S): the URL of the current request (request_url or a hop's
    // target), the hops followed since the first request and the next
    // request's kind.
    GCharPtr url;
    int hops = 0;
    HopRequest request;
    // webhook_secret: the send's delivery id, made at its first request and
    // the same on every request of the send; nullptr without a secret.
    GCharPtr webhook_id;
    // Mail: the POP3 log-in and the dialogue of the current attempt, made
    // when it starts.
    std::unique_ptr<PopLogIn> pop;
    std::unique_ptr<MailDialogue> dialogue;
    // retries: the attempt that runs or comes next (from 1), and when the
    // next one may begin (monotonic time; 0: at once). The loop that
    // drives the job sets can_wait when it can hold a wait without a
    // thread; without it every attempt is the last.
    unsigned attempt = 1;
    gint64 retry_at_us = 0;
    bool can_wait = false;

    SendJob() = default;
    SendJob(const SendJob &) = delete;
    SendJob &operator=(const SendJob &) = delete;
};

using SendJobPtr = std::unique_ptr<SendJob>;

// A job of plugin with the composed texts, its payload at the start of the
// mail texts; nullptr when memory runs out.
SendJobPtr make_send_job(NotifyPlugin *plugin, Composition texts) noexcept;

// The error record of the job's FINISHED report (nullptr for success), taken
// out of the job: the caller owns it then. Calls nothing of the host.
GError *take_finished_error(SendJob &job) noexcept;

// A refused libcurl setting ends the send: logged ("curl setopt: ..."),
// send.error set, the header list released.
void option_failure(SendState &send, CURLcode code) noexcept;

// A failure of the send that the plug-in itself decides, logged.
void refuse(SendState &send, const char *text) noexcept;

// OAuth: how getting the send's token stands. kReady: set on the handle;
// kPending: a token request is the job's next transfer (token_request), and
// the send goes on after it (finish_token_request); kFailed: send.error set,
// token_failure classified.
enum class TokenStep { kReady, kPending, kFailed };

// OAuth: gets the send's token: a cached one is set on the handle at once
// with what is left of the time bound; else a token request is made.
TokenStep prepare_token(SendJob &job);

// OAuth, after a refusal of the token: drops it and gets a new one for the
// one more send of the same attempt (logged), as prepare_token.
TokenStep renew_token(SendJob &job);

// OAuth: takes the outcome of the job's token request (its transfer ended)
// and sets the token on the handle. False after a failure (send.error set,
// token_failure classified unless stopped).
bool finish_token_request(SendJob &job, const TransferOutcome &outcome);

// retries: after a failed attempt described by facts (retry_policy.h),
// plans what follows. With an attempt left, job.can_wait and a transient
// verdict it logs "Attempt N of M failed, next in S s: TEXT" (text the
// attempt's outcome), clears what the attempt left in the job (the error
// record, the reply's capture, the hop, the token renewal, the mail
// dialogue), keeps the composed texts and the delivery id, and sets the next
// attempt to begin at job.retry_at_us (phase kStart): true. Otherwise false,
// the attempt's outcome stands; a Retry-After beyond kMaxRetryWaitS logs its
// info line first. retry_after: the reply's Retry-After value (nullptr for
// none).
bool schedule_retry(SendJob &job, const AttemptFacts &facts, const char *text, const char *retry_after);

}  // namespace notify
