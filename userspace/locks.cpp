/*
 * A lock word holds the address of a lock of its own, allocated by
 * lock_init; the registry's handle (the address of its static word, which
 * no lock_init touches) names a static lock.
 *
 * The locks are FIFO (ticket) locks. The core's detach waits for a busy
 * count by releasing and at once re-taking main_lock in a loop; with a plain
 * mutex that loop can win the lock again and again before the dispatcher,
 * which must lower the count, gets in. A ticket lock lets the waiter in
 * first.
 */
#include "locks.h"

#include <pthread.h>
#include <stdlib.h>

#include "core/context.h"

namespace klumo::locks {
namespace {

struct TicketLock {
	pthread_mutex_t mu; /* for sleeping on `turn` alone */
	pthread_cond_t turn;
	uint32_t next;    /* atomic: the next ticket */
	uint32_t serving; /* atomic: the ticket that holds the lock */
	uint32_t waiters; /* atomic: threads asleep or about to sleep */
};

TicketLock registry_lock = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER,
                            0, 0, 0};

TicketLock *from_handle(msg_lock_word handle)
{
	if (handle == msg_registry_lock_handle())
		return &registry_lock;
	return reinterpret_cast<TicketLock *>(handle);
}

} // namespace

int32_t init(msg_lock_word *word, msg_lock_role)
{
	if (word == nullptr)
		return -1;
	auto *l = static_cast<TicketLock *>(malloc(sizeof(TicketLock)));
	if (l == nullptr)
		return -1;
	if (pthread_mutex_init(&l->mu, nullptr) != 0) {
		free(l);
		return -1;
	}
	if (pthread_cond_init(&l->turn, nullptr) != 0) {
		pthread_mutex_destroy(&l->mu);
		free(l);
		return -1;
	}
	l->next = l->serving = l->waiters = 0;
	*word = reinterpret_cast<msg_lock_word>(l);
	return 0;
}

int32_t destroy(msg_lock_word *word)
{
	if (word == nullptr)
		return -1;
	/* 0: the word's lock_init never ran or failed (a creation undone). */
	if (*word != 0 && *word != msg_registry_lock_handle()) {
		auto *l = reinterpret_cast<TicketLock *>(*word);
		pthread_cond_destroy(&l->turn);
		pthread_mutex_destroy(&l->mu);
		free(l);
	}
	*word = 0;
	return 0;
}

/*
 * Uncontended, a lock and an unlock are one atomic add each: the mutex and
 * the condition are only for sleeping. A waiter counts itself in under the
 * mutex and then looks at `serving`; an unlocker moves `serving` on and then
 * looks at `waiters`. Both orders are sequentially consistent, so at least
 * one of the two sees the other's write: the waiter does not sleep, or the
 * unlocker takes the mutex (held by the waiter until it sleeps) and wakes it.
 */
int32_t lock(msg_lock_word handle)
{
	TicketLock *l = from_handle(handle);
	if (l == nullptr)
		return -1;
	const uint32_t mine = __atomic_fetch_add(&l->next, 1u, __ATOMIC_SEQ_CST);
	if (__atomic_load_n(&l->serving, __ATOMIC_SEQ_CST) == mine)
		return 0;
	pthread_mutex_lock(&l->mu);
	__atomic_add_fetch(&l->waiters, 1u, __ATOMIC_SEQ_CST);
	while (__atomic_load_n(&l->serving, __ATOMIC_SEQ_CST) != mine)
		pthread_cond_wait(&l->turn, &l->mu);
	__atomic_sub_fetch(&l->waiters, 1u, __ATOMIC_SEQ_CST);
	pthread_mutex_unlock(&l->mu);
	return 0;
}

int32_t unlock(msg_lock_word handle)
{
	TicketLock *l = from_handle(handle);
	if (l == nullptr)
		return -1;
	__atomic_add_fetch(&l->serving, 1u, __ATOMIC_SEQ_CST);
	if (__atomic_load_n(&l->waiters, __ATOMIC_SEQ_CST) != 0) {
		pthread_mutex_lock(&l->mu);
		pthread_cond_broadcast(&l->turn);
		pthread_mutex_unlock(&l->mu);
	}
	return 0;
}

} // namespace klumo::locks
