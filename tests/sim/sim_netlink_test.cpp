// The user-mode kernel itself: what the binding relies on from netlink, the
// mutexes, the workqueue and fault injection, checked without the binding.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>
#include <vector>

#include <kapi.h>

#include "support.h"

using namespace test;

namespace {

constexpr int kProto = KLUMO_NL_PROTOCOL;

struct Input {
	std::vector<Bytes> messages;
	std::vector<uint32_t> ports;
	std::vector<const void *> threads;
};
Input g_input;

void record_input(kapi_skb *skb) {
	auto *d = static_cast<uint8_t *>(kapi_skb_data(skb));
	g_input.messages.emplace_back(d, d + kapi_skb_len(skb));
	g_input.ports.push_back(kapi_skb_portid(skb));
	g_input.threads.push_back(kapi_current());
}

class SimNetlink : public ::testing::Test {
protected:
	void SetUp() override {
		g_input = {};
		kernel_ = kapi_netlink_kernel_create(kProto, 0, 3, record_input);
		ASSERT_NE(kernel_, nullptr);
	}
	void TearDown() override {
		if (kernel_)
			kapi_netlink_kernel_release(kernel_);
		sim::clear_faults();
		EXPECT_EQ(sim::skbs_live(), 0u);
	}

	// A buffer as the kernel builds one: header and payload.
	static kapi_skb *kernel_message(const Bytes &payload) {
		kapi_skb *skb = kapi_nlmsg_new(static_cast<uint32_t>(payload.size()));
		auto *h = static_cast<uint8_t *>(
			kapi_nlmsg_put(skb, 0, 0, 30, static_cast<uint32_t>(payload.size()), 0));
		std::memcpy(h + 16, payload.data(), payload.size());
		return skb;
	}

