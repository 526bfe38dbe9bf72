// One send as a value: its making from the composed texts, its FINISHED
// error, and the failures and token steps that both kinds of send share.
#include "send_job.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "log.h"
#include "oauth.h"
#include "option_chain.h"
#include "transport.h"

namespace notify {

// Builds the job for one send, records its failures, gets its OAuth token and resets it for
// another attempt. A token step either sets a cached token on the curl handle or leaves a token
// request in the job, and finish_token_request picks the send up once that transfer has ended.
// Failures land in send.error, which schedule_retry clears when it plans a new attempt and
// take_finished_error hands out at the end.
void SendJobDeleter::operator()(SendJob *job) const noexcept { delete job; }

SendJobPtr make_send_job(NotifyPlugin *plugin, Composition texts) noexcept {
    SendJobPtr job(new (std::nothrow) SendJob());
    if (job) {
        job->plugin = plugin;
        // The move comes first because the payload points into job->texts; the job can be neither
        // copied nor moved, so these pointers hold as long as it lives.
        job->texts = std::move(texts);
        job->payload.headers = job->texts.smtp_headers.get();
        job->payload.message = job->texts.message_text.get();
    }
    return job;
}

GError *take_finished_error(SendJob &job) noexcept {
    GError *error = job.send.error;
    job.send.error = nullptr;
    return error;
}

void option_failure(SendState &send, CURLcode code) noexcept {
    option_accepted(code, "%scurl setopt: %s :");
    send.fail(HOST_ERR_SEND, curl_easy_strerror(code));
    send.header_list.reset();
}

void refuse(SendState &send, const char *text) noexcept {
    NOTIFY_LOG(kLogError, "%s%s", text);
    // text must not be the message of the current send.error: fail frees that record before it
    // formats the new one.
    send.fail(HOST_ERR_SEND, text);
}

namespace {

// Sets the cached token on the handle with what is left of the time bound.
bool carry_token(SendJob &job) {
    NotifyPlugin *plugin = job.plugin;
    SendState &send = job.send;
    // Floored at 1 ms below because libcurl reads 0 as no timeout at all: 1,500,000 us left gives
    // 1500, a deadline already passed gives 1.
    const gint64 left_ms = (send.deadline_us - g_get_monotonic_time()) / 1000;
    const CURLcode code =
        curl_easy_setopt(plugin->curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<gint64>(left_ms, 1)));
    if (code != CURLE_OK) {
        option_failure(send, code);
        return false;
    }
    if (!set_credentials(plugin, true)) {
        option_failure(send, CURLE_OUT_OF_MEMORY);
        return false;
    }
    send.token_carried = true;
    return true;
}

void token_failed(SendState &send, const TokenOutcome &token) noexcept {
    send.fail(HOST_ERR_SEND, token.failure.get());
    // A stopped request leaves token_failure at kNone, so retry_token_failure in send_steps.cpp
    // plans no new attempt for it.
    if (!token.stopped)
        send.token_failure = token.transient ? TokenFailure::kTransient : TokenFailure::kFinal;
}

}  // namespace

TokenStep prepare_token(SendJob &job) {
    TokenStep step = TokenStep::kFailed;
    const TokenOutcome token = begin_token_request(job.plugin, job.send.deadline_us, &job.token_request);
    if (token.failure)
        token_failed(job.send, token);
    else if (job.token_request)
        step = TokenStep::kPending;
    else if (carry_token(job))
        step = TokenStep::kReady;
    return step;
}

TokenStep renew_token(SendJob &job) {
    NOTIFY_LOG(kLogInfo, "%sOAuth token refused by the server: getting a new one");
    // Dropped first, or prepare_token could set the refused token from the cache again.
    drop_token(job.plugin);
    return prepare_token(job);
}

bool finish_token_request(SendJob &job, const TransferOutcome &outcome) {
    bool ready = false;
    if (job.token_request) {
        const TokenOutcome token = end_token_request(job.plugin, *job.token_request, outcome);
        job.token_request.reset();
        if (token.failure)
            token_failed(job.send, token);
        else
            ready = carry_token(job);
    }
    return ready;
}

bool schedule_retry(SendJob &job, const AttemptFacts &facts, const char *text, const char *retry_after) {
    NotifyPlugin *plugin = job.plugin;
    // With retries at 2, attempts 1 and 2 may be followed by another and attempt 3 is the last,
    // hence the total of retries + 1 in the log line.
    if (!job.can_wait || plugin->retries == 0 || job.attempt > plugin->retries)
        return false;
    const gint64 now_s = g_get_real_time() / G_USEC_PER_SEC;
    const RetryPlan plan = plan_retry(classify_attempt(facts), facts.reply_code, job.attempt, plugin->retries,
                                      retry_after, now_s);
    if (plan.step == RetryStep::kRetryAfterLong) {
        GCharPtr line(retry_after_beyond_text(plan.retry_after_s));
        NOTIFY_LOG(kLogInfo, "%s%s", line.get());
    }
    if (plan.step != RetryStep::kRetry)
        return false;
    // Built before the error is cleared: text can be send.error->message itself, as it is after a
    // failed token request.
    GCharPtr line(attempt_failed_text(job.attempt, plugin->retries + 1, plan.wait_ms, text));
    NOTIFY_LOG(kLogWarning, "%s%s", line.get());
    SendState &send = job.send;
    g_clear_error(&send.error);
    std::free(send.headers.data);
    // Emptied in place, since reply_headers.capture keeps pointing at this struct.
    send.headers = CaptureBuffer {nullptr, 0};
    send.reply_headers.bytes = 0;
    send.reply_headers.too_large = false;
    send.reply_headers.bearer_challenge = false;
    send.error_buffer[0] = '\0';
    send.token_carried = false;
    send.token_failure = TokenFailure::kNone;
    job.token_renewed = false;
    job.token_request.reset();
    job.token_running = false;
    job.hops = 0;
    job.pop.reset();
    job.dialogue.reset();
    ++job.attempt;
    job.retry_at_us = g_get_monotonic_time() + real_wait_us(plan.wait_ms);
    job.phase = SendPhase::kStart;
    return true;
}

}  // namespace notify
