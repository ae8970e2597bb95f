/*
 * Stand-ins for the C library's timer_create, timer_settime and
 * timer_delete, linked into a test program together with the library's
 * objects: they record what the library hands the platform and answer
 * what the test asks for.
 */
#ifndef WKTIMER_TEST_PLATFORM_FAKE_H
#define WKTIMER_TEST_PLATFORM_FAKE_H

#include <signal.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct platform_fake {
	/* Answers: the result of each call, and errno when the result is -1. */
	int create_result;
	int settime_result;
	int delete_result;
	int error;
	timer_t next_id; /* written by a successful timer_create */

	/* What the library handed over. */
	int create_calls;
	clockid_t clock;
	struct sigevent sev; /* byte for byte, padding included */
	timer_t *id_out;

	int settime_calls;
	timer_t settime_id;
	int settime_flags;
	struct itimerspec setting;
	const struct itimerspec *old_setting;

	int delete_calls;
	timer_t delete_id;
};

extern struct platform_fake fake;

/* Every call succeeds; nothing recorded yet. */
void platform_fake_reset(void);

#ifdef __cplusplus
}
#endif

#endif
