// The library over the real platform: timers that fire, stop and go away.
// Deadlines are generous; these tests check behaviour, not timing.
#include <klumo/wktimer.h>

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "stderr_capture.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;  // for something that should happen
constexpr auto kQuiet = 300ms;   // for something that should not
constexpr auto kSettle = 100ms;  // for expiries already on their way
constexpr int64_t kMs = 1000000;

// Counts expiries per arg. Only the addresses of the tags below are handed
// out as args, so an expiry that arrives with anything else is counted as a
// stray instead of being followed.
class Expiries {
public:
	static void record(union sigval value) { instance().note(value.sival_ptr); }

	int count(const void *arg) {
		std::lock_guard<std::mutex> hold(lock_);
		return slot(arg) ? *slot(arg) : 0;
	}
	int strays() {
		std::lock_guard<std::mutex> hold(lock_);
		return strays_;
	}
	bool wait_for(const void *arg, int at_least) {
		std::unique_lock<std::mutex> hold(lock_);
		return changed_.wait_for(hold, kDeadline, [&] { return *slot(arg) >= at_least; });
	}

	// Never destroyed: an expiry may still be on its way when the program ends.
	static Expiries &instance() {
		static Expiries &expiries = *new Expiries;
		return expiries;
	}

private:
	void note(void *arg) {
		std::lock_guard<std::mutex> hold(lock_);
		if (int *n = slot(arg))
			++*n;
		else
			++strays_;
		changed_.notify_all();
	}
	int *slot(const void *arg);

	std::mutex lock_;
	std::condition_variable changed_;
	int counts_[2] = {};
	int strays_ = 0;
};

int tags[2];

int *Expiries::slot(const void *arg) {
	for (int i = 0; i < 2; ++i)
		if (arg == &tags[i])
			return &counts_[i];
	return nullptr;
}

