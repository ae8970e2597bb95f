// kapi.h in user space, all but the netlink family and the mutex
// (mutex.cpp): atomic allocation, printk, the clock, calendar time, the
// calling thread and the ordered workqueue. Every call that can fail in a
// kernel can be made to fail here (sim.h).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include <kapi.h>

#include "internal.h"
#include "core/user/crc_fast.h"

namespace klumo::sim {
namespace {

struct FaultState {
	uint64_t seen = 0;   // calls since the fault was armed
	uint64_t after = 0;  // calls that succeed first
	uint64_t count = 0;  // calls that fail then
};

std::mutex g_fault_mu;
FaultState g_faults[8];

std::atomic<std::size_t> g_allocs{0};

// The kernel's log is a ring too: the newest lines, never more than this
// many, whoever makes the module print.
constexpr std::size_t kPrintkRing = 4096;
std::mutex g_printk_mu;
std::deque<std::string> g_printk;
bool g_printk_echo = false;
constexpr unsigned kRatelimitBurst = 10;  // DEFAULT_RATELIMIT_BURST
bool g_ratelimit_on = false;
unsigned g_ratelimit_printed[KAPI_RATELIMIT_SITES];

std::atomic<bool> g_clock_fixed{false};
std::atomic<int64_t> g_clock{0};

thread_local int t_atomic_depth = 0;
thread_local char t_identity;
// Who the calling thread stands for; unset: the process's own user, with
// the capability, as a kernel thread of the module would be.
thread_local bool t_has_credentials = false;
thread_local Credentials t_credentials;

}  // namespace

namespace detail {

bool should_fail(Fault kind) {
	std::lock_guard g(g_fault_mu);
	FaultState &f = g_faults[static_cast<int>(kind)];
	if (f.count == 0)
		return false;
	if (f.seen++ < f.after)
		return false;
	--f.count;
	return true;
}

AtomicSection::AtomicSection() { ++t_atomic_depth; }
AtomicSection::~AtomicSection() { --t_atomic_depth; }
bool in_atomic() { return t_atomic_depth != 0; }

void bug(const char *what, const char *detail) {
	std::fprintf(stderr, "klumo-sim: BUG: %s%s%s\n", what, detail ? ": " : "",
		     detail ? detail : "");
	std::abort();
}

}  // namespace detail

void fail(Fault kind, unsigned after, unsigned count) {
	std::lock_guard g(g_fault_mu);
	g_faults[static_cast<int>(kind)] = FaultState{0, after, count};
}

void clear_faults() {
	std::lock_guard g(g_fault_mu);
	for (FaultState &f : g_faults)
		f = FaultState{};
}

std::size_t allocations_live() { return g_allocs.load(); }

std::vector<std::string> printk_lines() {
	std::lock_guard g(g_printk_mu);
	return std::vector<std::string>(g_printk.begin(), g_printk.end());
}

std::size_t printk_capacity() { return kPrintkRing; }

void printk_clear() {
	std::lock_guard g(g_printk_mu);
	g_printk.clear();
}

void printk_ratelimit(bool on) {
	std::lock_guard g(g_printk_mu);
	g_ratelimit_on = on;
	for (unsigned &n : g_ratelimit_printed)
		n = 0;
}

void printk_echo(bool to_stderr) {
	std::lock_guard g(g_printk_mu);
	g_printk_echo = to_stderr;
}

void set_clock(int64_t seconds) {
	g_clock.store(seconds);
	g_clock_fixed.store(true);
}

void use_real_clock() { g_clock_fixed.store(false); }

void set_thread_credentials(Credentials c) {
	t_credentials = c;
	t_has_credentials = true;
}

Credentials thread_credentials() {
	if (!t_has_credentials)
		return Credentials{static_cast<uint32_t>(geteuid()),
				   true,
				   static_cast<uint32_t>(getpid()),
				   static_cast<uint32_t>(getegid()),
				   {}};
	return t_credentials;
}

}  // namespace klumo::sim

using namespace klumo::sim;
using klumo::sim::detail::bug;
using klumo::sim::detail::should_fail;

extern "C" {

const void *kapi_current(void) { return &t_identity; }

void kapi_sleep_us(uint32_t min_us, uint32_t) {
	if (t_atomic_depth)
		bug("usleep_range in atomic context");
	const timespec ts{static_cast<time_t>(min_us / 1000000),
			  static_cast<long>(min_us % 1000000) * 1000};
	nanosleep(&ts, nullptr);
}

// The kernel's crc32_be, as a kernel with a hardware fold would run it.
uint32_t kapi_crc32_be(uint32_t crc, const void *p, size_t len) {
	return klumo_crc32_be(crc, p, len);
}

int kapi_in_group_p(uint32_t gid) {
	const Credentials c = klumo::sim::thread_credentials();
	return c.gid == gid || std::find(c.groups.begin(), c.groups.end(), gid) != c.groups.end();
}

int kapi_capable_net_admin(void) { return klumo::sim::thread_credentials().net_admin ? 1 : 0; }

uint32_t kapi_current_euid(void) { return klumo::sim::thread_credentials().euid; }
uint32_t kapi_current_egid(void) { return klumo::sim::thread_credentials().gid; }
uint32_t kapi_current_tgid(void) { return klumo::sim::thread_credentials().pid; }

void *kapi_alloc_atomic(size_t size) {
	if (should_fail(Fault::Alloc))
		return nullptr;
	void *p = std::malloc(size ? size : 1);
	if (p)
		++g_allocs;
	return p;
}

void kapi_free(void *ptr) {
	if (!ptr)
		return;
	std::free(ptr);
	--g_allocs;
}

}  // extern "C"

