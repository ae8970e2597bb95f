/*
 * Turns a relative timeout into a fixed monotonic deadline, so a poll restarted after a signal
 * gets only the time left.
 */
#include "wait.h"

#include <errno.h>
#include <time.h>

namespace klumo::wait {

int64_t now_ms() {
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int left_ms(int64_t deadline) {
	int64_t left = deadline - now_ms();
	if (left <= 0)
		return 0;
	// Clamped because a far deadline may not fit poll's int.
	return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

int poll_one(pollfd *p, int timeout_ms) {
	if (timeout_ms < 0)
		return ::poll(p, 1, -1);
	/* One more millisecond: the clock's truncation must not end the wait
	 * early. */
	const int64_t deadline = now_ms() + timeout_ms + (timeout_ms > 0 ? 1 : 0);
	for (;;) {
		int r = ::poll(p, 1, timeout_ms);
		if (r >= 0 || errno != EINTR)
			return r;
		// At 0 the next poll still checks the descriptor, without blocking.
		timeout_ms = left_ms(deadline);
	}
}

}  // namespace klumo::wait