// Arms a signal timer aimed at this thread and waits for its expiry: the C
// library runs callbacks only for expiries whose signal code says SI_TIMER.
[[maybe_unused]] const char *probe_timer_signal() {
	sigset_t signals, old;
	sigemptyset(&signals);
	sigaddset(&signals, SIGRTMIN);
	pthread_sigmask(SIG_BLOCK, &signals, &old);

	struct sigevent sev;
	memset(&sev, 0, sizeof sev);
	sev.sigev_notify = SIGEV_THREAD_ID;
#ifdef sigev_notify_thread_id
	sev.sigev_notify_thread_id = gettid();
#else
	sev._sigev_un._tid = gettid();  // the C library names no accessor
#endif
	sev.sigev_signo = SIGRTMIN;

	const char *why = nullptr;
	timer_t probe;
	if (timer_create(CLOCK_MONOTONIC, &sev, &probe) == -1) {
		why = "cannot create a probe timer";
	} else {
		itimerspec soon{};
		soon.it_value.tv_nsec = 1 * kMs;
		timer_settime(probe, 0, &soon, nullptr);
		siginfo_t info;
		const timespec wait{10, 0};
		if (sigtimedwait(&signals, &info, &wait) != SIGRTMIN)
			why = "the probe timer never expired";
		else if (info.si_code != SI_TIMER)
			why = "the platform does not report timer expiries as SI_TIMER";
		timer_delete(probe);
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return why;
}

// Expiries run on threads the C library starts by itself. ThreadSanitizer
// cannot follow those and crashes in them, and some emulators (qemu-user for
// MIPS) hand the C library a signal code it does not recognise as a timer's,
// so no callback ever runs. Where expiries cannot be observed, the tests that
// need them are skipped; the rest run everywhere.
#if defined(__SANITIZE_THREAD__)
#define UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_TSAN 1
#endif
#endif

const char *why_expiries_unobservable() {
#if defined(UNDER_TSAN)
	return "ThreadSanitizer cannot follow the C library's timer threads";
#else
	static const char *const verdict = probe_timer_signal();
	return verdict;
#endif
}

#define NEEDS_EXPIRIES()                                                                           \
	do {                                                                                       \
		if (const char *why = why_expiries_unobservable())                                 \
			GTEST_SKIP() << why;                                                       \
	} while (0)

class LiveTimer : public ::testing::Test {
protected:
	void TearDown() override {
		if (created_) {
			EXPECT_EQ(wk_del_timer(&timer_), 0);
		}
	}
	void create(int tag) {
		timer_ = wk_timer{(timer_t)-1, Expiries::record, &tags[tag]};
		ASSERT_EQ(wk_create_timer(&timer_), 0);
		created_ = true;
	}
	int fired() { return Expiries::instance().count(timer_.arg); }
	bool wait_fired(int at_least) {
		return Expiries::instance().wait_for(timer_.arg, at_least);
	}
	itimerspec setting() {
		itimerspec now{};
		EXPECT_EQ(timer_gettime(timer_.timer_id, &now), 0);
		return now;
	}

	wk_timer timer_{};
	bool created_ = false;
};

TEST_F(LiveTimer, SingleExpiryFiresOnceWithItsArg) {
	NEEDS_EXPIRIES();
	create(0);
	wk_timer other{(timer_t)-1, Expiries::record, &tags[1]};
	ASSERT_EQ(wk_create_timer(&other), 0);

	ASSERT_EQ(wk_set_timer(&timer_, 20 * kMs, 0), 0);
	ASSERT_TRUE(wait_fired(1));
	std::this_thread::sleep_for(kQuiet);
	EXPECT_EQ(fired(), 1);
	EXPECT_EQ(Expiries::instance().count(&tags[1]), 0) << "the other timer was never armed";
	EXPECT_EQ(Expiries::instance().strays(), 0);
	EXPECT_EQ(wk_del_timer(&other), 0);
}

TEST_F(LiveTimer, PeriodicTimerKeepsFiring) {
	NEEDS_EXPIRIES();
	create(0);
	ASSERT_EQ(wk_set_timer(&timer_, 10 * kMs, 10 * kMs), 0);
	EXPECT_TRUE(wait_fired(5));
	EXPECT_EQ(Expiries::instance().strays(), 0);
}

TEST_F(LiveTimer, StoppedTimerFallsQuietAndCanBeArmedAgain) {
	NEEDS_EXPIRIES();
	create(0);
	ASSERT_EQ(wk_set_timer(&timer_, 10 * kMs, 10 * kMs), 0);
	ASSERT_TRUE(wait_fired(2));
	ASSERT_EQ(wk_stop_timer(&timer_), 0);
	std::this_thread::sleep_for(kSettle);
	const int stopped_at = fired();
	std::this_thread::sleep_for(kQuiet);
	EXPECT_EQ(fired(), stopped_at);

	ASSERT_EQ(wk_set_timer(&timer_, 10 * kMs, 0), 0);
	EXPECT_TRUE(wait_fired(stopped_at + 1));
}

TEST_F(LiveTimer, DeletedTimerFiresNoMore) {
	NEEDS_EXPIRIES();
	create(0);
	ASSERT_EQ(wk_set_timer(&timer_, 10 * kMs, 10 * kMs), 0);
	ASSERT_TRUE(wait_fired(2));
	const timer_t id = timer_.timer_id;
	ASSERT_EQ(wk_del_timer(&timer_), 0);
	created_ = false;
	EXPECT_EQ(timer_.timer_id, id);
	std::this_thread::sleep_for(kSettle);
	const int deleted_at = fired();
	std::this_thread::sleep_for(kQuiet);
	EXPECT_EQ(fired(), deleted_at);
}

// What the platform holds after each call, read back with timer_gettime;
// needs no expiry, so it runs everywhere.
TEST_F(LiveTimer, PlatformHoldsTheSettingGiven) {
	create(0);
	EXPECT_EQ(setting().it_value.tv_sec, 0) << "a new timer is disarmed";
	EXPECT_EQ(setting().it_value.tv_nsec, 0);
	EXPECT_EQ(wk_stop_timer(&timer_), 0) << "stopping a disarmed timer";

	ASSERT_EQ(wk_set_timer(&timer_, 3600'000 * kMs, 250 * kMs), 0);
	itimerspec armed = setting();
	EXPECT_GT(armed.it_value.tv_sec, 3500);
	EXPECT_LE(armed.it_value.tv_sec, 3600);
	EXPECT_EQ(armed.it_interval.tv_sec, 0);
	EXPECT_EQ(armed.it_interval.tv_nsec, 250 * kMs);

	ASSERT_EQ(wk_stop_timer(&timer_), 0);
	armed = setting();
	EXPECT_EQ(armed.it_value.tv_sec, 0);
	EXPECT_EQ(armed.it_value.tv_nsec, 0);

	// A zero initial expiry disarms, whatever the period.
	ASSERT_EQ(wk_set_timer(&timer_, 3600'000 * kMs, 0), 0);
	ASSERT_EQ(wk_set_timer(&timer_, 0, 500 * kMs), 0);
	armed = setting();
	EXPECT_EQ(armed.it_value.tv_sec, 0);
	EXPECT_EQ(armed.it_value.tv_nsec, 0);
}

TEST_F(LiveTimer, PlatformRefusesANegativeCount) {
	create(0);
	int result = 0;
	const std::string printed = stderr_of([&] { result = wk_set_timer(&timer_, -1, 0); });
	EXPECT_EQ(result, -1);
	EXPECT_EQ(printed, std::string("timer_settime failed:: ") + strerror(EINVAL) + "\n");
}

}  // namespace
