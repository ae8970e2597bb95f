// What the library hands the platform's timer calls, and how it answers
// their failures. The platform here is platform_fake.c, linked in place of
// the C library's timer functions.
#include <klumo/wktimer.h>

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "platform_fake.h"
#include "stderr_capture.h"

namespace {

timer_t id_of(uintptr_t value) { return (timer_t)value; }
const timer_t kNoTimer = (timer_t)-1;

void on_expiry(union sigval) {}
int arg_target;

timespec ts(int64_t sec, long nsec) {
	timespec t;
	t.tv_sec = static_cast<time_t>(sec);
	t.tv_nsec = nsec;
	return t;
}

::testing::AssertionResult same_time(const timespec &got, const timespec &want) {
	if (got.tv_sec == want.tv_sec && got.tv_nsec == want.tv_nsec)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure()
	       << "{" << static_cast<int64_t>(got.tv_sec) << ", " << got.tv_nsec << "}, want {"
	       << static_cast<int64_t>(want.tv_sec) << ", " << want.tv_nsec << "}";
}

std::string perror_line(const char *text, int error) {
	return std::string(text) + ": " + strerror(error) + "\n";
}

class TimerCalls : public ::testing::Test {
protected:
	void SetUp() override { platform_fake_reset(); }

	// A record as a successful creation leaves it.
	wk_timer created() { return wk_timer{id_of(0x1d), on_expiry, &arg_target}; }

