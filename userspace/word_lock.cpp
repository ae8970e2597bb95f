#include "word_lock.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace klumo::word_lock {
namespace {

/* The futex call's own relative timeout; a system whose futex call takes
 * only 64-bit times has no plain SYS_futex. */
#ifdef SYS_futex
constexpr long kFutex = SYS_futex;
struct Timeout {
	long sec;
	long nsec;
};
#else
constexpr long kFutex = SYS_futex_time64;
struct Timeout {
	int64_t sec;
	int64_t nsec;
};
#endif

void futex_wait(uint32_t *addr, uint32_t expected, const Timeout *t) {
	/* Woken, timed out, interrupted or the word changed: each caller
	 * looks again. */
	syscall(kFutex, addr, FUTEX_WAIT_PRIVATE, expected, t, nullptr, 0);
}

void futex_wake(uint32_t *addr, int count) {
	syscall(kFutex, addr, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace

int64_t now_ns() {
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* Whoever sleeps leaves the word at 2, so the holder's unlock wakes one;
 * a woken taker sets 2 again, as it cannot know whether others sleep. */
void lock_slow(Word &w) {
	uint32_t c = __atomic_exchange_n(&w.v, 2u, __ATOMIC_ACQUIRE);
	while (c != 0) {
		futex_wait(&w.v, 2, nullptr);
		c = __atomic_exchange_n(&w.v, 2u, __ATOMIC_ACQUIRE);
	}
}

bool lock_until(Word &w, int64_t deadline_ns) {
	if (try_lock(w))
		return true;
	uint32_t c = __atomic_exchange_n(&w.v, 2u, __ATOMIC_ACQUIRE);
	while (c != 0) {
		const int64_t left = deadline_ns - now_ns();
		if (left <= 0)
			return false; /* the 2 left behind costs one wake at most */
		const Timeout t{static_cast<decltype(Timeout::sec)>(left / 1000000000),
				static_cast<decltype(Timeout::nsec)>(left % 1000000000)};
		futex_wait(&w.v, 2, &t);
		c = __atomic_exchange_n(&w.v, 2u, __ATOMIC_ACQUIRE);
	}
	return true;
}

void wake_one(Word &w) { futex_wake(&w.v, 1); }

void seq_wait(uint32_t &s, uint32_t seen) { futex_wait(&s, seen, nullptr); }

void seq_bump(uint32_t &s) {
	__atomic_add_fetch(&s, 1u, __ATOMIC_SEQ_CST);
	futex_wake(&s, INT_MAX);
}

}  // namespace klumo::word_lock
