// The reading of a server's Retry-After value (delta-seconds or an
// HTTP-date), which decides how long a retry waits.
//
// Input: the field value's bytes, NUL bytes included, in an exact-size heap
// buffer that is not NUL-terminated (the reader must keep to its n bytes).
//
// Checks: the distance is never negative; a value of digits alone (blanks
// and tabs around it allowed) is present and is its number, capped at 2^31;
// a date read as an IMF-fixdate names the same calendar fields when it is
// written back from the seconds it gave.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "notify_internal.h"

namespace {

constexpr gint64 kNow = 1614265330;
constexpr gint64 kCap = G_GINT64_CONSTANT(2147483648);

[[noreturn]] void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "retry_after: %s\n  %s\n", what, detail.c_str());
    std::abort();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value's number when it is digits alone between blanks, else -1.
gint64 plain_number(const std::string &text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_blank(text[begin]))
        ++begin;
    while (end > begin && is_blank(text[end - 1]))
        --end;
    if (begin == end)
        return -1;
    gint64 value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        if (value < kCap)
            value = value * 10 + (text[i] - '0');
    }
    return value < kCap ? value : kCap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *value = static_cast<char *>(std::malloc(size > 0 ? size : 1));
    if (size > 0)
        std::memcpy(value, data, size);
    const std::string text(value, size);

    const notify::RetryAfter after = notify::read_retry_after(value, size, kNow);
    if (after.seconds < 0)
        fail("negative distance", text);
    if (!after.present && after.seconds != 0)
        fail("a distance without a value", text);
    const gint64 number = plain_number(text);
    if (number >= 0 && (!after.present || after.seconds != number))
        fail("delta-seconds misread", text + " -> " + std::to_string(after.seconds));

    gint64 unix_s = 0;
    if (notify::parse_http_date(value, size, kNow, &unix_s) && size == 29 &&
        text.compare(25, 4, " GMT") == 0) {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"; a leap second (60)
        // counts as the next second and is not written back.
        const std::time_t t = static_cast<std::time_t>(unix_s);
        std::tm tm {};
        char back[32];
        static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        if (gmtime_r(&t, &tm) != nullptr && text.compare(23, 2, "60") != 0) {
            std::snprintf(back, sizeof back, "%02d %s %04d %02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                          tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
            if (text.compare(5, 20, back) != 0)
                fail("IMF-fixdate read as another time", text + " -> " + back);
        }
    }
    std::free(value);
    return 0;
}
