/*
 * A lock in one word over the futex: 0 free, 1 held, 2 held and a taker
 * may sleep. Taking and letting go of a free lock are one atomic step each,
 * inline; a pthread mutex costs two calls and its type checks per pair,
 * which a round trip pays several times.
 */
#ifndef KLUMO_USERSPACE_WORD_LOCK_H
#define KLUMO_USERSPACE_WORD_LOCK_H

#include <stdint.h>

namespace klumo::word_lock {

struct Word {
	uint32_t v; /* atomic */
};

inline bool try_lock(Word &w) {
	uint32_t free_state = 0;
	return __atomic_compare_exchange_n(&w.v, &free_state, 1u, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

/* Waits for the lock without a bound. */
void lock_slow(Word &w);
/* Waits for the lock until `deadline_ns` of the monotonic clock; false once
 * it passed without the lock. */
bool lock_until(Word &w, int64_t deadline_ns);
/* Wakes one sleeping taker. */
void wake_one(Word &w);
/* Nanoseconds of the monotonic clock. */
int64_t now_ns();

inline void lock(Word &w) {
	if (!try_lock(w))
		lock_slow(w);
}

inline void unlock(Word &w) {
	if (__atomic_exchange_n(&w.v, 0u, __ATOMIC_RELEASE) == 2)
		wake_one(w);
}

/* A sequence word that sleepers wait on to change (the futex's own use):
 * the reader takes `load`, checks its condition, and sleeps with `wait`
 * only while the word still holds what it took. */
inline uint32_t seq_load(const uint32_t &s) { return __atomic_load_n(&s, __ATOMIC_SEQ_CST); }
void seq_wait(uint32_t &s, uint32_t seen);
/* Moves the word on and wakes every sleeper. */
void seq_bump(uint32_t &s);

class Guard {
public:
	explicit Guard(Word &w) : w_(w) { lock(w_); }
	~Guard() { unlock(w_); }
	Guard(const Guard &) = delete;
	Guard &operator=(const Guard &) = delete;

private:
	Word &w_;
};

}  // namespace klumo::word_lock

#endif
