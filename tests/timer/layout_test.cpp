// The record's layout is part of the interface: programs allocate and fill
// it themselves, in C or C++.
#include <klumo/wktimer.h>

#include <stddef.h>

#include <type_traits>

#include <gtest/gtest.h>

#include "layout.h"

namespace {

static_assert(std::is_standard_layout_v<wk_timer>);
static_assert(std::is_same_v<wk_timer_fn, void (*)(union sigval)>);
static_assert(sizeof(wk_timer) == 3 * sizeof(void *));
static_assert(offsetof(wk_timer, timer_id) == 0);
static_assert(offsetof(wk_timer, callback) == sizeof(void *));
static_assert(offsetof(wk_timer, arg) == 2 * sizeof(void *));
#if __SIZEOF_POINTER__ == 4
// The device and every 32-bit target: three 4-byte fields.
static_assert(sizeof(wk_timer) == 12);
static_assert(offsetof(wk_timer, callback) == 4 && offsetof(wk_timer, arg) == 8);
#endif

TEST(TimerRecord, SameLayoutInCAndCxx) {
	const size_t word = sizeof(void *);
	const wk_timer_layout c = wk_timer_layout_in_c();
	EXPECT_EQ(c.size, 3 * word);
	EXPECT_EQ(c.timer_id, 0u);
	EXPECT_EQ(c.callback, word);
	EXPECT_EQ(c.arg, 2 * word);
	EXPECT_EQ(c.size, sizeof(wk_timer));
	EXPECT_EQ(c.callback, offsetof(wk_timer, callback));
	EXPECT_EQ(c.arg, offsetof(wk_timer, arg));
#if __SIZEOF_POINTER__ == 4
	EXPECT_EQ(c.size, 12u);
	EXPECT_EQ(c.callback, 4u);
	EXPECT_EQ(c.arg, 8u);
#endif
}

}  // namespace
