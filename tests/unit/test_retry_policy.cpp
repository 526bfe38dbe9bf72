// The retry rules as tables: which attempts are tried again, the waits, the
// Retry-After forms, the count parameters and the log texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "raii.h"
#include "retry_policy.h"

namespace {

using notify::AttemptFacts;
using notify::AttemptVerdict;
using notify::MailPhase;
using notify::RetryStep;
using notify::SendKind;
using notify::TokenVerdict;

// Short forms of the two verdicts, used as expected values below and as input in the plan table. A
// transient verdict only permits a retry: plan_retry still finishes when the retries are used up.
constexpr AttemptVerdict kT = AttemptVerdict::kTransient;
constexpr AttemptVerdict kF = AttemptVerdict::kFinal;

// 2021-02-25 15:02:10 UTC.
constexpr gint64 kNow = 1614265330;

// A null pointer, an empty string and "0" all read as a valid count of 0. The maximum is
// inclusive, so with 64 the text "64" passes and "65" is refused. Digits are decimal even after
// leading zeros, so "007" gives 7, and signs, blanks and line ends are refused rather than
// skipped.
TEST(RetryPolicy, CountParameters) {
    struct Case {
        const char *value;
        unsigned max;
        bool valid;
        unsigned count;
    };
    const Case cases[] = {
        {nullptr, 64, true, 0},
        {"", 64, true, 0},
        {"0", 64, true, 0},
        {"64", 64, true, 64},
        {"007", 64, true, 7},
        {"65", 64, false, 0},
        {"10", 10, true, 10},
        {"11", 10, false, 0},
        {"-1", 64, false, 0},
        {"+1", 64, false, 0},
        {" 1", 64, false, 0},
        {"1 ", 64, false, 0},
        {"0x10", 64, false, 0},
        {"1e1", 64, false, 0},
        {"4\r\n", 64, false, 0},
        {"１", 64, false, 0},
        // Past the range of unsigned: refused, not wrapped around to a small value.
        {"4294967297", 64, false, 0},
        {"99999999999999999999999", 64, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(null)");
        // 99 is expected by no row, so the second check below shows that the function writes the
        // count in every case, also setting it to 0 when it refuses the text.
        unsigned count = 99;
        EXPECT_EQ(notify::read_count_param(c.value, c.max, &count), c.valid);
        EXPECT_EQ(count, c.count);
    }
}

// Sets only the kind, the libcurl result and the reply code; the other facts keep the defaults of
// AttemptFacts. A reply of 0 stands for an attempt that got no status.
AttemptFacts http(CURLcode result, long reply = 0) {
    AttemptFacts f;
    f.kind = SendKind::kHttp;
    f.result = result;
    f.reply_code = reply;
    return f;
}

// Takes the facts by value, so a table row can wrap the temporary from http() and get back a
// changed copy. A null method means that none was configured: the rows expect a retry for it
// without a body and none with one.
AttemptFacts sent(AttemptFacts f, const char *method, bool has_body, bool signed_request) {
    f.request_sent = true;
    f.method = method;
    f.has_body = has_body;
    f.webhook_signed = signed_request;
    return f;
}

TEST(RetryPolicy, HttpClassification) {
    struct Case {
        const char *name;
        AttemptFacts facts;
        AttemptVerdict expected;
    };
    AttemptFacts stopped = http(CURLE_OK);
    stopped.stopped = true;
    AttemptFacts idle = http(CURLE_OK);
    idle.idle_timeout = true;
    // 503 alone is transient, as the Reply503 row shows, so this case passes only if the local
    // refusal is weighed before the reply code.
    AttemptFacts local = http(CURLE_OK, 503);
    local.refused_locally = true;
    AttemptFacts proxy_5xx = http(CURLE_COULDNT_CONNECT);
    proxy_5xx.connect_code = 502;
    // CURLE_COULDNT_CONNECT alone is transient, so the proxy's 403 has to override the libcurl
    // result to make this attempt final.
    AttemptFacts proxy_4xx = http(CURLE_COULDNT_CONNECT);
    proxy_4xx.connect_code = 403;
    // A CONNECT code of 200 means the tunnel was up, so the 503 came from the server behind it and
    // has to decide.
    AttemptFacts proxy_ok_then_503 = http(CURLE_OK, 503);
    proxy_ok_then_503.connect_code = 200;
    AttemptFacts resend = http(CURLE_OK);
    resend.resend_refused = true;
    resend.method = "POST";
    resend.has_body = true;
    // Copied only after the method and body are set, so the two cases differ in nothing but the
    // signature: the unsigned POST is final, the signed one transient.
    AttemptFacts resend_signed = resend;
    resend_signed.webhook_signed = true;
    AttemptFacts token_transient = http(CURLE_OK);
    token_transient.token = TokenVerdict::kTransient;
    // The result would be transient by itself; the row expects the final token verdict to win over
    // it.
    AttemptFacts token_final = http(CURLE_COULDNT_CONNECT);
    token_final.token = TokenVerdict::kFinal;

    // The 5xx replies are not treated alike: 500, 502, 503 and 504 are transient, while 501, 505
    // and 507 are final. Of the 4xx replies listed, only 408 and 429 are transient. A change to
    // the classification has to keep both exceptions.
    const Case cases[] = {
        {"NameNotResolved", http(CURLE_COULDNT_RESOLVE_HOST), kT},
        {"ProxyNameNotResolved", http(CURLE_COULDNT_RESOLVE_PROXY), kT},
        {"ConnectionRefused", http(CURLE_COULDNT_CONNECT), kT},
        {"ConnectLimit", http(CURLE_OPERATION_TIMEDOUT), kT},
        {"HandshakeFailed", http(CURLE_SSL_CONNECT_ERROR), kT},
        {"CertificateRefused", http(CURLE_PEER_FAILED_VERIFICATION), kF},
        {"CaFileMissing", http(CURLE_SSL_CACERT_BADFILE), kF},
        {"PinnedKeyMismatch", http(CURLE_SSL_PINNEDPUBKEYNOTMATCH), kF},
        {"IdleLimit", idle, kT},
        {"ProxyConnect5xx", proxy_5xx, kT},
        {"ProxyConnect4xx", proxy_4xx, kF},
        {"TunnelUpThen503", proxy_ok_then_503, kT},
        {"OptionRefused", http(CURLE_UNKNOWN_OPTION), kF},
        {"TooManyRedirects", http(CURLE_TOO_MANY_REDIRECTS), kF},
        {"LocalRefusal", local, kF},
        {"Stopped", stopped, kF},
        {"Reply408", http(CURLE_OK, 408), kT},
        {"Reply429", http(CURLE_OK, 429), kT},
        {"Reply500", http(CURLE_OK, 500), kT},
        {"Reply502", http(CURLE_OK, 502), kT},
        {"Reply503", http(CURLE_OK, 503), kT},
        {"Reply504", http(CURLE_OK, 504), kT},
        {"Reply200", http(CURLE_OK, 200), kF},
        {"Reply301", http(CURLE_OK, 301), kF},
        {"Reply400", http(CURLE_OK, 400), kF},
        {"Reply404", http(CURLE_OK, 404), kF},
        {"Reply501", http(CURLE_OK, 501), kF},
        {"Reply505", http(CURLE_OK, 505), kF},
        {"Reply507", http(CURLE_OK, 507), kF},
        // Lost before any byte of the request left: not processed.
        {"ClosedBeforeAnyByte",
         [] {
             // Built without sent(), so request_sent keeps its default. The same unsigned POST
             // with a body is final in PostClosedAfterSending, which makes that flag the fact that
             // allows the retry here.
             AttemptFacts f = http(CURLE_SEND_ERROR);
             f.method = "POST";
             f.has_body = true;
             return f;
         }(),
         kT},
        // After the request was sent: a repeat must be harmless or recognisable.
        {"GetClosedAfterSending", sent(http(CURLE_GOT_NOTHING), nullptr, false, false), kT},
        {"DeleteResetAfterSending", sent(http(CURLE_RECV_ERROR), "DELETE", false, false), kT},
        {"PostClosedAfterSending", sent(http(CURLE_GOT_NOTHING), "POST", true, false), kF},
        {"PutResetAfterSending", sent(http(CURLE_RECV_ERROR), "PUT", true, false), kF},
        {"PatchWithoutBody", sent(http(CURLE_GOT_NOTHING), "PATCH", false, false), kF},
        {"DefaultMethodWithBody", sent(http(CURLE_GOT_NOTHING), nullptr, true, false), kF},
        {"PostTimedOutAfterSending", sent(http(CURLE_OPERATION_TIMEDOUT), "POST", true, false), kF},
        {"SignedPostClosedAfterSending", sent(http(CURLE_GOT_NOTHING), "POST", true, true), kT},
        {"SignedPutTimedOut", sent(http(CURLE_OPERATION_TIMEDOUT), "PUT", true, true), kT},
        {"ResendRefused", resend, kF},
        {"SignedResendRefused", resend_signed, kT},
        {"TokenTransient", token_transient, kT},
        {"TokenFinal", token_final, kF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(notify::classify_attempt(c.facts), c.expected);
    }
}

// The mail counterpart of http(), with the phase the dialogue had reached. A reply of 0 means that
// no reply code was read, so the libcurl result, the phase or a flag has to decide.
AttemptFacts mail(MailPhase phase, CURLcode result, long reply = 0) {
    AttemptFacts f;
    f.kind = SendKind::kMail;
    f.phase = phase;
    f.result = result;
    f.reply_code = reply;
    return f;
}

TEST(RetryPolicy, MailClassification) {
    struct Case {
        const char *name;
        AttemptFacts facts;
        AttemptVerdict expected;
    };
    // The result is CURLE_OK and there is no reply code, so the deferred flag alone has to make
    // this attempt transient.
    AttemptFacts deferred = mail(MailPhase::kEnvelope, CURLE_OK);
    deferred.deferred = true;
    // 454 is a 4xx reply, a class that is transient in the greeting, envelope and end-of-data
    // rows. A refused login has to stay final in spite of it.
    AttemptFacts auth = mail(MailPhase::kAuth, CURLE_OK, 454);
    auth.auth_refused = true;
    AttemptFacts idle = mail(MailPhase::kData, CURLE_OK);
    idle.idle_timeout = true;
    // A 450 would otherwise call for a retry; the stop has to come first, so that a send being
    // stopped does not start another attempt.
    AttemptFacts stopped = mail(MailPhase::kData, CURLE_OK, 450);
    stopped.stopped = true;
    AttemptFacts token = mail(MailPhase::kUnknown, CURLE_OK);
    token.token = TokenVerdict::kTransient;

    // Where a reply code is present it outweighs the libcurl result: CURLE_SEND_ERROR is transient
    // with 451 and final with 550, and CURLE_WEIRD_SERVER_REPLY is transient with 421 and final
    // with 554. Without a code, lost connections and timeouts are transient, while a refused POP
    // login or an error reply in that phase is final.
    const Case cases[] = {
        {"NameNotResolved", mail(MailPhase::kGreeting, CURLE_COULDNT_RESOLVE_HOST), kT},
        {"ConnectionRefused", mail(MailPhase::kGreeting, CURLE_COULDNT_CONNECT), kT},
        {"TimeLimit", mail(MailPhase::kHello, CURLE_OPERATION_TIMEDOUT), kT},
        {"IdleLimit", idle, kT},
        {"HandshakeFailed", mail(MailPhase::kHello, CURLE_SSL_CONNECT_ERROR), kT},
        {"CertificateRefused", mail(MailPhase::kHello, CURLE_PEER_FAILED_VERIFICATION), kF},
        {"Greeting421", mail(MailPhase::kGreeting, CURLE_WEIRD_SERVER_REPLY, 421), kT},
        {"Greeting554", mail(MailPhase::kGreeting, CURLE_WEIRD_SERVER_REPLY, 554), kF},
        {"Mail451", mail(MailPhase::kEnvelope, CURLE_SEND_ERROR, 451), kT},
        {"Mail550", mail(MailPhase::kEnvelope, CURLE_SEND_ERROR, 550), kF},
        {"Rcpt452", mail(MailPhase::kEnvelope, CURLE_RECV_ERROR, 452), kT},
        {"RecipientDeferred", deferred, kT},
        {"AllRecipientsRefused", mail(MailPhase::kEnvelope, CURLE_SEND_ERROR, 550), kF},
        {"EndOfData451", mail(MailPhase::kEndOfData, CURLE_RECV_ERROR, 451), kT},
        {"EndOfData554", mail(MailPhase::kEndOfData, CURLE_RECV_ERROR, 554), kF},
        // The mail may have been delivered; retried on purpose, never lost.
        {"LostAfterEndOfData", mail(MailPhase::kEndOfData, CURLE_GOT_NOTHING), kT},
        {"LostDuringData", mail(MailPhase::kData, CURLE_SEND_ERROR), kT},
        {"AuthRefused", auth, kF},
        {"LoginDenied", mail(MailPhase::kAuth, CURLE_LOGIN_DENIED, 535), kF},
        {"PopConnectionRefused", mail(MailPhase::kPopLogin, CURLE_COULDNT_CONNECT), kT},
        {"PopLost", mail(MailPhase::kPopLogin, CURLE_RECV_ERROR), kT},
        {"PopLoginRefused", mail(MailPhase::kPopLogin, CURLE_LOGIN_DENIED), kF},
        {"PopErrReply", mail(MailPhase::kPopLogin, CURLE_WEIRD_SERVER_REPLY), kF},
        {"OtherLibcurlFailure", mail(MailPhase::kData, CURLE_READ_ERROR), kF},
        {"Stopped", stopped, kF},
        {"TokenTransient", token, kT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(notify::classify_attempt(c.facts), c.expected);
    }
}

// The wait is 1000 ms doubled for each further retry: the sixth gives 32000, and the seventh would
// give 64000 but is held at 60000.
TEST(RetryPolicy, BackoffDoublesToTheCap) {
    const gint64 expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000};
    // Retries count from 1, hence the index one lower.
    for (unsigned retry = 1; retry <= 10; ++retry)
        EXPECT_EQ(notify::backoff_ms(retry), expected[retry - 1]) << retry;
    // Doubling 999 times would overflow a gint64 long before the end, so the cap has to take
    // effect before the arithmetic runs out of range.
    EXPECT_EQ(notify::backoff_ms(1000), 60000);
}

// Uniform between half and all: every draw inside, both ends reached, the
// mean near the middle.
TEST(RetryPolicy, JitterStaysWithinHalfAndAll) {
    // The three retries stand for full waits of 1000, 4000 and 60000 ms, the last one at the cap.
    for (unsigned retry : {1u, 3u, 7u}) {
        SCOPED_TRACE(retry);
        const gint64 all = notify::backoff_ms(retry);
        gint64 lowest = all, highest = 0;
        double sum = 0;
        // Only the first retry is checked for reaching both ends. Its range of 500 to 1000 holds
        // 501 whole values, so 20000 uniform draws miss a given end with a chance of about e to
        // the power of -40. The wider ranges would need far more draws for that, so 4000 serve for
        // the bounds and the mean alone.
        const int draws = retry == 1 ? 20000 : 4000;
        for (int i = 0; i < draws; ++i) {
            // -1 lies outside the permitted range, so a call that reports success without writing
            // a wait fails the next check.
            gint64 wait = -1;
            ASSERT_TRUE(notify::draw_backoff_ms(retry, &wait));
            ASSERT_GE(wait, all / 2);
            ASSERT_LE(wait, all);
            lowest = std::min(lowest, wait);
            highest = std::max(highest, wait);
            sum += static_cast<double>(wait);
        }
        const double mean = sum / draws;
        // The mean of a uniform draw from half to all is three quarters of all. For the first
        // retry that is 750 ms, with 30 ms allowed either way; at 4000 draws the tolerance is
        // still about 13 standard errors, so chance failures are negligible.
        EXPECT_NEAR(mean, 0.75 * static_cast<double>(all), 0.03 * static_cast<double>(all));
        if (retry == 1) {
            EXPECT_EQ(lowest, 500);
            EXPECT_EQ(highest, 1000);
        }
    }
}

TEST(RetryPolicy, RetryAfterForms) {
    struct Case {
        const char *value;
        bool present;
        gint64 seconds;
    };
    // A date turns into its distance from kNow: 15:02:40 less 15:02:10 is 30 s, and a past date
    // gives 0 rather than a negative wait. A number too large to hold still counts as present and
    // is clamped to 2147483648, which is 2 to the power of 31. The weekday name is not matched
    // against the date: 1 January 2070 is a Wednesday, yet it is accepted as a Thursday.
    const Case cases[] = {
        {"0", true, 0},
        {"5", true, 5},
        {"  30\t", true, 30},
        {"60", true, 60},
        {"61", true, 61},
        {"99999999999999999999", true, G_GINT64_CONSTANT(2147483648)},
        {"Thu, 25 Feb 2021 15:02:40 GMT", true, 30},     // IMF-fixdate
        {"Thursday, 25-Feb-21 15:03:10 GMT", true, 60},  // RFC 850
        {"Thu Feb 25 15:03:11 2021", true, 61},          // asctime
        {"Thu Feb  4 15:02:10 2021", true, 0},           // asctime, a space before one digit; past
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 0},      // past: no wait
        {"Thu, 01 Jan 2070 00:00:00 GMT", true, 3155760000 - kNow},
        {"Thursday, 01-Jan-70 00:00:00 GMT", true, 3155760000 - kNow},  // 2070 is within 50 years
        {"", false, 0},
        {"  ", false, 0},
        {"-5", false, 0},
        {"5s", false, 0},
        {"5.0", false, 0},
        {"1 2", false, 0},
        {"Thu, 25 Feb 2021 15:02:40 UTC", false, 0},
        {"Thu, 25 Feb 2021 15:02:40", false, 0},
        {"Thu, 25 Feb 2021 15:02:40 GMT x", false, 0},
        {"Thu, 25 Foo 2021 15:02:40 GMT", false, 0},
        {"Thu, 30 Feb 2021 15:02:40 GMT", false, 0},
        {"Thu, 25 Feb 2021 24:00:00 GMT", false, 0},
        {"Thu, 5 Feb 2021 15:02:40 GMT", false, 0},
        {"Thu Feb 25 15:03:11 21", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const notify::RetryAfter after = notify::read_retry_after(c.value, std::strlen(c.value), kNow);
        EXPECT_EQ(after.present, c.present);
        EXPECT_EQ(after.seconds, c.seconds);
    }
    // A null value with length 0 is read as an absent header.
    EXPECT_FALSE(notify::read_retry_after(nullptr, 0, kNow).present);
}

TEST(RetryPolicy, HttpDates) {
    struct Case {
        const char *text;
        gint64 now;
        bool valid;
        gint64 unix_s;
    };
    // The first three rows write one moment in the three forms and must give the same number. The
    // time passed as now matters only for a two-digit year. Names are case-sensitive, so the
    // lower-case date is refused.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kNow, true, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kNow, true, 784111777},
        {"Sun Nov  6 08:49:37 1994", kNow, true, 784111777},
        {"Tue, 29 Feb 2000 00:00:00 GMT", kNow, true, 951782400},
        {"Mon, 29 Feb 2100 00:00:00 GMT", kNow, false, 0},  // 2100 is no leap year
        // The two-digit year is read against the current one: in 1950, "71"
        // is 1971; in 2021, "72" would be 2072, more than 50 years ahead.
        {"Friday, 01-Jan-71 00:00:00 GMT", 0, true, 31536000},
        {"Saturday, 01-Jan-72 00:00:00 GMT", kNow, true, 63072000},
        {"sun, 06 nov 1994 08:49:37 gmt", kNow, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        gint64 unix_s = 0;
        EXPECT_EQ(notify::parse_http_date(c.text, std::strlen(c.text), c.now, &unix_s), c.valid);
        // The result is compared only for a valid date; what a refused date leaves in unix_s is
        // not laid down here, unlike the count above, which must become 0.
        if (c.valid) {
            EXPECT_EQ(unix_s, c.unix_s);
        }
    }
}

TEST(RetryPolicy, Plans) {
    struct Case {
        const char *name;
        AttemptVerdict verdict;
        long reply;
        // Attempts count from 1 and retries exclude the first attempt, so 3 retries allow 4
        // attempts: attempt 3 may still be followed by another, attempt 4 may not.
        unsigned attempt, retries;
        const char *retry_after;
        RetryStep step;
        gint64 wait_ms;  // -1: a drawn backoff of this attempt
        // Set only when the step is kRetryAfterLong; a Retry-After that is obeyed shows up in
        // wait_ms instead and leaves this at 0.
        gint64 retry_after_s;
    };
    // A final verdict or used-up retries finish the send before Retry-After is looked at, so "120"
    // on the last attempt gives kFinish and not kRetryAfterLong. After that the header counts only
    // for 429 and 503. Up to and including 60 s it replaces the backoff, so "7" waits exactly 7000
    // ms without jitter; 61 s gives the long step. An unreadable value falls back to the backoff.
    const Case cases[] = {
        {"FinalAttempt", kF, 503, 1, 3, "5", RetryStep::kFinish, 0, 0},
        {"NoRetriesConfigured", kT, 503, 1, 0, nullptr, RetryStep::kFinish, 0, 0},
        {"RetriesUsedUp", kT, 503, 4, 3, nullptr, RetryStep::kFinish, 0, 0},
        {"LastRetry", kT, 500, 3, 3, nullptr, RetryStep::kRetry, -1, 0},
        {"BackoffWithoutRetryAfter", kT, 503, 2, 3, nullptr, RetryStep::kRetry, -1, 0},
        {"DeltaOn503", kT, 503, 1, 3, "7", RetryStep::kRetry, 7000, 0},
        {"ZeroOn429", kT, 429, 1, 3, "0", RetryStep::kRetry, 0, 0},
        {"DateOn429", kT, 429, 2, 3, "Thu, 25 Feb 2021 15:02:40 GMT", RetryStep::kRetry, 30000, 0},
        {"SixtySeconds", kT, 503, 1, 3, "60", RetryStep::kRetry, 60000, 0},
        {"BeyondSixty", kT, 503, 1, 3, "61", RetryStep::kRetryAfterLong, 0, 61},
        {"DateBeyondSixty", kT, 429, 1, 3, "Thu Feb 25 15:03:11 2021", RetryStep::kRetryAfterLong, 0, 61},
        {"UnreadableRetryAfter", kT, 503, 1, 3, "soon", RetryStep::kRetry, -1, 0},
        {"RetryAfterOn500IsIgnored", kT, 500, 1, 3, "120", RetryStep::kRetry, -1, 0},
        {"RetryAfterOnLastAttempt", kT, 503, 4, 3, "120", RetryStep::kFinish, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const notify::RetryPlan plan =
            notify::plan_retry(c.verdict, c.reply, c.attempt, c.retries, c.retry_after, kNow);
        EXPECT_EQ(plan.step, c.step);
        if (c.wait_ms >= 0) {
            EXPECT_EQ(plan.wait_ms, c.wait_ms);
        } else {
            // A drawn wait varies from run to run, so only its range can be checked: for attempt 3
            // that is 2000 to 4000 ms.
            EXPECT_GE(plan.wait_ms, notify::backoff_ms(c.attempt) / 2);
            EXPECT_LE(plan.wait_ms, notify::backoff_ms(c.attempt));
        }
        EXPECT_EQ(plan.retry_after_s, c.retry_after_s);
    }
}

TEST(RetryPolicy, TimeScale) {
    // Relies on the scale being 1 at this point, where 1500 ms become 1500000 microseconds.
    EXPECT_EQ(notify::real_wait_us(1500), 1500000);
    // The scale is a global shared with the other tests in the process, so it is saved here and
    // put back at the end. The checks in between are EXPECT ones, which do not return early and so
    // cannot skip the restoring.
    const double old = notify::g_retry_time_scale;
    notify::g_retry_time_scale = 0.01;
    EXPECT_EQ(notify::real_wait_us(1500), 15000);
    EXPECT_EQ(notify::real_wait_us(-1), 0);
    notify::g_retry_time_scale = old;
}

TEST(RetryPolicy, Texts) {
    struct Case {
        unsigned attempt, attempts;
        gint64 wait_ms;
        const char *text;
        const char *expected;
    };
    // The wait is written in seconds, rounded to one decimal: 1049 ms gives 1.0, while 1050 gives
    // 1.1 and 750 gives 0.8. An empty error text still leaves the colon and the space after it.
    const Case cases[] = {
        {1, 4, 750, "HTTP 503", "Attempt 1 of 4 failed, next in 0.8 s: HTTP 503"},
        {2, 11, 1049, "x", "Attempt 2 of 11 failed, next in 1.0 s: x"},
        {2, 11, 1050, "x", "Attempt 2 of 11 failed, next in 1.1 s: x"},
        {10, 11, 60000, "Timed out.", "Attempt 10 of 11 failed, next in 60.0 s: Timed out."},
        {1, 2, 0, "", "Attempt 1 of 2 failed, next in 0.0 s: "},
    };
    for (const Case &c : cases) {
        // The returned string belongs to the caller; the smart pointer frees it at the end of each
        // round, even when the comparison fails.
        notify::GCharPtr text(notify::attempt_failed_text(c.attempt, c.attempts, c.wait_ms, c.text));
        EXPECT_STREQ(text.get(), c.expected);
    }
    notify::GCharPtr beyond(notify::retry_after_beyond_text(3600));
    EXPECT_STREQ(beyond.get(), "Retry-After of 3600 s is beyond 60 s; not retried");
}

}  // namespace