namespace {

int capture_printk(const char *fmt, va_list args) {
	va_list again;
	va_copy(again, args);
	const int n = std::vsnprintf(nullptr, 0, fmt, args);
	std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
	if (n > 0)
		std::vsnprintf(line.data(), line.size() + 1, fmt, again);
	va_end(again);
	std::lock_guard g(g_printk_mu);
	if (g_printk_echo)
		std::fprintf(stderr, "klumo: %s", line.c_str());
	if (g_printk.size() == kPrintkRing)
		g_printk.pop_front();
	g_printk.push_back(std::move(line));
	return n;
}

}  // namespace

extern "C" {

int kapi_printk(const char *fmt, ...) {
	va_list args;
	va_start(args, fmt);
	const int n = capture_printk(fmt, args);
	va_end(args);
	return n;
}

// Lines go to the ring, where tests count them. With the kernel's rate
// limit switched on (printk_ratelimit), each site prints a burst of ten and
// nothing more until printk_ratelimit_reset: the interval never ends.
void kapi_printk_ratelimited(unsigned int site, const char *fmt, ...) {
	if (site >= KAPI_RATELIMIT_SITES)
		bug("printk_ratelimited: no such site");
	{
		std::lock_guard g(g_printk_mu);
		if (g_ratelimit_on && ++g_ratelimit_printed[site] > kRatelimitBurst)
			return;
	}
	va_list args;
	va_start(args, fmt);
	capture_printk(fmt, args);
	va_end(args);
}

int kapi_vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
	return std::vsnprintf(buf, size, fmt, args);
}

int64_t kapi_wall_seconds(void) {
	if (g_clock_fixed.load())
		return g_clock.load();
	timespec ts{};
	clock_gettime(CLOCK_REALTIME, &ts);
	return ts.tv_sec;
}

void kapi_time_to_tm(uint32_t seconds, int32_t out[6]) {
	const time_t t = static_cast<time_t>(seconds);
	tm c{};
	gmtime_r(&t, &c);
	out[0] = c.tm_sec;
	out[1] = c.tm_min;
	out[2] = c.tm_hour;
	out[3] = c.tm_mday;
	out[4] = c.tm_mon;
	out[5] = c.tm_year;
}

}  // extern "C"

// An ordered workqueue: one thread running items one at a time in queueing
// order, holding none of the binding's locks.
struct kapi_workqueue {
	struct Item {
		kapi_work_fn fn;
		void *arg;
	};
	std::string name;
	std::mutex mu;
	std::condition_variable cv;
	std::deque<Item> items;
	bool running = false;  // an item is executing
	bool stopping = false;
	std::thread worker;

	void run() {
		std::unique_lock g(mu);
		for (;;) {
			cv.wait(g, [&] { return stopping || !items.empty(); });
			if (items.empty())
				return;  // stopping, and everything has run
			Item it = items.front();
			items.pop_front();
			running = true;
			g.unlock();
			it.fn(it.arg);
			g.lock();
			running = false;
			cv.notify_all();
		}
	}
};

namespace {
std::mutex g_wq_mu;
std::list<kapi_workqueue *> g_wqs;
}  // namespace

namespace klumo::sim {
void flush_workqueues() {
	// An item may queue more work, on its own queue or another: repeat
	// until one pass finds every queue idle.
	for (;;) {
		bool all_idle = true;
		std::lock_guard lg(g_wq_mu);
		for (kapi_workqueue *wq : g_wqs) {
			std::unique_lock g(wq->mu);
			if (!wq->items.empty() || wq->running) {
				all_idle = false;
				wq->cv.wait(g, [&] { return wq->items.empty() && !wq->running; });
			}
		}
		if (all_idle)
			return;
	}
}
}  // namespace klumo::sim

extern "C" {

struct kapi_workqueue *kapi_workqueue_create(const char *name) {
	if (should_fail(Fault::WorkqueueCreate))
		return nullptr;
	auto *wq = new kapi_workqueue;
	wq->name = name ? name : "";
	wq->worker = std::thread([wq] { wq->run(); });
	std::lock_guard g(g_wq_mu);
	g_wqs.push_back(wq);
	return wq;
}

void kapi_workqueue_destroy(struct kapi_workqueue *wq) {
	if (!wq)
		return;
	if (t_atomic_depth)
		bug("destroy_workqueue in atomic context", wq->name.c_str());
	{
		std::lock_guard g(wq->mu);
		wq->stopping = true;
		wq->cv.notify_all();
	}
	if (wq->worker.get_id() == std::this_thread::get_id())
		bug("destroy_workqueue from its own work item", wq->name.c_str());
	wq->worker.join();
	{
		std::lock_guard g(g_wq_mu);
		g_wqs.remove(wq);
	}
	delete wq;
}

int kapi_workqueue_queue(struct kapi_workqueue *wq, kapi_work_fn fn, void *arg) {
	if (!wq || !fn || should_fail(Fault::WorkqueueQueue))
		return -1;
	std::lock_guard g(wq->mu);
	if (wq->stopping && wq->worker.get_id() != std::this_thread::get_id())
		return -1;  // being destroyed: only its own items may still queue
	wq->items.push_back({fn, arg});
	wq->cv.notify_all();
	return 0;
}

}  // extern "C"
