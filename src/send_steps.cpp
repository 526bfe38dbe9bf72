// The steps of a send's job: its start, its transfers one after the other,
// and its end, for whichever loop drives it.
#include "send_steps.h"

#include <utility>

#include "http_send.h"
#include "log.h"
#include "mail_send.h"
#include "oauth.h"
#include "option_chain.h"
#include "transport.h"

namespace notify {
namespace {

bool is_http(const SendJob &job) noexcept { return scope_of(job.plugin->type) == kForHttp; }

// The start of the send: its time bound, the handle's pointers into the
// job, and the checks of the notifier before its first transfer.
void start_job(SendJob &job) {
    NotifyPlugin *plugin = job.plugin;
    SendState &send = job.send;
    job.phase = SendPhase::kDone;
    // One bound over the token requests and the transfers they serve.
    send.deadline_us = g_get_monotonic_time() + static_cast<gint64>(g_transfer_timeout_s) * G_USEC_PER_SEC;
    OptionChain chain(plugin->curl);
    chain.set(CURLOPT_ERRORBUFFER, send.error_buffer);
    // The mail payload reader (mail_payload.h) reads this job's texts.
    if (scope_of(plugin->type) == kForMail)
        chain.set(CURLOPT_READDATA, static_cast<void *>(&job.payload));
    const CURLcode code = chain.code();
    if (code != CURLE_OK) {
        option_failure(send, code);
    } else if (plugin->send_refusal != nullptr) {
        // Found at creation (credentials that would reach the server as
        // commands or header lines of their own, a proxy libcurl would
        // not use): nothing is sent.
        NOTIFY_LOG(kLogError, "%s%s", plugin->send_refusal);
        send.fail(HOST_ERR_SEND, plugin->send_refusal);
    } else {
        switch (plugin->type) {
        case NOTIFY_HTTP:
        case NOTIFY_HTTPS:
            if (start_http_send(job))
                job.phase = SendPhase::kHttp;
            break;
        case NOTIFY_SMTP:
            if (!start_mail_send(job))
                job.phase = SendPhase::kDone;
            break;
        default:
            NOTIFY_LOG(kLogCritical, "%s%s", "Invalid notification type");
            send.fail(HOST_ERR_TYPE, "Invalid notification type");
            break;
        }
    }
}

// The handle keeps no pointer into this send's memory once it has ended.
void detach_send(CURL *curl, bool mail) noexcept {
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (mail)
        curl_easy_setopt(curl, CURLOPT_READDATA, static_cast<void *>(nullptr));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
}

// retries: a failed token request is tried again as a new attempt of the
// send when its failure is transient (oauth.h); true when one is scheduled.
bool retry_token_failure(SendJob &job, const TransferOutcome &outcome) {
    const SendState &send = job.send;
    if (send.error == nullptr || send.token_failure == TokenFailure::kNone)
        return false;
    AttemptFacts facts;
    facts.kind = is_http(job) ? SendKind::kHttp : SendKind::kMail;
    facts.stopped = outcome.stopped;
    facts.token =
        send.token_failure == TokenFailure::kTransient ? TokenVerdict::kTransient : TokenVerdict::kFinal;
    return schedule_retry(job, facts, send.error->message, nullptr);
}

}  // namespace

NextTransfer next_transfer(SendJob &job) {
    for (;;) {
        if (job.phase == SendPhase::kStart) {
            if (job.retry_at_us > g_get_monotonic_time()) {
                // Between two attempts: the loop holds the wait.
                NextTransfer wait;
                wait.not_before_us = job.retry_at_us;
                return wait;
            }
            start_job(job);
        }
        if (job.token_request && !job.token_running) {
            // OAuth: the token request goes first; the send resumes after it.
            job.token_running = true;
            NextTransfer token;
            token.handle = token_request_handle(*job.token_request);
            return token;
        }
        if (job.phase == SendPhase::kDone)
            return NextTransfer();
        TransferOutcome failed;
        NextTransfer next;
        if (is_http(job))
            next.handle = next_http_transfer(job, &failed);
        else
            next = next_mail_transfer(job, &failed);
        if (next.handle != nullptr)
            return next;
        // The transfer could not be set up: that is its outcome.
        on_transfer_done(job, std::move(failed));
    }
}

void on_transfer_done(SendJob &job, TransferOutcome outcome) {
    if (job.token_running) {
        job.token_running = false;
        const bool resumed = finish_token_request(job, outcome) &&
                             (is_http(job) ? resume_http_send(job) : resume_mail_send(job));
        if (!resumed && !retry_token_failure(job, outcome))
            job.phase = SendPhase::kDone;
        return;
    }
    const bool more =
        is_http(job) ? on_http_transfer_done(job, outcome) : on_mail_transfer_done(job, std::move(outcome));
    if (!more)
        job.phase = SendPhase::kDone;
}

GError *finish_send(SendJob &job) noexcept {
    NotifyPlugin *plugin = job.plugin;
    detach_send(plugin->curl, scope_of(plugin->type) == kForMail);
    if (uses_oauth(plugin)) {
        finish_token_send(plugin);
        // The next send sets its own bound and token again.
        curl_easy_setopt(plugin->curl, CURLOPT_TIMEOUT, g_transfer_timeout_s);
        curl_easy_setopt(plugin->curl, CURLOPT_XOAUTH2_BEARER, nullptr);
    }
    job.phase = SendPhase::kDone;
    return take_finished_error(job);
}

}  // namespace notify