	int platform_calls() const {
		return fake.create_calls + fake.settime_calls + fake.delete_calls;
	}
};

TEST_F(TimerCalls, CreateHandsThePlatformAThreadNotification) {
	wk_timer timer{id_of(0x99), on_expiry, &arg_target};
	int result = 1;
	EXPECT_EQ(stderr_of([&] { result = wk_create_timer(&timer); }), "");
	EXPECT_EQ(result, 0);

	ASSERT_EQ(fake.create_calls, 1);
	EXPECT_EQ(fake.clock, CLOCK_REALTIME);
	EXPECT_EQ(fake.id_out, &timer.timer_id) << "the id goes straight into the record";
	EXPECT_EQ(timer.timer_id, fake.next_id);

	// Everything but the three fields is zero: signal 0, no thread attributes.
	struct sigevent want;
	memset(&want, 0, sizeof want);
	want.sigev_notify = SIGEV_THREAD;
	want.sigev_notify_function = on_expiry;
	want.sigev_value.sival_ptr = &arg_target;
	EXPECT_EQ(fake.sev.sigev_notify_attributes, nullptr);
	EXPECT_EQ(fake.sev.sigev_signo, 0);
	EXPECT_EQ(memcmp(&fake.sev, &want, sizeof want), 0);
	EXPECT_EQ(timer.callback, on_expiry);
	EXPECT_EQ(timer.arg, &arg_target);
}

TEST_F(TimerCalls, SetSplitsNanosecondsIntoSecondsAndRemainder) {
	const bool wide = sizeof(time_t) == 8;
	const int64_t ns = 1000000000;
	const int64_t beyond32 = ((int64_t{1} << 32) + 1) * ns;  // 2^32 + 1 seconds
	struct Row {
		const char *name;
		int64_t initial_ns, interval_ns;
		timespec value, interval;
	};
	const Row rows[] = {
		{"one and a half seconds", 1500000000, 0, ts(1, 500000000), ts(0, 0)},
		{"first after 1 s, then every 0.25 s", 1000000000, 250000000, ts(1, 0),
		 ts(0, 250000000)},
		{"just under a second", 999999999, 0, ts(0, 999999999), ts(0, 0)},
		{"zero initial with a period", 0, 500000000, ts(0, 0), ts(0, 500000000)},
		{"minus one", -1, 0, ts(0, -1), ts(0, 0)},
		{"negative counts truncate toward zero", -1500000000, -2000000001,
		 ts(-1, -500000000), ts(-2, -1)},
		{"the widest 32-bit second counts", INT32_MAX * ns + 999999999,
		 INT32_MIN * ns - 999999999, ts(INT32_MAX, 999999999), ts(INT32_MIN, -999999999)},
		// A 32-bit time_t holds these at its limits instead of keeping the low
		// bits, which would make 2^32 + 1 seconds one second.
		{"beyond 32-bit seconds", beyond32 + 5, -beyond32,
		 wide ? ts(int64_t{1} << 32 | 1, 5) : ts(INT32_MAX, 999999999),
		 wide ? ts(-(int64_t{1} << 32 | 1), 0) : ts(INT32_MIN, -999999999)},
		{"the extremes", INT64_MAX, INT64_MIN,
		 wide ? ts(INT64_MAX / ns, 854775807) : ts(INT32_MAX, 999999999),
		 wide ? ts(INT64_MIN / ns, -854775808) : ts(INT32_MIN, -999999999)},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		platform_fake_reset();
		wk_timer timer = created();
		int result = 1;
		EXPECT_EQ(stderr_of([&] {
				  result = wk_set_timer(&timer, row.initial_ns, row.interval_ns);
			  }),
			  "");
		EXPECT_EQ(result, 0);
		ASSERT_EQ(fake.settime_calls, 1);
		EXPECT_EQ(fake.settime_id, timer.timer_id);
		EXPECT_EQ(fake.settime_flags, 0) << "relative to now";
		EXPECT_EQ(fake.old_setting, nullptr);
		EXPECT_TRUE(same_time(fake.setting.it_value, row.value)) << "it_value";
		EXPECT_TRUE(same_time(fake.setting.it_interval, row.interval)) << "it_interval";
	}
}

TEST_F(TimerCalls, StopHandsAnAllZeroSetting) {
	wk_timer timer = created();
	ASSERT_EQ(wk_set_timer(&timer, 1500000000, 250000000), 0);
	EXPECT_EQ(wk_stop_timer(&timer), 0);
	ASSERT_EQ(fake.settime_calls, 2);
	EXPECT_EQ(fake.settime_id, timer.timer_id);
	EXPECT_EQ(fake.settime_flags, 0);
	EXPECT_EQ(fake.old_setting, nullptr);
	EXPECT_TRUE(same_time(fake.setting.it_value, ts(0, 0)));
	EXPECT_TRUE(same_time(fake.setting.it_interval, ts(0, 0)));
}

TEST_F(TimerCalls, DeleteKeepsTheOldId) {
	wk_timer timer = created();
	const timer_t id = timer.timer_id;
	EXPECT_EQ(wk_del_timer(&timer), 0);
	ASSERT_EQ(fake.delete_calls, 1);
	EXPECT_EQ(fake.delete_id, id);
	EXPECT_EQ(timer.timer_id, id);
}

// Each failing platform call: -1, one perror line, errno left as the
// platform set it.
TEST_F(TimerCalls, PlatformFailuresPrintOneLine) {
	struct Row {
		const char *name;
		int (*call)(wk_timer *);
		int platform_fake::*result;
		int error;
		const char *text;
	};
	const Row rows[] = {
		{"timer_create", wk_create_timer, &platform_fake::create_result, EAGAIN,
		 "timer_create failed:"},
		{"timer_settime from wk_set_timer",
		 [](wk_timer *t) { return wk_set_timer(t, 1500000000, 0); },
		 &platform_fake::settime_result, EINVAL, "timer_settime failed:"},
		{"timer_settime from wk_stop_timer", wk_stop_timer, &platform_fake::settime_result,
		 EINVAL, "timer_settime failed:"},
		{"timer_delete", wk_del_timer, &platform_fake::delete_result, EINVAL,
		 "timer_delete failed:"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		platform_fake_reset();
		fake.*row.result = -1;
		fake.error = row.error;
		wk_timer timer = created();
		const timer_t id = timer.timer_id;
		int result = 0;
		int error_after = 0;
		const std::string printed = stderr_of([&] {
			errno = 0;
			result = row.call(&timer);
			error_after = errno;
		});
		EXPECT_EQ(result, -1);
		EXPECT_EQ(printed, perror_line(row.text, row.error));
		EXPECT_EQ(error_after, row.error);
		EXPECT_EQ(platform_calls(), 1);
		if (row.call == wk_create_timer)
			EXPECT_EQ(timer.timer_id, kNoTimer)
				<< "a failed creation leaves -1, whatever the platform wrote";
		else
			EXPECT_EQ(timer.timer_id, id);
	}
}

TEST_F(TimerCalls, RefusedWithoutAWordOrAPlatformCall) {
	struct Row {
		const char *name;
		int (*call)(wk_timer *);
	};
	const Row rows[] = {
		{"create", wk_create_timer},
		{"set", [](wk_timer *t) { return wk_set_timer(t, 1500000000, 0); }},
		{"stop", wk_stop_timer},
		{"delete", wk_del_timer},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		int result = 0;
		EXPECT_EQ(stderr_of([&] { result = row.call(nullptr); }), "");
		EXPECT_EQ(result, -1) << "null record";

		// What a failed creation leaves behind never reaches the platform.
		if (row.call != wk_create_timer) {
			wk_timer failed{kNoTimer, on_expiry, &arg_target};
			EXPECT_EQ(stderr_of([&] { result = row.call(&failed); }), "");
			EXPECT_EQ(result, -1) << "record of a failed creation";
		}
	}

	wk_timer no_callback{id_of(0x5a5a), nullptr, &arg_target};
	int result = 0;
	EXPECT_EQ(stderr_of([&] { result = wk_create_timer(&no_callback); }), "");
	EXPECT_EQ(result, -1) << "null callback";
	EXPECT_EQ(no_callback.timer_id, id_of(0x5a5a));

	EXPECT_EQ(platform_calls(), 0);
}

TEST_F(TimerCalls, FailedCreationCanBeRetried) {
	fake.create_result = -1;
	fake.error = EAGAIN;
	wk_timer timer{id_of(0x99), on_expiry, &arg_target};
	stderr_of([&] { EXPECT_EQ(wk_create_timer(&timer), -1); });
	ASSERT_EQ(timer.timer_id, kNoTimer);

	fake.create_result = 0;
	EXPECT_EQ(wk_create_timer(&timer), 0);
	EXPECT_EQ(timer.timer_id, fake.next_id);
	EXPECT_EQ(wk_set_timer(&timer, 1500000000, 0), 0);
	EXPECT_EQ(fake.settime_id, fake.next_id);
}

}  // namespace
