/*
 * Host formatting library interface (libtessel.so): event data for template
 * expansion.
 *
 * Template syntax understood by formatstring():
 *   {event_name} {event_id} {video_source} {trigger} {motion_window}
 *   {user_string} {start_time}   the event texts; a missing one is empty
 *   {time:FORMAT}                the handed time stamp in local time,
 *                                formatted with strftime(FORMAT)
 *   {{ and }}                    literal braces
 * Any other brace sequence is copied as written.
 */
#ifndef TESSEL_H
#define TESSEL_H

#include <glib.h>
#include <sys/time.h>

G_BEGIN_DECLS

typedef struct _format_info format_info;

/* A format_info without event data, or NULL on failure. */
format_info *tessel_init(void);

/* A format_info holding copies of the seven event texts (each may be NULL),
 * or NULL on failure. */
format_info *tessel_init_event_name(const char *event_name, const char *event_id, const char *video_source,
                                    const char *trigger, const char *motion_window_name,
                                    const char *user_string, const char *start_time);

/* Releases a format_info. NULL is allowed. */
void tessel_exit(format_info *info);

/* Expands tmpl into buf (size bytes) with the event data of info (NULL: no
 * event data) and the time stamp *tv (NULL: the current time). Returns the
 * length of the full expansion, not counting the NUL, as snprintf() does: the
 * result fits when it is smaller than size. The output is always
 * NUL-terminated when size > 0. Returns -1 for a NULL tmpl or a negative size. */
int formatstring(char *buf, int size, const char *tmpl, format_info *info, const struct timeval *tv);

/* Test hook: the next n calls of tessel_init() or tessel_init_event_name()
 * fail and return NULL. */
void tessel_test_fail_next_init(int n);

G_END_DECLS

#endif
