/*
 * The record as a C compiler lays it out. Built as strict C99 with no
 * feature macros, which also proves the header stands on its own there.
 */
#include <klumo/wktimer.h>

#include <stddef.h>

#include "layout.h"

/* Fails to compile when the layout is wrong. */
typedef char wk_timer_three_words[sizeof(wk_timer) == 3 * sizeof(void *) ? 1 : -1];
typedef char wk_timer_arg_last[offsetof(wk_timer, arg) == 2 * sizeof(void *) ? 1 : -1];

struct wk_timer_layout wk_timer_layout_in_c(void) {
	struct wk_timer_layout layout;
	layout.size = sizeof(wk_timer);
	layout.timer_id = offsetof(wk_timer, timer_id);
	layout.callback = offsetof(wk_timer, callback);
	layout.arg = offsetof(wk_timer, arg);
	return layout;
}
