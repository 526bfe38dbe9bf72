// The rules of opt-in retries: classification, waits, Retry-After, texts.
#include "retry_policy.h"

#include <cstdint>
#include <cstring>

#include "random_source.h"

namespace notify {

// Decides whether a failed send attempt is repeated and after how long. classify_attempt() turns
// the facts of one attempt into a verdict. plan_retry() takes that verdict with the attempt number
// and picks a step: finish, wait for the server's Retry-After, or wait a jittered backoff. The
// Retry-After text passes through read_retry_after() and, when it is not plain digits,
// parse_http_date(). The caller turns the planned milliseconds into real time with real_wait_us().
// The one shared state here is this factor, which real_wait_us() reads and which scales no planned
// value or log text.
double g_retry_time_scale = 1.0;

namespace {

constexpr gint64 kDeltaSecondsCap = G_GINT64_CONSTANT(2147483648);  // 2^31 (RFC 9110, section 1.2.2)

// The body is tested first, so even a DELETE that carries one is not repeatable. A null or empty
// method without a body passes, and testing for null first keeps strcmp() from a null pointer.
bool is_idempotent_without_body(const AttemptFacts &facts) noexcept {
    if (facts.has_body)
        return false;
    const char *m = facts.method;
    return m == nullptr || m[0] == '\0' ||
           (std::strcmp(m, "POST") != 0 && std::strcmp(m, "PUT") != 0 && std::strcmp(m, "PATCH") != 0);
}

bool is_lookup_or_connect_failure(CURLcode code) noexcept {
    return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
           code == CURLE_COULDNT_CONNECT;
}

bool is_lost_connection(CURLcode code) noexcept {
    return code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
           code == CURLE_PARTIAL_FILE;
}

// Two sources count: the driver's own idle flag, whatever code libcurl gave, and libcurl's timeout
// code.
bool is_time_limit(const AttemptFacts &facts) noexcept {
    return facts.idle_timeout || facts.result == CURLE_OPERATION_TIMEDOUT;
}

AttemptVerdict verdict(bool transient) noexcept {
    return transient ? AttemptVerdict::kTransient : AttemptVerdict::kFinal;
}

// The order of the tests matters: local refusals and certificate failures come before everything
// else, then the proxy's answer, then transport failures. The HTTP status is looked at last, so a
// 503 whose connection was then lost is judged by the lost-connection rule.
AttemptVerdict classify_http(const AttemptFacts &facts) noexcept {
    if (facts.refused_locally || is_certificate_failure(facts.result))
        return AttemptVerdict::kFinal;
    // A CONNECT reply of 3xx or more ended the tunnel before the request.
    if (facts.connect_code >= 300)
        return verdict(facts.connect_code >= 500 && facts.connect_code <= 599);
    // These failures come before any request could be processed, so method and body do not matter
    // and even an unsigned POST is repeated.
    if (is_lookup_or_connect_failure(facts.result) || facts.result == CURLE_SSL_CONNECT_ERROR)
        return AttemptVerdict::kTransient;
    const bool lost = is_lost_connection(facts.result) || facts.resend_refused;
    if (lost || is_time_limit(facts)) {
        // The server may have processed what it got: repeat it only where a
        // repeat is harmless or recognisable.
        const bool may_have_arrived = facts.request_sent || facts.resend_refused;
        // An unsigned POST that timed out with request_sent false is transient; with request_sent
        // true it is final, unless webhook_signed is set. A refused resend counts as possibly
        // arrived even when request_sent is false.
        return verdict(!may_have_arrived || is_idempotent_without_body(facts) || facts.webhook_signed);
    }
    if (facts.result != CURLE_OK)
        return AttemptVerdict::kFinal;
    switch (facts.reply_code) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return AttemptVerdict::kTransient;
    default:
        return AttemptVerdict::kFinal;
    }
}

// Refused log-ins and certificate failures are settled first, so no reply code or lost connection
// can make them transient.
AttemptVerdict classify_mail(const AttemptFacts &facts) noexcept {
    if (facts.auth_refused || facts.result == CURLE_LOGIN_DENIED || is_certificate_failure(facts.result))
        return AttemptVerdict::kFinal;
    const bool connection_failure = is_lookup_or_connect_failure(facts.result) ||
                                    facts.result == CURLE_SSL_CONNECT_ERROR || is_time_limit(facts) ||
                                    is_lost_connection(facts.result);
    // Must stay ahead of the reply code tests: in the log-in phase a reply code has no say, and
    // only a connection failure is worth another attempt.
    if (facts.phase == MailPhase::kPopLogin)
        return verdict(connection_failure);
    // Comes before the 5xx test, so a send with one deferred recipient is tried again even if the
    // reply that ended it was 550. A 4xx reply also wins over the libcurl code.
    if (facts.deferred || (facts.reply_code >= 400 && facts.reply_code <= 499))
        return AttemptVerdict::kTransient;
    if (facts.reply_code >= 500)
        return AttemptVerdict::kFinal;
    // Reached with no 4xx or 5xx reply. A 554 followed by a lost connection has already become
    // final above and does not get here.
    return verdict(connection_failure);
}

// ---- HTTP-date ------------------------------------------------------------------

constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char *kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};