	kapi_sock *kernel_ = nullptr;
};

TEST_F(SimNetlink, AutobindTakesTheProcessIdThenCountsDownFromMinus4097) {
	auto a = sim::Socket::open(kProto);
	auto b = sim::Socket::open(kProto);
	auto c = sim::Socket::open(kProto);
	EXPECT_EQ(a->port(), static_cast<uint32_t>(getpid()));
	EXPECT_EQ(b->port(), static_cast<uint32_t>(-4097));
	EXPECT_EQ(c->port(), static_cast<uint32_t>(-4098));

	int err = 0;
	EXPECT_EQ(sim::Socket::open(kProto, 77, &err) != nullptr, true);
	auto held = sim::Socket::open(kProto, 78, &err);
	EXPECT_EQ(sim::Socket::open(kProto, 78, &err), nullptr);
	EXPECT_EQ(err, -EADDRINUSE);
	held.reset();
	EXPECT_NE(sim::Socket::open(kProto, 78, &err), nullptr);
}

TEST_F(SimNetlink, UserSendsAreStampedWithTheSendersPortAndNeverWait) {
	auto a = sim::Socket::open(kProto, 10);
	auto b = sim::Socket::open(kProto, 11);
	const Bytes lying = nl_message(frame(999, 11, 100), 999);  // header claims port 999

	EXPECT_EQ(a->send(11, 0, lying.data(), lying.size()), 0);
	auto p = b->recv();
	ASSERT_TRUE(p);
	EXPECT_EQ(p->sender, 10u);
	EXPECT_EQ(p->group, 0u);
	EXPECT_EQ(p->bytes, lying);

	EXPECT_EQ(a->send(12, 0, lying.data(), lying.size()), -ECONNREFUSED);
	b->set_rcvbuf(lying.size());
	EXPECT_EQ(a->send(11, 0, lying.data(), lying.size()), 0);
	EXPECT_EQ(a->send(11, 0, lying.data(), lying.size()), -EAGAIN);
	EXPECT_EQ(b->queued(), 1u);
}

TEST_F(SimNetlink, KernelInputRunsOnTheSendersThreadBeforeSendReturns) {
	auto a = sim::Socket::open(kProto, 10);
	const Bytes short_msg(15, 0xab);
	ASSERT_EQ(a->send(0, 0, short_msg.data(), short_msg.size()), 0);
	ASSERT_EQ(g_input.messages.size(), 1u);  // no length rule of its own
	EXPECT_EQ(g_input.messages[0], short_msg);
	EXPECT_EQ(g_input.ports[0], 10u);
	EXPECT_EQ(g_input.threads[0], kapi_current());

	kapi_netlink_kernel_release(kernel_);
	kernel_ = nullptr;
	EXPECT_EQ(a->send(0, 0, short_msg.data(), short_msg.size()), -ECONNREFUSED);
}

// Unicasts on two threads, each held in its receiver's sink until the other
// has arrived in its own: neither waits for the other's delivery, as two
// CPUs' netlink sends do not.
TEST_F(SimNetlink, UnicastsOnDifferentThreadsDeliverAtOnce) {
	std::mutex mu;
	std::condition_variable cv;
	int inside = 0;
	bool met[2] = {false, false};
	auto sink = [&](int k) {
		return [&, k](const sim::Packet &) {
			std::unique_lock g(mu);
			++inside;
			cv.notify_all();
			met[k] = cv.wait_for(g, std::chrono::seconds(20),
					     [&] { return inside == 2; });
			return 0;
		};
	};
	auto r0 = sim::Socket::open(kProto, 20, sink(0), 0, nullptr);
	auto r1 = sim::Socket::open(kProto, 21, sink(1), 0, nullptr);
	auto s0 = sim::Socket::open(kProto, 10);
	auto s1 = sim::Socket::open(kProto, 11);
	const Bytes m = nl_message(frame(10, 20, 100), 10);
	std::thread t([&] { EXPECT_EQ(s1->send(21, 0, m.data(), m.size()), 0); });
	EXPECT_EQ(s0->send(20, 0, m.data(), m.size()), 0);
	t.join();
	EXPECT_TRUE(met[0]);
	EXPECT_TRUE(met[1]);
}

std::mutex g_held_mu;
std::condition_variable g_held_cv;
bool g_held_in = false, g_held_go = false;
std::atomic<bool> g_release_returned{false};
bool g_released_during_input = false;

void held_input(kapi_skb *) {
	std::unique_lock g(g_held_mu);
	g_held_in = true;
	g_held_cv.notify_all();
	g_held_cv.wait(g, [] { return g_held_go; });
	g_released_during_input = g_release_returned.load();
}

// The release of a kernel socket returns only once the inputs running on
// other threads have: a module frees what its input uses after it.
TEST_F(SimNetlink, KernelReleaseWaitsForInputsRunningElsewhere) {
	kapi_netlink_kernel_release(kernel_);
	kernel_ = kapi_netlink_kernel_create(kProto, 0, 3, held_input);
	ASSERT_NE(kernel_, nullptr);
	auto a = sim::Socket::open(kProto, 10);
	const Bytes m(16, 0xab);
	std::thread sender([&] { EXPECT_EQ(a->send(0, 0, m.data(), m.size()), 0); });
	{
		std::unique_lock g(g_held_mu);
		g_held_cv.wait(g, [] { return g_held_in; });
	}
	std::thread releaser([&] {
		kapi_netlink_kernel_release(kernel_);
		g_release_returned.store(true);
	});
	// Time for the release to start waiting; it must not return meanwhile.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	{
		std::lock_guard g(g_held_mu);
		g_held_go = true;
		g_held_cv.notify_all();
	}
	sender.join();
	releaser.join();
	kernel_ = nullptr;
	EXPECT_FALSE(g_released_during_input);
	EXPECT_EQ(a->send(0, 0, m.data(), m.size()), -ECONNREFUSED);
}

