/*
 * libwktimer: POSIX per-process timers whose expiries run a callback on a
 * thread of the C library.
 *
 * The library keeps no state of its own and allocates nothing: everything
 * lives in the caller's wk_timer record. Every function answers 0 on success
 * and -1 on failure; a failed platform call also prints one line on standard
 * error through perror ("timer_create failed:", "timer_settime failed:" or
 * "timer_delete failed:", then ": " and the text of errno), and errno keeps
 * the platform's value.
 *
 * Valid C99 and C++. Writing a callback needs union sigval from <signal.h>,
 * which the C library declares at a POSIX feature level (its default, or for
 * example -D_POSIX_C_SOURCE=200809L under a strict -std=c99).
 */
#ifndef KLUMO_WKTIMER_H
#define KLUMO_WKTIMER_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

/* Gives the callback type a file-scope union even when <signal.h> was read
 * below the POSIX feature level; it completes wherever the C library
 * defines it. */
union sigval;

#ifdef __cplusplus
extern "C" {
#endif

/* Runs at each expiry, as if in a new thread, with the record's arg in
 * sival_ptr. An expiry may come while an earlier call is still running. */
typedef void (*wk_timer_fn)(union sigval value);

/*
 * One timer, allocated and owned by the caller, who fills callback and arg
 * before wk_create_timer. The field order is part of the interface: on the
 * 32-bit device each field is 4 bytes, at offsets 0, 4 and 8.
 */
typedef struct wk_timer {
	timer_t timer_id;     /* set by wk_create_timer; (timer_t)-1 after a failed creation */
	wk_timer_fn callback; /* must not be null */
	void *arg;            /* handed to callback as its sigval */
} wk_timer;

/*
 * Order for one record: wk_create_timer, then any sequence of wk_set_timer
 * and wk_stop_timer, then wk_del_timer. Calls on one record are the caller's
 * to serialise; different records are independent.
 *
 * A record whose timer_id is (timer_t)-1, as a failed creation leaves it, is
 * refused with -1 by every function but wk_create_timer, with nothing
 * printed and no platform call. A deleted record cannot be told apart from a
 * live one, since it keeps its old timer_id and the platform may hand that id
 * to a later timer; a caller that keeps such a record around should store
 * (timer_t)-1 in timer_id after wk_del_timer to have it refused.
 */

/* Creates a disarmed CLOCK_REALTIME timer that runs callback with arg, and
 * stores its id in timer_id. A null record or callback answers -1 with
 * nothing printed and timer_id untouched. */
int wk_create_timer(wk_timer *timer);

/* Arms the timer relative to now: first expiry after initial_ns
 * nanoseconds, then one every interval_ns (0: a single expiry), replacing
 * any earlier setting. An initial_ns of 0 disarms it. Negative counts are
 * refused by the platform (EINVAL). A count beyond the platform's seconds
 * range is held at its largest value rather than wrapped around. */
int wk_set_timer(wk_timer *timer, int64_t initial_ns, int64_t interval_ns);

/* Disarms the timer; it can be armed again. */
int wk_stop_timer(wk_timer *timer);

/* Deletes the timer. timer_id keeps the old value, which no longer names a
 * timer. */
int wk_del_timer(wk_timer *timer);

#ifdef __cplusplus
}
#endif

#endif /* KLUMO_WKTIMER_H */
