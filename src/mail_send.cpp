// A mail send as steps of its job: the POP3 log-in when one is configured,
// the mail, one renewal of a refused OAuth token, and the rules that turn
// the outcome into the FINISHED report.
#include "mail_send.h"

#include <memory>
#include <string>

#include "log.h"
#include "oauth.h"
#include "raii.h"
#include "text.h"

namespace notify {
namespace {

// True when the error text names a 5xx reply after a colon.
bool names_permanent_reply(const char *text) noexcept {
    GRegexPtr regex(
        g_regex_new("^.+:\\s*5\\d{2}.*$", G_REGEX_EXTENDED, static_cast<GRegexMatchFlags>(0), nullptr));
    return regex && g_regex_match(regex.get(), text, static_cast<GRegexMatchFlags>(0), nullptr);
}

// The failure text of a mail with the server's own reply when a refusal
// ended it (a reply code of 400 or more), escaped onto one line: libcurl's
// texts name the step, seldom the cause.
gchar *mail_failure_text(const TransferOutcome &outcome) noexcept {
    const char *reply = outcome.last_reply ? outcome.last_reply.get() : "";
    if (reply[0] < '4' || reply[0] > '5')
        return g_strdup(outcome.failure.get());
    GCharPtr shown(escape_control_bytes(reply));
    return g_strdup_printf("%s, server reply: %s", outcome.failure.get(), shown.get());
}

// The first transfer of a mail attempt: the log-in, or the mail itself.
void begin_mail_attempt(SendJob &job) noexcept {
    job.phase = job.plugin->pop_before_smtp ? SendPhase::kPopLogIn : SendPhase::kMail;
}

// The rules of the mail's outcome (the FINISHED report's error, or none).
void classify_mail_outcome(SendJob &job, const TransferOutcome &outcome, const MailOutcome &mail) {
    NotifyPlugin *plugin = job.plugin;
    SendState &send = job.send;
    if (mail.no_oauth_mechanism) {
        refuse(send, kNoOAuthMechanism);
        return;
    }
    log_refused_recipients(mail);
    if (mail.auth_missing)
        NOTIFY_LOG(kLogWarning, "%sThe mail server offers no AUTH: the credentials were not used");
    if (outcome.stopped) {
        // The mail was not (completely) handed over: never report it as sent.
        send.fail(HOST_ERR_SEND, kTransferStopped);
        return;
    }
    GCharPtr deferred(deferred_recipient_failure(mail));
    if (deferred) {
        send.fail(HOST_ERR_SEND, deferred.get());
        return;
    }
    if (!outcome.failure)
        return;
    GCharPtr unskipped(unskipped_recipient_failure(mail, plugin));
    if (unskipped) {
        send.fail(HOST_ERR_SEND, unskipped.get());
        return;
    }
    GCharPtr text(mail_failure_text(outcome));
    // A permanent refusal by the mail server itself is only logged; a failure
    // to reach it (connect, resolve, time-out) has no 5xx reply code.
    const long reply = outcome.reply_code;
    if (send.error_buffer[0] != '\0' && reply >= 500 && reply <= 599 &&
        names_permanent_reply(send.error_buffer)) {
        NOTIFY_LOG(kLogWarning, "%sServer returned error, aborting action: %s", text.get());
        return;
    }
    send.fail(HOST_ERR_SEND, text.get());
}

// retries: the facts of the mail attempt that just ended (its outcome not
// yet classified) and, when it is tried again, the new attempt scheduled
// (schedule_retry): true then. The payload starts again at the composed
// texts' first byte: the same Date and Message-ID.
bool retry_mail_attempt(SendJob &job, const TransferOutcome &outcome, const MailOutcome &mail) {
    AttemptFacts facts;
    facts.kind = SendKind::kMail;
    facts.stopped = outcome.stopped;
    facts.result = outcome.result;
    facts.idle_timeout = outcome.time_limit;
    facts.resend_refused = outcome.resend_refused;
    facts.reply_code = outcome.reply_code;
    facts.phase = job.phase == SendPhase::kPopLogIn ? MailPhase::kPopLogin : MailPhase::kUnknown;
    facts.deferred = static_cast<bool>(mail.deferred);
    facts.auth_refused = mail.no_oauth_mechanism || outcome.result == CURLE_LOGIN_DENIED;
    if (facts.stopped || (!outcome.failure && !facts.deferred))
        return false;
    GCharPtr text(facts.deferred ? deferred_recipient_failure(mail) : mail_failure_text(outcome));
    if (!schedule_retry(job, facts, text ? text.get() : "", nullptr))
        return false;
    rewind_mail_payload(&job.payload);
    return true;
}

// After the mail attempt's last transfer (the mail, or a log-in that did
// not let it start): true when the attempt is made once more.
bool end_mail_attempt(SendJob &job, const TransferOutcome &outcome, const MailOutcome &mail) {
    if (uses_oauth(job.plugin) && !job.token_renewed && outcome.result == CURLE_LOGIN_DENIED &&
        !outcome.stopped) {
        // libcurl's "Login denied", whatever the server's code: once more
        // with a new token, inside the same attempt.
        job.token_renewed = true;
        const TokenStep step = renew_token(job);
        if (step != TokenStep::kReady)
            return step == TokenStep::kPending;  // the token request first, then resume_mail_send
        return resume_mail_send(job);
    }
    if (job.plugin->retries > 0 && retry_mail_attempt(job, outcome, mail)) {
        log_refused_recipients(mail);  // skipped on every attempt, as without retries
        return true;                   // a new attempt, after its wait
    }
    classify_mail_outcome(job, outcome, mail);
    return false;
}

}  // namespace

bool start_mail_send(SendJob &job) {
    NotifyPlugin *plugin = job.plugin;
    if (plugin->recipients == nullptr) {
        // libcurl would run no mail transaction at all and report success.
        NOTIFY_LOG(kLogError, "%s%s", "No recipients");
        job.send.fail(HOST_ERR_SEND, "No recipients");
        return false;
    }
    if (uses_oauth(plugin)) {
        const TokenStep step = prepare_token(job);
        if (step != TokenStep::kReady)
            return step == TokenStep::kPending;  // the token request first, then resume_mail_send
    }
    return resume_mail_send(job);
}

bool resume_mail_send(SendJob &job) {
    if (job.token_renewed) {
        // The one more attempt with a renewed token.
        job.send.error_buffer[0] = '\0';
        rewind_mail_payload(&job.payload);
    }
    begin_mail_attempt(job);
    return true;
}

NextTransfer next_mail_transfer(SendJob &job, TransferOutcome *failed) {
    NextTransfer next;
    if (job.phase == SendPhase::kPopLogIn) {
        job.pop = std::make_unique<PopLogIn>();
        if (begin_pop_log_in(*job.pop, job.plugin, failed))
            next.handle = job.pop->handle.get();
    } else {
        job.dialogue = std::make_unique<MailDialogue>();
        if (begin_mail_dialogue(*job.dialogue, job.plugin, &job.payload, failed)) {
            next.handle = job.plugin->curl;
            next.payload = &job.payload;
        } else {
            job.dialogue.reset();
        }
    }
    return next;
}

bool on_mail_transfer_done(SendJob &job, TransferOutcome outcome) {
    MailOutcome mail;
    if (job.phase == SendPhase::kPopLogIn) {
        if (job.pop)
            end_pop_log_in(*job.pop, &outcome);
        job.pop.reset();
        if (pop_log_in_passed(outcome)) {
            job.phase = SendPhase::kMail;
            return true;
        }
    } else if (job.dialogue) {
        mail = end_mail_dialogue(*job.dialogue, &outcome);
        job.dialogue.reset();
    }
    return end_mail_attempt(job, outcome, mail);
}

}  // namespace notify