// A user message to a group goes to the group's other members and then, as
// a unicast, to the destination port: port 0 is the kernel.
TEST_F(SimNetlink, UserGroupSendReachesOtherMembersAndTheDestination) {
	auto a = sim::Socket::open(kProto, 10);
	auto b = sim::Socket::open(kProto, 11);
	auto c = sim::Socket::open(kProto, 12);
	a->bind_groups(0x1);
	b->bind_groups(0x1);
	c->bind_groups(0x2);
	const Bytes m = nl_message(frame(10, 0, 1), 10);

	EXPECT_EQ(a->send(0, 1, m.data(), m.size()), 0);
	EXPECT_FALSE(a->recv());  // not back to the sender
	auto pb = b->recv();
	ASSERT_TRUE(pb);
	EXPECT_EQ(pb->group, 1u);
	EXPECT_EQ(pb->sender, 10u);
	EXPECT_FALSE(c->recv());
	EXPECT_EQ(g_input.messages.size(), 1u);

	// To group 1 and port 11, a member: one copy only.
	EXPECT_EQ(a->send(11, 1, m.data(), m.size()), 0);
	ASSERT_TRUE(b->recv());
	EXPECT_FALSE(b->recv());

	EXPECT_EQ(a->send(0, 33, m.data(), m.size()), -EINVAL);
}

TEST_F(SimNetlink, KernelBroadcastReportsNobodyAndFullMembers) {
	auto a = sim::Socket::open(kProto, 10);
	auto b = sim::Socket::open(kProto, 11);
	EXPECT_EQ(kapi_netlink_broadcast(kernel_, kernel_message(Bytes(24)), 0, 3), -ESRCH);

	a->bind_groups(0x4);
	b->bind_groups(0x4);
	EXPECT_EQ(kapi_netlink_broadcast(kernel_, kernel_message(Bytes(24)), 0, 3), 0);
	EXPECT_EQ(kapi_netlink_broadcast(kernel_, kernel_message(Bytes(24)), 11, 3), 0);
	EXPECT_EQ(a->queued(), 2u);
	EXPECT_EQ(b->queued(), 1u);  // port 11 was left out

	b->set_rcvbuf(0);
	EXPECT_EQ(kapi_netlink_broadcast(kernel_, kernel_message(Bytes(24)), 0, 3), -ENOBUFS);
	auto p = a->recv();
	ASSERT_TRUE(p);
	EXPECT_EQ(p->sender, 0u);
	EXPECT_EQ(p->group, 3u);
}

TEST_F(SimNetlink, MessageBufferLayoutAndFaults) {
	kapi_skb *skb = kapi_nlmsg_new(27);
	auto *h = static_cast<uint8_t *>(kapi_nlmsg_put(skb, 5, 6, 30, 27, 0));
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(kapi_skb_len(skb), 44u);
	EXPECT_EQ(h[16 + 27], 0);
	EXPECT_EQ(kapi_nlmsg_put(skb, 0, 0, 30, 1, 0), nullptr);  // full
	EXPECT_EQ(kapi_skb_get(skb), skb);
	kapi_kfree_skb(skb);
	EXPECT_EQ(sim::skbs_live(), 1u);
	kapi_kfree_skb(skb);

	sim::fail(sim::Fault::NlmsgNew, 1, 1);
	kapi_skb *ok = kapi_nlmsg_new(1);
	EXPECT_NE(ok, nullptr);
	EXPECT_EQ(kapi_nlmsg_new(1), nullptr);
	kapi_skb *again = kapi_nlmsg_new(1);
	EXPECT_NE(again, nullptr);
	kapi_kfree_skb(ok);
	kapi_kfree_skb(again);

	sim::fail(sim::Fault::Alloc, 0, 2);
	EXPECT_EQ(kapi_alloc_atomic(8), nullptr);
	EXPECT_EQ(kapi_alloc_atomic(8), nullptr);
	void *p = kapi_alloc_atomic(8);
	EXPECT_NE(p, nullptr);
	EXPECT_EQ(sim::allocations_live(), 1u);
	kapi_free(p);
	EXPECT_EQ(sim::allocations_live(), 0u);
}

