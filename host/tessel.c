/*
 * Stand-in for the host formatting library (libtessel.so).
 *
 * formatstring() writes through a bounded sink that counts every byte of the
 * full expansion, so that it behaves like snprintf() for any template and any
 * buffer size. Time conversions are handed to strftime() one conversion at a
 * time, and only conversions from a fixed list; anything else after a '%' is
 * copied as written.
 */
#define _POSIX_C_SOURCE 200809L

#include "tessel.h"

#include <limits.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <string.h>
#include <time.h>

enum {
    FIELD_EVENT_NAME,
    FIELD_EVENT_ID,
    FIELD_VIDEO_SOURCE,
    FIELD_TRIGGER,
    FIELD_MOTION_WINDOW,
    FIELD_USER_STRING,
    FIELD_START_TIME,
    FIELD_COUNT
};

struct _format_info {
    gchar *fields[FIELD_COUNT];
};

static const char *const field_names[FIELD_COUNT] = {
    "event_name", "event_id", "video_source", "trigger", "motion_window", "user_string", "start_time",
};

static atomic_int fail_next_init = 0;

void tessel_test_fail_next_init(int n) { atomic_store(&fail_next_init, n > 0 ? n : 0); }

/* True when a pending test failure was consumed. */
static bool consume_init_failure(void) {
    int n = atomic_load(&fail_next_init);
    while (n > 0) {
        if (atomic_compare_exchange_weak(&fail_next_init, &n, n - 1))
            return true;
    }
    return false;
}

format_info *tessel_init(void) {
    if (consume_init_failure())
        return NULL;
    return g_try_new0(format_info, 1);
}

format_info *tessel_init_event_name(const char *event_name, const char *event_id, const char *video_source,
                                    const char *trigger, const char *motion_window_name,
                                    const char *user_string, const char *start_time) {
    const char *values[FIELD_COUNT] = {event_name,         event_id,    video_source, trigger,
                                       motion_window_name, user_string, start_time};
    format_info *info;

    if (consume_init_failure())
        return NULL;
    info = g_try_new0(format_info, 1);
    if (info == NULL)
        return NULL;
    for (int i = 0; i < FIELD_COUNT; i++)
        info->fields[i] = g_strdup(values[i]);
    return info;
}

void tessel_exit(format_info *info) {
    if (info == NULL)
        return;
    for (int i = 0; i < FIELD_COUNT; i++)
        g_free(info->fields[i]);
    g_free(info);
}

/* ---- output sink --------------------------------------------------------- */

typedef struct {
    char *buf;
    size_t cap;    /* bytes of buf, including the room for the NUL */
    size_t len;    /* bytes of the full expansion so far */
    bool overflow; /* the expansion exceeds INT_MAX bytes */
} Sink;

static void sink_put(Sink *s, const char *data, size_t n) {
    if (s->overflow || n == 0)
        return;
    if (s->cap > 0 && s->len < s->cap - 1) {
        size_t room = s->cap - 1 - s->len;
        memcpy(s->buf + s->len, data, n < room ? n : room);
    }
    if (n > (size_t)INT_MAX - s->len) {
        s->overflow = true;
        return;
    }
    s->len += n;
}

static void sink_putc(Sink *s, char c) { sink_put(s, &c, 1); }

/* ---- time conversions ---------------------------------------------------- */

/* Conversion characters handed to strftime(). */
static const char conversions[] = "aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ";
/* Conversions that take the E or O modifier. */
static const char e_conversions[] = "cCxXyY";
static const char o_conversions[] = "deHImMSuUVwWy";
/* glibc's flag characters. */
static const char flag_chars[] = "_-0^#";

enum { MAX_CONVERSION = 16, MAX_WIDTH_DIGITS = 3 };

/* Formats one conversion (NUL-terminated, at most MAX_CONVERSION bytes)
 * and appends the result. A trailing blank is appended to it so that
 * an empty result is told apart from a too small buffer. */
static void put_conversion(Sink *s, const char *conv, const struct tm *tm) {
    char fmt[MAX_CONVERSION + 2];
    char local[2048];
    size_t n;

    size_t conv_len = strlen(conv);
    memcpy(fmt, conv, conv_len);
    fmt[conv_len] = ' ';
    fmt[conv_len + 1] = '\0';

    /* With at most three width digits no conversion needs more than the
     * local buffer; should strftime() still report no room, the conversion
     * is left empty. */
    n = strftime(local, sizeof local, fmt, tm);
    if (n > 0)
        sink_put(s, local, n - 1);
}

