// The kernel mutex of kapi.h in user space, with the contention behaviour
// of the kernels the module runs on (sim.h's MutexMode).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <kapi.h>

#include "internal.h"

using namespace klumo::sim;
using klumo::sim::detail::bug;
using klumo::sim::detail::should_fail;

namespace {
std::atomic<std::size_t> g_mutexes{0};
}  // namespace

namespace klumo::sim {
std::size_t mutexes_live() { return g_mutexes.load(); }
}  // namespace klumo::sim

// A kernel mutex: sleeping, not recursive, released only by its holder.
// Waiters queue in arrival order, each on its own condition, so an unlock
// wakes exactly one. How an unlock hands over is the MutexMode (sim.h); by
// default a held lock is spun on briefly (its holder is most likely about to
// let go), and a freed one goes to whoever comes first, since a lock left
// free until a sleeper woke would make every contended mutex a convoy.
// Misuse aborts.
struct kapi_mutex {
	struct Waiter {
		const void *who;
		std::condition_variable cv;
		bool woken = false;
		bool starved = false;  // woke once and lost it: the next unlock hands over
		Waiter *next = nullptr;
	};
	std::mutex mu;
	Waiter *head = nullptr;
	Waiter *tail = nullptr;
	// Written under mu; read without it only by a spinning locker.
	std::atomic<const void *> owner{nullptr};
	const char *name = "";

	void enqueue(Waiter *w) {
		if (tail)
			tail->next = w;
		else
			head = w;
		tail = w;
	}
	void dequeue(Waiter *w) {
		Waiter **link = &head;
		Waiter *prev = nullptr;
		while (*link != w) {
			prev = *link;
			link = &(*link)->next;
		}
		*link = w->next;
		if (tail == w)
			tail = prev;
	}
};

namespace {

MutexMode mode_from_env() {
	const char *v = std::getenv("KLUMO_SIM_MUTEX");
	if (v && std::string(v) == "3.10")
		return MutexMode::Linux310;
	if (v && std::string(v) == "handoff")
		return MutexMode::Handoff;
	return MutexMode::Spinning;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#else
	std::this_thread::yield();
#endif
}

// Spins while the mutex stays held, for a bounded time, as a kernel's
// waiter spins while the holder runs; true once it was seen free. The
// bound is a few short critical sections: past it the holder is likely
// asleep or preempted, and sleeping costs the other threads less.
bool spin_while_held(const kapi_mutex *m) {
	constexpr auto kSpinFor = std::chrono::microseconds(20);
	const auto until = std::chrono::steady_clock::now() + kSpinFor;
	for (unsigned i = 1;; ++i) {
		if (!m->owner.load(std::memory_order_relaxed))
			return true;
		cpu_relax();
		if (i % 64 == 0) {
			if (std::chrono::steady_clock::now() >= until)
				return false;
			std::this_thread::yield();
		}
	}
}

std::atomic<MutexMode> &mutex_mode() {
	static std::atomic<MutexMode> mode{mode_from_env()};
	return mode;
}

}  // namespace

namespace klumo::sim {
void set_mutex_mode(MutexMode mode) { mutex_mode().store(mode); }
MutexMode current_mutex_mode() { return mutex_mode().load(); }
}  // namespace klumo::sim

namespace {
kapi_mutex g_static_mutexes[3];
}

namespace klumo::sim {
const void *mutex_owner(const kapi_mutex *m) {
	auto *mm = const_cast<kapi_mutex *>(m);
	std::lock_guard g(mm->mu);
	return mm->owner.load();
}

std::size_t mutex_waiters(const kapi_mutex *m) {
	auto *mm = const_cast<kapi_mutex *>(m);
	std::lock_guard g(mm->mu);
	std::size_t n = 0;
	for (const kapi_mutex::Waiter *w = mm->head; w; w = w->next)
		++n;
	return n;
}
}  // namespace klumo::sim

extern "C" {

struct kapi_mutex *kapi_mutex_static(enum kapi_static_mutex which) {
	if (which != KAPI_MUTEX_LUMO && which != KAPI_MUTEX_REGISTRY &&
	    which != KAPI_MUTEX_LOG_SERVICE)
		bug("kapi_mutex_static: no such mutex");
	return &g_static_mutexes[which];
}

void kapi_mutex_init(struct kapi_mutex *m, const char *name) {
	std::lock_guard g(m->mu);
	if (m->owner)
		bug("mutex_init of a held mutex", name);
	m->name = name ? name : "";
}

struct kapi_mutex *kapi_mutex_alloc(const char *name, enum kapi_mutex_role) {
	if (should_fail(Fault::MutexAlloc))
		return nullptr;
	auto *m = new kapi_mutex;
	m->name = name ? name : "";
	++g_mutexes;
	return m;
}

void kapi_mutex_free(struct kapi_mutex *m) {
	if (!m)
		return;
	{
		std::lock_guard g(m->mu);
		if (m->owner || m->head)
			bug("freeing a mutex in use", m->name);
	}
	delete m;
	--g_mutexes;
}

void kapi_mutex_lock(struct kapi_mutex *m) {
	if (klumo::sim::detail::in_atomic())
		bug("mutex_lock in atomic context", m->name);
	const void *self = kapi_current();
	const MutexMode mode = mutex_mode().load();
	const bool handoff = mode == MutexMode::Handoff;
	std::unique_lock g(m->mu);
	if (m->owner == self)
		bug("mutex_lock of a mutex this thread holds (deadlock)", m->name);
	// The fast path: a free lock is taken, past sleeping waiters too but
	// in Handoff mode.
	if (!m->owner && (!m->head || !handoff)) {
		m->owner = self;
		return;
	}
	if (mode == MutexMode::Spinning) {
		g.unlock();
		spin_while_held(m);
		g.lock();
		// Free now, whether or not the spin saw it go: an unlock that came
		// while nobody was queued woke nobody, so queueing behind a free
		// lock would sleep for ever.
		if (!m->owner) {
			m->owner = self;
			return;
		}
	}
	kapi_mutex::Waiter w{self, {}};
	m->enqueue(&w);
	for (;;) {
		w.cv.wait(g, [&] { return w.woken; });
		w.woken = false;
		if (m->owner == self)
			return;  // handed over, already dequeued
		if (!m->owner) {
			m->dequeue(&w);
			m->owner = self;
			return;
		}
		w.starved = true;
	}
}

void kapi_mutex_unlock(struct kapi_mutex *m) {
	std::lock_guard g(m->mu);
	if (m->owner != kapi_current())
		bug("mutex_unlock by a thread that does not hold it", m->name);
	m->owner = nullptr;
	kapi_mutex::Waiter *first = m->head;
	if (!first)
		return;
	const MutexMode mode = mutex_mode().load();
	if (mode == MutexMode::Handoff || (mode == MutexMode::Spinning && first->starved)) {
		m->dequeue(first);
		m->owner = first->who;
	}
	first->woken = true;
	first->cv.notify_one();
}

}  // extern "C"
