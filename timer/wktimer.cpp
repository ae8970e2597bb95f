// libwktimer: one POSIX timer per caller's record, its expiries run on a
// thread of the C library.
//
// Written in C++ that needs nothing of the C++ runtime (no exceptions, no
// RTTI, no standard library, no static objects), so that the shared object
// depends on the C library alone.
#include <klumo/wktimer.h>

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define WK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kFailed = -1;
constexpr int64_t kNsPerSec = 1000000000;

static_assert(sizeof(time_t) == 4 || sizeof(time_t) == 8, "time_t of an unknown width");
static_assert(static_cast<time_t>(-1) < 0, "time_t must be signed");

// The largest second count a timespec holds, in the platform's own width.
constexpr int64_t kSecMax = sizeof(time_t) == 4 ? INT32_MAX : INT64_MAX;
constexpr int64_t kSecMin = -kSecMax - 1;

// What a failed creation leaves in timer_id. timer_t is a pointer in some C
// libraries and an integer in others; the C-style cast serves both.
inline timer_t no_timer() { return (timer_t)-1; }

// Nothing but a created timer's id may reach the platform: an id of -1 was
// never issued, and some C libraries decode the id as a pointer.
inline bool names_timer(const wk_timer *timer) { return timer->timer_id != no_timer(); }

// Truncating division, so the remainder carries the sign of the count and a
// negative count stays negative for the platform to refuse. A quotient that
// a 32-bit time_t cannot hold is held at the limit: keeping its low bits
// would turn a delay of centuries into one of seconds.
timespec split_ns(int64_t ns) {
	int64_t sec = ns / kNsPerSec;
	long nsec = static_cast<long>(ns % kNsPerSec);
	if (sec > kSecMax) {
		sec = kSecMax;
		nsec = static_cast<long>(kNsPerSec - 1);
	} else if (sec < kSecMin) {
		sec = kSecMin;
		nsec = -static_cast<long>(kNsPerSec - 1);
	}
	timespec ts;
	ts.tv_sec = static_cast<time_t>(sec);
	ts.tv_nsec = nsec;
	return ts;
}

// Flags 0: the first expiry is relative to now; the old setting is not wanted.
int settime(timer_t id, const itimerspec &setting) {
	if (timer_settime(id, 0, &setting, nullptr) == -1) {
		perror("timer_settime failed:");
		return kFailed;
	}
	return 0;
}

}  // namespace

WK_EXPORT int wk_create_timer(wk_timer *timer) {
	if (timer == nullptr || timer->callback == nullptr)
		return kFailed;

	struct sigevent sev;
	memset(&sev, 0, sizeof sev);  // signal number 0, default thread attributes
	sev.sigev_notify = SIGEV_THREAD;
	sev.sigev_notify_function = timer->callback;
	sev.sigev_value.sival_ptr = timer->arg;

	// The platform writes the new id straight into the record.
	if (timer_create(CLOCK_REALTIME, &sev, &timer->timer_id) == -1) {
		perror("timer_create failed:");
		timer->timer_id = no_timer();
		return kFailed;
	}
	return 0;
}

WK_EXPORT int wk_set_timer(wk_timer *timer, int64_t initial_ns, int64_t interval_ns) {
	if (timer == nullptr || !names_timer(timer))
		return kFailed;

	itimerspec setting;
	setting.it_interval = split_ns(interval_ns);
	setting.it_value = split_ns(initial_ns);
	return settime(timer->timer_id, setting);
}

WK_EXPORT int wk_stop_timer(wk_timer *timer) {
	if (timer == nullptr || !names_timer(timer))
		return kFailed;

	itimerspec disarm;
	memset(&disarm, 0, sizeof disarm);  // a zero it_value disarms
	return settime(timer->timer_id, disarm);
}

WK_EXPORT int wk_del_timer(wk_timer *timer) {
	if (timer == nullptr || !names_timer(timer))
		return kFailed;

	if (timer_delete(timer->timer_id) == -1) {
		perror("timer_delete failed:");
		return kFailed;
	}
	return 0;
}
