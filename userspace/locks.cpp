/*
 * A lock word holds the address of its own lock (from lock_init); the
 * registry's handle, the address of its static word, names a static lock.
 *
 * A plain mutex (here a futex word: word_lock.h) lets a thread that just
 * unlocked take it again before a sleeping waiter wakes: cheap, but a
 * thread that re-takes it in a loop (a dispatch loop, the core's detach)
 * can keep a waiter out for good. So a waiter past its patience is
 * starving, and while one starves no new taker tries the mutex: it gets in
 * after at most one turn of each thread already inside.
 */
#include "locks.h"

#include <pthread.h>
#include <stdlib.h>

#include "core/context.h"
#include "word_lock.h"

namespace klumo::locks {
namespace {

/* Long against a hand-over (microseconds), short against the detach's
 * own pause between its attempts. */
constexpr long kPatienceNs = 2 * 1000 * 1000;

struct FairLock {
	word_lock::Word mu;      /* the lock itself */
	pthread_mutex_t gate_mu; /* for sleeping at the gate alone */
	pthread_cond_t gate_open;
	uint32_t starving; /* atomic: waiters past their patience */
};

FairLock registry_lock = {{0}, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};

FairLock *from_handle(msg_lock_word handle) {
	if (handle == reinterpret_cast<msg_lock_word>(&msg_registry.reg_lock))
		return &registry_lock;
	return reinterpret_cast<FairLock *>(handle);
}

/* The last starving waiter in lowers the count, then broadcasts under
 * gate_mu, where the count is checked before each wait: no taker sleeps
 * past its entry. */
void wait_at_gate(FairLock *l) {
	pthread_mutex_lock(&l->gate_mu);
	while (__atomic_load_n(&l->starving, __ATOMIC_ACQUIRE) != 0)
		pthread_cond_wait(&l->gate_open, &l->gate_mu);
	pthread_mutex_unlock(&l->gate_mu);
}

bool lock_within_patience(FairLock *l) {
	return word_lock::lock_until(l->mu, word_lock::now_ns() + kPatienceNs);
}

}  // namespace

int32_t init(msg_lock_word *word, msg_lock_role) {
	if (word == nullptr)
		return -1;
	auto *l = static_cast<FairLock *>(malloc(sizeof(FairLock)));
	if (l == nullptr)
		return -1;
	l->mu.v = 0;
	if (pthread_mutex_init(&l->gate_mu, nullptr) != 0)
		goto free_lock;
	if (pthread_cond_init(&l->gate_open, nullptr) != 0)
		goto destroy_gate_mu;
	l->starving = 0;
	*word = reinterpret_cast<msg_lock_word>(l);
	return 0;
destroy_gate_mu:
	pthread_mutex_destroy(&l->gate_mu);
free_lock:
	free(l);
	return -1;
}

int32_t destroy(msg_lock_word *word) {
	if (word == nullptr)
		return -1;
	/* 0: the word's lock_init never ran or failed (a creation undone). */
	if (*word != 0 && *word != msg_registry_lock_handle()) {
		auto *l = reinterpret_cast<FairLock *>(*word);
		pthread_cond_destroy(&l->gate_open);
		pthread_mutex_destroy(&l->gate_mu);
		free(l);
	}
	*word = 0;
	return 0;
}

namespace {

/* Out of line, so that the uncontended path saves no registers. */
__attribute__((noinline)) int32_t lock_waiting(FairLock *l) {
	if (__atomic_load_n(&l->starving, __ATOMIC_ACQUIRE) != 0)
		wait_at_gate(l);
	if (word_lock::try_lock(l->mu) || lock_within_patience(l))
		return 0;
	__atomic_add_fetch(&l->starving, 1u, __ATOMIC_ACQ_REL);
	word_lock::lock_slow(l->mu);
	if (__atomic_sub_fetch(&l->starving, 1u, __ATOMIC_ACQ_REL) == 0) {
		pthread_mutex_lock(&l->gate_mu);
		pthread_cond_broadcast(&l->gate_open);
		pthread_mutex_unlock(&l->gate_mu);
	}
	return 0;
}

}  // namespace

/* Uncontended: one load of the starving count and one atomic step. The
 * clock is read only by a thread that has to wait. */
int32_t lock(msg_lock_word handle) {
	FairLock *l = from_handle(handle);
	if (l == nullptr)
		return -1;
	if (__atomic_load_n(&l->starving, __ATOMIC_ACQUIRE) == 0 && word_lock::try_lock(l->mu))
		return 0;
	return lock_waiting(l);
}

namespace {

__attribute__((noinline)) int32_t wake_taker(FairLock *l) {
	word_lock::wake_one(l->mu);
	return 0;
}

}  // namespace

/* Ends in a tail call when a taker sleeps, so that the common path needs
 * no stack frame. */
int32_t unlock(msg_lock_word handle) {
	FairLock *l = from_handle(handle);
	if (l == nullptr)
		return -1;
	if (__atomic_exchange_n(&l->mu.v, 0u, __ATOMIC_RELEASE) != 2)
		return 0;
	return wake_taker(l);
}

void registry_after_fork_in_child() {
	/* Held by this thread since the fork's prepare; the gate's state may
	 * name threads the child does not have. */
	registry_lock.starving = 0;
	pthread_mutex_init(&registry_lock.gate_mu, nullptr);
	pthread_cond_init(&registry_lock.gate_open, nullptr);
	__atomic_store_n(&registry_lock.mu.v, 0u, __ATOMIC_RELEASE);
}

}  // namespace klumo::locks