std::vector<uint32_t> g_released;

void on_release(uint32_t port) { g_released.push_back(port); }

TEST_F(SimNetlink, ReleaseNotifiesOnceThePortIsGoneAndOnlyWhileRegistered) {
	ASSERT_EQ(kapi_netlink_notifier_register(kProto, on_release), 0);
	g_released.clear();
	{
		auto a = sim::Socket::open(kProto, 40);
		auto b = sim::Socket::open(kProto, 41);
	}
	EXPECT_EQ(g_released, (std::vector<uint32_t>{41, 40}));
	kapi_netlink_notifier_unregister();
	{ auto c = sim::Socket::open(kProto, 42); }
	EXPECT_EQ(g_released.size(), 2u);
}

// The orders Linux allows: a release notice held back after the port is
// free again, and a broadcast's copies let through member by member, in
// any order and with other messages in between.
TEST_F(SimNetlink, HeldNoticesAndCopiesComeWhenATestLetsThem) {
	ASSERT_EQ(kapi_netlink_notifier_register(kProto, on_release), 0);
	g_released.clear();
	sim::hold_releases(true);
	{ auto a = sim::Socket::open(kProto, 43); }
	int err = 1;
	auto again = sim::Socket::open(kProto, 43, &err);
	EXPECT_TRUE(again && err == 0) << "the port is free before its notice";
	EXPECT_TRUE(g_released.empty());
	sim::hold_releases(false);
	EXPECT_EQ(sim::run_held_releases(), 1u);
	EXPECT_EQ(g_released, (std::vector<uint32_t>{43}));
	kapi_netlink_notifier_unregister();

	auto x = sim::Socket::open(kProto, 44), y = sim::Socket::open(kProto, 45);
	ASSERT_EQ(x->bind_groups(0x8), 0);
	ASSERT_EQ(y->bind_groups(0x8), 0);
	sim::hold_group(4, true);
	const Bytes notice{1, 2, 3, 4};
	EXPECT_EQ(kapi_netlink_broadcast(kernel_, kernel_message(notice), 0, 4), 0);
	EXPECT_EQ(sim::held_copies(), (std::vector<uint32_t>{44, 45}));
	const Bytes other{9};
	ASSERT_EQ(kapi_netlink_unicast(kernel_, kernel_message(other), 44), 16 + 4);
	EXPECT_EQ(sim::deliver_held(45), 0);
	EXPECT_EQ(sim::deliver_held(45), -ESRCH);
	EXPECT_EQ(y->recv()->group, 4u);
	EXPECT_EQ(x->recv()->group, 0u) << "the unicast came first";
	EXPECT_FALSE(x->recv());
	EXPECT_EQ(sim::deliver_held(44), 0);
	EXPECT_EQ(x->recv()->group, 4u);
	// A member that closes loses its waiting copy.
	EXPECT_EQ(kapi_netlink_broadcast(kernel_, kernel_message(notice), 0, 4), 0);
	y.reset();
	EXPECT_EQ(sim::held_copies(), (std::vector<uint32_t>{44}));
	EXPECT_EQ(sim::deliver_held(44), 0);
	sim::hold_group(4, false);
}

void lock_lumo_in_notifier(uint32_t) { kapi_mutex_lock(kapi_mutex_static(KAPI_MUTEX_LUMO)); }

// The kernel calls release notifiers in atomic context, where no mutex may
// be taken; the emulation turns a mistake there into a crash.
TEST_F(SimNetlink, MisusedMutexesAbort) {
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	kapi_mutex *m = kapi_mutex_static(KAPI_MUTEX_REGISTRY);
	EXPECT_DEATH(
		{
			kapi_mutex_lock(m);
			kapi_mutex_lock(m);
		},
		"holds");
	EXPECT_DEATH(kapi_mutex_unlock(m), "does not hold");
	EXPECT_DEATH(
		{
			kapi_netlink_notifier_register(kProto, lock_lumo_in_notifier);
			auto s = sim::Socket::open(kProto, 50);
			s.reset();
		},
		"atomic context");
}