/* Expands FORMAT (fmt, fmt_len bytes, no '}' inside) for *tm. */
static void put_time(Sink *s, const char *fmt, size_t fmt_len, const struct tm *tm) {
    size_t i = 0;
    while (i < fmt_len) {
        if (fmt[i] != '%') {
            size_t j = i;
            while (j < fmt_len && fmt[j] != '%')
                j++;
            sink_put(s, fmt + i, j - i);
            i = j;
            continue;
        }
        /* Parse "%" [flags] [width] [E|O] conversion. */
        size_t j = i + 1;
        size_t digits = 0;
        bool valid = false;
        if (j < fmt_len && fmt[j] == '%') {
            sink_putc(s, '%');
            i = j + 1;
            continue;
        }
        while (j < fmt_len && fmt[j] != '\0' && strchr(flag_chars, fmt[j]) != NULL && j - i <= 4)
            j++;
        while (j < fmt_len && fmt[j] >= '0' && fmt[j] <= '9' && digits < MAX_WIDTH_DIGITS + 1) {
            j++;
            digits++;
        }
        if (digits <= MAX_WIDTH_DIGITS && j < fmt_len) {
            char mod = 0;
            if (fmt[j] == 'E' || fmt[j] == 'O') {
                mod = fmt[j];
                j++;
            }
            if (j < fmt_len && fmt[j] != '\0') {
                const char *allowed = mod == 'E' ? e_conversions : mod == 'O' ? o_conversions : conversions;
                valid = strchr(allowed, fmt[j]) != NULL;
            }
        }
        if (valid && j - i + 1 <= MAX_CONVERSION) {
            char conv[MAX_CONVERSION + 1];
            memcpy(conv, fmt + i, j - i + 1);
            conv[j - i + 1] = '\0';
            put_conversion(s, conv, tm);
            i = j + 1;
        } else {
            /* Not a conversion we hand on: the '%' is copied as written and
             * the scan goes on after it. */
            sink_putc(s, '%');
            i++;
        }
    }
}

/* ---- template expansion ------------------------------------------------ */

static const char *field_value(const format_info *info, const char *name, size_t len) {
    for (int i = 0; i < FIELD_COUNT; i++) {
        if (strlen(field_names[i]) == len && memcmp(field_names[i], name, len) == 0)
            return info != NULL && info->fields[i] != NULL ? info->fields[i] : "";
    }
    return NULL;
}

int formatstring(char *buf, int size, const char *tmpl, format_info *info, const struct timeval *tv) {
    Sink s;
    struct tm tm;
    bool have_tm = false;
    bool tm_tried = false;
    const char *p;

    if (tmpl == NULL || size < 0 || (buf == NULL && size > 0))
        return -1;
    s.buf = buf;
    s.cap = (size_t)size;
    s.len = 0;
    s.overflow = false;

    p = tmpl;
    while (*p != '\0' && !s.overflow) {
        if (*p == '}') {
            sink_putc(&s, '}');
            p += p[1] == '}' ? 2 : 1;
            continue;
        }
        if (*p != '{') {
            const char *q = p;
            while (*q != '\0' && *q != '{' && *q != '}')
                q++;
            sink_put(&s, p, (size_t)(q - p));
            p = q;
            continue;
        }
        if (p[1] == '{') {
            sink_putc(&s, '{');
            p += 2;
            continue;
        }
        /* A placeholder runs to the next '}'; a '{' before it, or the end of
         * the template, makes this '{' an ordinary character. */
        const char *name = p + 1;
        const char *end = name;
        while (*end != '\0' && *end != '}' && *end != '{')
            end++;
        if (*end != '}') {
            sink_putc(&s, '{');
            p++;
            continue;
        }
        size_t len = (size_t)(end - name);
        const char *value = field_value(info, name, len);
        if (value != NULL) {
            sink_put(&s, value, strlen(value));
        } else if (len >= 5 && memcmp(name, "time:", 5) == 0) {
            if (!tm_tried) {
                time_t secs;
                tm_tried = true;
                if (tv != NULL) {
                    secs = tv->tv_sec;
                } else {
                    struct timeval now;
                    gettimeofday(&now, NULL);
                    secs = now.tv_sec;
                }
                tzset();
                have_tm = localtime_r(&secs, &tm) != NULL;
            }
            if (have_tm)
                put_time(&s, name + 5, len - 5, &tm);
        } else {
            sink_put(&s, p, len + 2); /* unknown: "{name}" as written */
        }
        p = end + 1;
    }

    if (s.cap > 0)
        s.buf[s.len < s.cap - 1 ? s.len : s.cap - 1] = '\0';
    return s.overflow ? -1 : (int)s.len;
}
