/*
 * What fork(2) does to the library's state. A child inherits the parent's
 * endpoints: the same sockets, so the same ports. What the child does with
 * them acts as the parent's endpoint, so the library tells an inherited
 * endpoint from one of the calling process by the fork generation it was
 * opened in.
 */
#ifndef KLUMO_USERSPACE_FORK_H
#define KLUMO_USERSPACE_FORK_H

#include <stdint.h>

namespace klumo::fork {

/* Counts the forks this process descends from since the library first
 * watched; an endpoint opened under another count is inherited. */
extern uint32_t forks; /* atomic */
inline uint32_t generation() { return __atomic_load_n(&forks, __ATOMIC_RELAXED); }

/* Sets up the fork handlers, once: the library's table locks and the
 * core's registry lock are taken across a fork, so that a child never
 * inherits one held by a thread that does not exist there. */
void watch();

}  // namespace klumo::fork

#endif
