// The rules of opt-in retries: which failed attempts are tried again, how
// long the send waits before the next one (doubling backoff with jitter, or
// the server's Retry-After), the count parameters queue_limit and retries,
// and the texts the retries log. Pure functions, apart from the random
// source the jitter draws from.
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <cstddef>

namespace notify {

// The bounds of the count parameters.
inline constexpr unsigned kMaxQueueLimit = 64;
inline constexpr unsigned kMaxRetries = 10;
// The longest wait between two attempts, in seconds: the cap of the backoff
// and the longest Retry-After that is waited for.
inline constexpr gint64 kMaxRetryWaitS = 60;

// The real length of every retry wait is the planned one times this factor
// (1 in the plug-in). Tests lower it so that waits of seconds take
// milliseconds; the planned wait is what the log shows.
extern double g_retry_time_scale;

// Reads a count parameter: missing or empty is 0; otherwise only decimal
// digits (no sign, no blank) with a value of at most max. False for
// anything else (*out is then 0).
bool read_count_param(const char *value, unsigned max, unsigned *out) noexcept;

// What kind of send an attempt belonged to.
enum class SendKind { kHttp, kMail };

// Where in a mail's dialogue the attempt ended.
enum class MailPhase {
    kUnknown,
    kPopLogin,   // the POP3 log-in before the mail
    kGreeting,   // connection and the server's greeting
    kHello,      // EHLO, STARTTLS and the second EHLO
    kAuth,       // AUTH
    kEnvelope,   // MAIL FROM and RCPT TO
    kData,       // DATA and the payload
    kEndOfData,  // after the end of data: waiting for the reply that accepts the mail
};

// How the token request of an OAuth send ended (oauth.h, TokenOutcome):
// kNone when the token was not what failed.
enum class TokenVerdict { kNone, kTransient, kFinal };

// What a send knows of one attempt that did not succeed, filled from the
// driver's TransferOutcome, the handle's infos and the send's own checks.
struct AttemptFacts {
    SendKind kind = SendKind::kHttp;
    bool stopped = false;         // ended by a stop request or by destroy
    CURLcode result = CURLE_OK;   // libcurl's code; CURLE_OK when a reply ended it or the driver did
    bool idle_timeout = false;    // the driver's idle limit ended the transfer ("Timed out.")
    bool resend_refused = false;  // the driver refused libcurl's resend on a new connection
    long reply_code = 0;          // HTTP status or mail reply code of the reply that ended it, 0 if none
    // HTTP(S):
    long connect_code = 0;         // the proxy's CONNECT reply (CURLINFO_HTTP_CONNECTCODE), 0 if none
    bool request_sent = false;     // bytes of the request left for the server (CURLINFO_REQUEST_SIZE > 0
                                   // on the final hop): the server may have it
    const char *method = nullptr;  // the request's method; nullptr or empty for libcurl's GET/POST choice
    bool has_body = false;         // the request carries a body (a POST without a method, for one)
    bool webhook_signed = false;   // webhook_secret is set: the receiver recognises a repeat
    bool refused_locally = false;  // the plug-in refused it itself: a redirect, an option libcurl
                                   // refused, reply headers too large, an invalid method
    // Mail:
    MailPhase phase = MailPhase::kUnknown;
    bool deferred = false;      // a recipient was refused with 4xx before the data
    bool auth_refused = false;  // AUTH was refused (CURLE_LOGIN_DENIED), or no mechanism fits
    // OAuth (both kinds):
    TokenVerdict token = TokenVerdict::kNone;
};

// Whether an attempt is tried again (kTransient) or its outcome is the
// send's (kFinal). A successful attempt is kFinal: nothing to retry.
enum class AttemptVerdict { kFinal, kTransient };

// True for a libcurl code of a certificate or host-name check (the peer's
// chain, its name, a pinned key, the stapled status), which a retry cannot
// change.
bool is_certificate_failure(CURLcode code) noexcept;

// Classifies a failed attempt.
//
// HTTP(S), transient: no reply for a reason that shows the request was not
// processed (name not resolved, connection refused or not made in time, a
// TLS handshake failure other than the certificate check, a proxy CONNECT
// refused with 5xx, the connection lost before any request byte left);
// the idle or total time limit; the replies 408, 429, 500, 502, 503 and 504
// (RFC 9110, sections 15.5.9, 15.6). A request that may have reached the
// server and got no reply (lost connection or a time limit after bytes of it
// were sent, or a refused resend) is transient for GET, DELETE and other
// methods without a body (RFC 9110, section 9.2.2: they may be repeated);
// with POST, PUT, PATCH or any body only when webhook_signed. Final: every
// other reply, a certificate failure, a CONNECT refused with 3xx or 4xx, a
// local refusal, and any other libcurl code.
//
// Mail, transient: name, connection, TLS handshake (not certificate), time
// limit and lost-connection failures (also after the end of data, where
// the mail may have been delivered: retried on purpose), any 4xx reply
// (greeting 421, MAIL or RCPT 450/451/452, after the end of data) and a
// deferred recipient; in the POP3 log-in only its connection failures.
// Final: 5xx replies, a refused AUTH, a certificate failure, a refusal of
// the POP3 log-in.
//
// Both kinds: a stopped attempt is final; a failed token request is what
// token says.
AttemptVerdict classify_attempt(const AttemptFacts &facts) noexcept;

// The planned wait before retry number retry (1 for the wait after the
// first attempt): min(2^(retry-1), kMaxRetryWaitS) seconds, in milliseconds.
gint64 backoff_ms(unsigned retry) noexcept;

// The wait before retry number retry drawn uniformly between half and all
// of backoff_ms(retry), to the millisecond, from the kernel's random source.
// False when the random source failed (the full wait is given then).
bool draw_backoff_ms(unsigned retry, gint64 *out_ms) noexcept;

// How a Retry-After value reads.
struct RetryAfter {
    bool present = false;  // a valid value: delta-seconds or an HTTP-date
    gint64 seconds = 0;    // its distance from now, at least 0
};

// Reads the field value of a Retry-After (RFC 9110, section 10.2.3; n bytes,
// optional whitespace around it): delta-seconds (1*DIGIT; values past 2^31
// are taken as 2^31), or an HTTP-date (section 5.6.7: the IMF-fixdate, the
// obsolete RFC 850 form with a two-digit year read as the latest past year
// with those digits when it would be more than 50 years ahead, and the
// asctime form) taken as its distance from now_s (Unix seconds), at least
// 0. Anything else is not present.
RetryAfter read_retry_after(const char *value, std::size_t n, gint64 now_s) noexcept;

// Parses an HTTP-date (RFC 9110, section 5.6.7) of n bytes into Unix
// seconds. False when it is none of the three forms or not a valid time.
bool parse_http_date(const char *text, std::size_t n, gint64 now_s, gint64 *out_s) noexcept;

// What comes after a failed attempt.
enum class RetryStep {
    kFinish,          // no retry: the attempt's outcome is the send's
    kRetry,           // wait wait_ms (planned; times g_retry_time_scale in real time), then try again
    kRetryAfterLong,  // a Retry-After beyond kMaxRetryWaitS ended the retries: log
                      // retry_after_beyond_text(retry_after_s), then finish
};

struct RetryPlan {
    RetryStep step = RetryStep::kFinish;
    gint64 wait_ms = 0;
    gint64 retry_after_s = 0;  // kRetryAfterLong: the Retry-After's seconds
};

// Plans what follows attempt number attempt (from 1) of a send that makes
// retries + 1 attempts at most. A transient attempt with attempts left is
// retried: after a 429 or 503 with a present Retry-After, after its seconds
// without jitter when they are at most kMaxRetryWaitS (kRetryAfterLong
// beyond), else after draw_backoff_ms(attempt). retry_after is that
// reply's Retry-After value (nullptr when it had none).
RetryPlan plan_retry(AttemptVerdict verdict, long reply_code, unsigned attempt, unsigned retries,
                     const char *retry_after, gint64 now_s) noexcept;

// The real time of a planned wait: wait_ms times g_retry_time_scale, in
// microseconds (at least 0).
gint64 real_wait_us(gint64 wait_ms) noexcept;

// "Attempt N of M failed, next in S s: TEXT": N attempt, M the attempts of
// the send (retries + 1), S wait_ms in seconds with one decimal (rounded
// half up; a decimal point whatever the locale). A g_free()d text.
gchar *attempt_failed_text(unsigned attempt, unsigned attempts, gint64 wait_ms, const char *text) noexcept;

// "Retry-After of S s is beyond 60 s; not retried". A g_free()d text.
gchar *retry_after_beyond_text(gint64 seconds) noexcept;

}  // namespace notify