// A reader over the n bytes of a date.
struct Cursor {
    const char *p;
    const char *end;

    // Moves p only on a full match, so a caller may try one text and then another from the same
    // place. The length is compared first, which keeps memcmp() inside the n bytes; the text need
    // not end in a null.
    bool literal(const char *text) noexcept {
        const std::size_t n = std::strlen(text);
        if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, text, n) != 0)
            return false;
        p += n;
        return true;
    }
    // Exactly count digits.
    bool digits(int count, int *out) noexcept {
        // On failure p stays after the digits already read and *out is unchanged, so unlike after
        // literal() the cursor cannot be used for another try.
        int value = 0;
        for (int i = 0; i < count; ++i, ++p) {
            if (p == end || !g_ascii_isdigit(*p))
                return false;
            value = value * 10 + (*p - '0');
        }
        *out = value;
        return true;
    }
    // One of the names; the index of the one read.
    template <std::size_t N>
    bool name(const char *const (&names)[N], int *out) noexcept {
        // The first match wins, which is sound because no name in a list is the beginning of
        // another in the same list. The tables' order gives the index, so "Nov" yields month 10.
        for (std::size_t i = 0; i < N; ++i)
            if (literal(names[i])) {
                *out = static_cast<int>(i);
                return true;
            }
        return false;
    }
    bool at_end() const noexcept { return p == end; }
};

struct DateParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool is_leap(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) noexcept {
    static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month counts from 0, so 1 is February, and it must be within 0 to 11 because it indexes the
    // table.
    return month == 1 && is_leap(year) ? 29 : kDaysIn[month];
}