TEST_F(SimNetlink, MutexesExcludeAndReportTheirHolder) {
	kapi_mutex *m = kapi_mutex_alloc("m", KAPI_MUTEX_CTX_MAIN);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(sim::mutex_owner(m), nullptr);
	kapi_mutex_lock(m);
	EXPECT_EQ(sim::mutex_owner(m), kapi_current());
	std::atomic<bool> got{false};
	std::thread t([&] {
		kapi_mutex_lock(m);
		got = true;
		kapi_mutex_unlock(m);
	});
	std::this_thread::sleep_for(kQuiet);
	EXPECT_FALSE(got.load());
	kapi_mutex_unlock(m);
	t.join();
	EXPECT_TRUE(got.load());
	kapi_mutex_free(m);
	EXPECT_EQ(sim::mutexes_live(), 0u);
}

// Holders that keep the lock about as long as a contended locker spins
// before it sleeps: a locker whose spin ends just as the lock goes free must
// take it, not queue behind a free lock that no unlock will wake it for.
// Every mode, every increment counted, nobody left asleep.
TEST_F(SimNetlink, ContendedMutexLosesNoWakeup) {
	for (sim::MutexMode mode :
	     {sim::MutexMode::Spinning, sim::MutexMode::Linux310, sim::MutexMode::Handoff}) {
		sim::set_mutex_mode(mode);
		kapi_mutex *m = kapi_mutex_alloc("m", KAPI_MUTEX_CTX_MAIN);
		ASSERT_NE(m, nullptr);
		constexpr int kThreads = 2, kEach = 3000;
		long count = 0;
		std::vector<std::thread> ts;
		for (int t = 0; t < kThreads; ++t)
			ts.emplace_back([&, t] {
				for (int i = 0; i < kEach; ++i) {
					kapi_mutex_lock(m);
					++count;
					// Held for 10 to 30 us, around the spin's bound.
					const auto until =
						std::chrono::steady_clock::now() +
						std::chrono::microseconds(10 + (i * 7 + t) % 21);
					while (std::chrono::steady_clock::now() < until) {
					}
					kapi_mutex_unlock(m);
				}
			});
		for (auto &t : ts)
			t.join();
		EXPECT_EQ(count, long{kThreads} * kEach);
		kapi_mutex_free(m);
	}
	sim::set_mutex_mode(sim::MutexMode::Spinning);
}

void wait_for_waiters(kapi_mutex *m, std::size_t n) {
	const auto until = std::chrono::steady_clock::now() + kWait;
	while (sim::mutex_waiters(m) != n && std::chrono::steady_clock::now() < until)
		std::this_thread::yield();
	ASSERT_EQ(sim::mutex_waiters(m), n);
}

// In Handoff mode every unlock hands the lock to a waiter that has slept:
// waiters get it in arrival order, and a holder that lets go and re-takes
// it at once queues behind the waiter it woke.
TEST_F(SimNetlink, MutexHandsOverToTheFirstWaiterInArrivalOrder) {
	sim::set_mutex_mode(sim::MutexMode::Handoff);
	kapi_mutex *m = kapi_mutex_alloc("m", KAPI_MUTEX_CTX_MAIN);
	kapi_mutex_lock(m);
	std::vector<int> order;
	std::vector<std::thread> waiters;
	for (int i = 0; i < 3; ++i) {
		waiters.emplace_back([&, i] {
			kapi_mutex_lock(m);
			order.push_back(i);
			kapi_mutex_unlock(m);
		});
		wait_for_waiters(m, static_cast<std::size_t>(i) + 1);
	}
	kapi_mutex_unlock(m);
	kapi_mutex_lock(m);
	order.push_back(-1);
	kapi_mutex_unlock(m);
	for (std::thread &t : waiters)
		t.join();
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2, -1}));
	kapi_mutex_free(m);
}

