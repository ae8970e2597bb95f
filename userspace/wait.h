/*
 * Waiting on a descriptor with a deadline that signals do not move.
 */
#ifndef KLUMO_USERSPACE_WAIT_H
#define KLUMO_USERSPACE_WAIT_H

#include <poll.h>
#include <stdint.h>

namespace klumo::wait {

/* Milliseconds of the monotonic clock. */
int64_t now_ms();

/* poll(2) on one descriptor for up to timeout_ms (-1: no limit). A signal
 * during a bounded wait resumes it for the time left, so the call still
 * ends on time; a signal ends an unbounded wait with -1 and EINTR, as
 * poll(2) does. */
int poll_one(pollfd *p, int timeout_ms);

/* The time left until `deadline` (now_ms() based), 0 once it passed. */
int left_ms(int64_t deadline);

}  // namespace klumo::wait

#endif