// Days since 1970-01-01 of a civil date (month from 0).
gint64 days_from_civil(int year, int month, int day) noexcept {
    // The year is counted from March, which puts the leap day at its end; January and February
    // belong to the year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 gives 0.
    const int m = month + 1;
    const gint64 y = m <= 2 ? year - 1 : year;
    const gint64 era = (y >= 0 ? y : y - 399) / 400;
    const gint64 yoe = y - era * 400;
    const gint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const gint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Checks only the shape; parse_http_date() checks the ranges once a whole form has matched.
bool time_of_day(Cursor &c, DateParts *d) noexcept {
    return c.digits(2, &d->hour) && c.literal(":") && c.digits(2, &d->minute) && c.literal(":") &&
           c.digits(2, &d->second);
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
bool imf_fixdate(Cursor c, DateParts *d) noexcept {
    // The weekday must be a known name but is not compared with the date. The cursor is a copy, so
    // a failed form leaves the caller's at the start for the next one.
    int ignored = 0;
    return c.name(kDays, &ignored) && c.literal(", ") && c.digits(2, &d->day) && c.literal(" ") &&
           c.name(kMonths, &d->month) && c.literal(" ") && c.digits(4, &d->year) && c.literal(" ") &&
           time_of_day(c, d) && c.literal(" GMT") && c.at_end();
}

// RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; the year's century is chosen
// by the caller.
bool rfc850_date(Cursor c, DateParts *d) noexcept {
    int ignored = 0;
    return c.name(kLongDays, &ignored) && c.literal(", ") && c.digits(2, &d->day) && c.literal("-") &&
           c.name(kMonths, &d->month) && c.literal("-") && c.digits(2, &d->year) && c.literal(" ") &&
           time_of_day(c, d) && c.literal(" GMT") && c.at_end();
}

// asctime: "Sun Nov  6 08:49:37 1994" (the day two digits, or a space and one).
bool asctime_date(Cursor c, DateParts *d) noexcept {
    int ignored = 0;
    if (!(c.name(kDays, &ignored) && c.literal(" ") && c.name(kMonths, &d->month) && c.literal(" ")))
        return false;
    // The separating space is already read, so a second one means a one-digit day. When it is
    // absent, literal() has not moved and both digits are still there.
    const bool day = c.literal(" ") ? c.digits(1, &d->day) : c.digits(2, &d->day);
    return day && c.literal(" ") && time_of_day(c, d) && c.literal(" ") && c.digits(4, &d->year) &&
           c.at_end();
}

int year_of(gint64 unix_s) noexcept {
    GDateTime *now = g_date_time_new_from_unix_utc(unix_s);
    const int year = now != nullptr ? g_date_time_get_year(now) : 1970;
    if (now != nullptr)
        g_date_time_unref(now);
    return year;
}

// ---- texts ------------------------------------------------------------------

bool skip_ows(char c) noexcept { return c == ' ' || c == '\t'; }

}  // namespace

bool read_count_param(const char *value, unsigned max, unsigned *out) noexcept {
    *out = 0;
    if (value == nullptr || value[0] == '\0')
        return true;
    unsigned count = 0;
    bool valid = true;
    for (const char *p = value; valid && *p != '\0'; ++p) {
        // The value is tested before it grows, so with max 64 the text "1000" stops at its fourth
        // digit. After a non-digit the count is meaningless, but valid is false and it is never
        // stored.
        valid = g_ascii_isdigit(*p) && count <= max;
        count = count * 10 + static_cast<unsigned>(*p - '0');
    }
    // The loop tests the value before each digit, so the last digit still needs this check: with
    // max 64, "65" fails only here.
    valid = valid && count <= max;
    if (valid)
        *out = count;
    return valid;
}

bool is_certificate_failure(CURLcode code) noexcept {
    return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
           code == CURLE_SSL_PINNEDPUBKEYNOTMATCH || code == CURLE_SSL_INVALIDCERTSTATUS ||
           code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_CRL_BADFILE || code == CURLE_SSL_CERTPROBLEM;
}

AttemptVerdict classify_attempt(const AttemptFacts &facts) noexcept {
    // A stop outranks a transient token failure, so a stopped send is not started again.
    if (facts.stopped)
        return AttemptVerdict::kFinal;
    // When the token request failed, its verdict decides alone and the other facts are not
    // consulted.
    if (facts.token != TokenVerdict::kNone)
        return verdict(facts.token == TokenVerdict::kTransient);
    return facts.kind == SendKind::kMail ? classify_mail(facts) : classify_http(facts);
}

gint64 backoff_ms(unsigned retry) noexcept {
    gint64 seconds = 1;
    // Doubling stops at the cap, so a large retry number cannot overflow. Retry 6 gives 32 s;
    // retry 7 reaches 64 and is cut to 60 s. Retry 0 gives 1 s, like retry 1.
    for (unsigned i = 1; i < retry && seconds < kMaxRetryWaitS; ++i)
        seconds *= 2;
    return (seconds < kMaxRetryWaitS ? seconds : kMaxRetryWaitS) * 1000;
}

bool draw_backoff_ms(unsigned retry, gint64 *out_ms) noexcept {
    const gint64 all = backoff_ms(retry);
    const gint64 half = all / 2;
    std::uint64_t pick = 0;
    // The + 1 makes the full wait reachable: for retry 3, all is 4000 and half 2000, so one of
    // 2001 values is picked and the wait is 2000 to 4000 ms.
    const bool drawn = random_below(static_cast<std::uint64_t>(all - half + 1), &pick);
    *out_ms = drawn ? half + static_cast<gint64>(pick) : all;
    return drawn;
}

bool parse_http_date(const char *text, std::size_t n, gint64 now_s, gint64 *out_s) noexcept {
    const Cursor c {text, text + n};
    DateParts d;
    // A failed form may leave some fields of d filled; a form that matches writes all of them, so
    // nothing stale survives.
    bool parsed = imf_fixdate(c, &d) || asctime_date(c, &d);
    if (!parsed && rfc850_date(c, &d)) {
        // RFC 9110, section 5.6.7: a two-digit year more than 50 years ahead
        // is the latest past year with those digits.
        const int now_year = year_of(now_s);
        // Seen from 2024, "94" first becomes 2094, which is beyond 2074 and so turns into 1994,
        // while "70" stays 2070. This comes before the day check because 29 February depends on
        // the full year.
        int year = now_year - now_year % 100 + d.year;
        if (year > now_year + 50)
            year -= 100;
        d.year = year;
        parsed = true;
    }
    // A leap second (60) is the grammar's; it counts as the next second.
    parsed = parsed && d.day >= 1 && d.day <= days_in_month(d.year, d.month) && d.hour <= 23 &&
             d.minute <= 59 && d.second <= 60;
    // *out_s is written only on success. "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777.
    if (parsed)
        *out_s = days_from_civil(d.year, d.month, d.day) * 86400 + d.hour * 3600 + d.minute * 60 + d.second;
    return parsed;
}

RetryAfter read_retry_after(const char *value, std::size_t n, gint64 now_s) noexcept {
    RetryAfter after;
    if (value == nullptr)
        return after;
    const char *begin = value;
    const char *end = value + n;
    while (begin < end && skip_ows(*begin))
        ++begin;
    while (end > begin && skip_ows(end[-1]))
        --end;
    // An empty value must leave here, or the digit loop would accept it as a wait of 0 seconds.
    if (begin == end)
        return after;
    bool all_digits = true;
    gint64 delta = 0;
    for (const char *p = begin; all_digits && p < end; ++p) {
        all_digits = g_ascii_isdigit(*p);
        // Growth stops once the cap is reached, so delta stays below about ten times 2^31 and fits
        // 64 bits however long the number is. The remaining characters are still checked to be
        // digits.
        if (all_digits && delta < kDeltaSecondsCap)
            delta = delta * 10 + (*p - '0');
    }
    if (all_digits) {
        after.present = true;
        after.seconds = delta < kDeltaSecondsCap ? delta : kDeltaSecondsCap;
        return after;
    }
    gint64 date_s = 0;
    if (parse_http_date(begin, static_cast<std::size_t>(end - begin), now_s, &date_s)) {
        after.present = true;
        // A date already past is a valid Retry-After with no wait, not a missing one.
        after.seconds = date_s > now_s ? date_s - now_s : 0;
    }
    return after;
}

RetryPlan plan_retry(AttemptVerdict verdict_of_attempt, long reply_code, unsigned attempt, unsigned retries,
                     const char *retry_after, gint64 now_s) noexcept {
    RetryPlan plan;
    // attempt counts from 1, so with 2 retries attempts 1 and 2 may be followed by another and
    // attempt 3 finishes. With 0 retries every attempt finishes.
    if (verdict_of_attempt != AttemptVerdict::kTransient || attempt == 0 || attempt > retries)
        return plan;
    RetryAfter after;
    if ((reply_code == 429 || reply_code == 503) && retry_after != nullptr)
        after = read_retry_after(retry_after, std::strlen(retry_after), now_s);
    // Exactly 60 s is still waited for; 61 s ends the retries rather than being shortened to the
    // cap. An unreadable value has present false and falls through to the backoff.
    if (after.present && after.seconds > kMaxRetryWaitS) {
        plan.step = RetryStep::kRetryAfterLong;
        plan.retry_after_s = after.seconds;
    } else if (after.present) {
        plan.step = RetryStep::kRetry;
        plan.wait_ms = after.seconds * 1000;
    } else {
        // The result of the draw can be ignored because wait_ms is filled either way, with the
        // full backoff when no random number was had.
        plan.step = RetryStep::kRetry;
        (void)draw_backoff_ms(attempt, &plan.wait_ms);
    }
    return plan;
}

gint64 real_wait_us(gint64 wait_ms) noexcept {
    const double us = static_cast<double>(wait_ms) * 1000.0 * g_retry_time_scale;
    return us > 0 ? static_cast<gint64>(us) : 0;
}

gchar *attempt_failed_text(unsigned attempt, unsigned attempts, gint64 wait_ms, const char *text) noexcept {
    // Integer arithmetic keeps the locale's decimal sign out of the text: 1250 ms becomes 13
    // tenths and prints as 1.3, while 1249 ms prints as 1.2.
    const gint64 tenths = (wait_ms + 50) / 100;
    return g_strdup_printf("Attempt %u of %u failed, next in %" G_GINT64_FORMAT ".%" G_GINT64_FORMAT " s: %s",
                           attempt, attempts, tenths / 10, tenths % 10, text != nullptr ? text : "");
}

gchar *retry_after_beyond_text(gint64 seconds) noexcept {
    return g_strdup_printf("Retry-After of %" G_GINT64_FORMAT " s is beyond %" G_GINT64_FORMAT
                           " s; not retried",
                           seconds, kMaxRetryWaitS);
}

}  // namespace notify