// 3.10's unlock only wakes the first waiter: the unlocker re-taking the
// lock at once may beat it (how often depends on scheduling, so rounds go on
// until it has), and the waiter still gets it in the end. So may Spinning
// (the default), whose waiter, once it has lost, is handed the next unlock.
// With the handoff the unlocker never does.
TEST_F(SimNetlink, MutexIn310ModeLetsTheUnlockerTakeItAgainFirst) {
	for (sim::MutexMode mode :
	     {sim::MutexMode::Linux310, sim::MutexMode::Spinning, sim::MutexMode::Handoff}) {
		sim::set_mutex_mode(mode);
		kapi_mutex *m = kapi_mutex_alloc("m", KAPI_MUTEX_CTX_MAIN);
		const bool ahead_allowed = mode != sim::MutexMode::Handoff;
		int retaken = 0;
		for (int round = 0; round < 5000 && !(ahead_allowed && retaken); ++round) {
			kapi_mutex_lock(m);
			std::atomic<bool> got{false};
			std::thread t([&] {
				kapi_mutex_lock(m);
				got = true;
				kapi_mutex_unlock(m);
			});
			wait_for_waiters(m, 1);
			kapi_mutex_unlock(m);
			kapi_mutex_lock(m);
			if (!got.load())
				++retaken;
			kapi_mutex_unlock(m);
			t.join();
			ASSERT_TRUE(got.load());
		}
		if (ahead_allowed)
			EXPECT_GT(retaken, 0);
		else
			EXPECT_EQ(retaken, 0);
		kapi_mutex_free(m);
	}
	sim::set_mutex_mode(sim::MutexMode::Handoff);
}

std::vector<int> g_order;
std::vector<const void *> g_worker;
void record_work(void *arg) {
	g_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
	g_worker.push_back(kapi_current());
}

TEST_F(SimNetlink, WorkqueueRunsItemsInOrderOnItsOwnThreadAndDrainsOnDestroy) {
	g_order.clear();
	g_worker.clear();
	kapi_workqueue *wq = kapi_workqueue_create("t");
	for (intptr_t i = 1; i <= 5; ++i)
		ASSERT_EQ(kapi_workqueue_queue(wq, record_work, reinterpret_cast<void *>(i)), 0);
	sim::flush_workqueues();
	EXPECT_EQ(g_order, (std::vector<int>{1, 2, 3, 4, 5}));
	EXPECT_NE(g_worker[0], kapi_current());
	for (const void *w : g_worker)
		EXPECT_EQ(w, g_worker[0]);

	sim::fail(sim::Fault::WorkqueueQueue, 0);
	EXPECT_EQ(kapi_workqueue_queue(wq, record_work, nullptr), -1);
	for (intptr_t i = 6; i <= 8; ++i)
		kapi_workqueue_queue(wq, record_work, reinterpret_cast<void *>(i));
	kapi_workqueue_destroy(wq);
	EXPECT_EQ(g_order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(SimNetlink, PrintkClockAndCalendar) {
	sim::printk_clear();
	kapi_printk("%s | error\n", "x");
	EXPECT_EQ(sim::printk_lines(), (std::vector<std::string>{"x | error\n"}));
	sim::set_clock(1234);
	EXPECT_EQ(kapi_wall_seconds(), 1234);
	sim::use_real_clock();
	EXPECT_GT(kapi_wall_seconds(), 1600000000);
	int32_t tm[6];
	kapi_time_to_tm(4294967295u, tm);  // 2106-02-07 06:28:15
	EXPECT_EQ(std::vector<int32_t>(tm, tm + 6), (std::vector<int32_t>{15, 28, 6, 7, 1, 206}));
}

}  // namespace
