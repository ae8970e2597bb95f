#ifndef WKTIMER_TEST_LAYOUT_H
#define WKTIMER_TEST_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct wk_timer_layout {
	size_t size, timer_id, callback, arg;
};

struct wk_timer_layout wk_timer_layout_in_c(void);

#ifdef __cplusplus
}
#endif

#endif
