// The netlink transport table on its own: the module is not loaded, and the
// tests stand in for the receive path behind klumo_recv_notify and for the
// peer table behind klumo_release_notify.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <kapi.h>

#include "binding.h"
#include "context.h"
#include "support.h"

using namespace test;

namespace {

constexpr uint32_t kCap = MSG_FRAME_BUF_SIZE;
constexpr std::size_t kGuard = 64;

// What one receive handed out.
struct Received {
	int32_t r = 0;
	uint32_t length = 0;
	uint32_t sender = 0;
	Bytes data;  // the first min(length, capacity) bytes
	bool guard_intact = true;
};

struct Delivery {
	const void *thread = nullptr;
	Received first;
	int32_t second = 0;  // a second receive in the same drain
};

std::mutex g_mu;
std::vector<Delivery> g_deliveries;
std::vector<uint32_t> g_released;
unsigned g_lost;  // lost releases reported
std::vector<bool> g_released_under_lumo;
std::vector<const void *> g_released_thread;
// Runs inside each notify call, before the default receive; returns false
// to leave the message untaken.
std::function<bool()> g_before_receive;

Received receive() {
	Received out;
	Bytes buf(kCap + kGuard, 0xee);
	out.r = klumo_nl_recv(KLUMO_NL_HANDLE, buf.data(), kCap, &out.length, &out.sender);
	if (out.r == 0)
		out.data.assign(buf.begin(), buf.begin() + std::min(out.length, kCap));
	for (std::size_t i = kCap; i < buf.size(); ++i)
		out.guard_intact = out.guard_intact && buf[i] == 0xee;
	return out;
}

int notify_stub(int handle) {
	EXPECT_EQ(handle, KLUMO_NL_HANDLE);
	Delivery d;
	d.thread = kapi_current();
	std::function<bool()> before;
	{
		std::lock_guard g(g_mu);
		before = g_before_receive;
	}
	if (before && !before()) {
		d.first.r = 1;  // left untaken on purpose
	} else {
		d.first = receive();
		uint32_t len = 0, sender = 0;
		Bytes buf(kCap);
		d.second = klumo_nl_recv(KLUMO_NL_HANDLE, buf.data(), kCap, &len, &sender);
	}
	std::lock_guard g(g_mu);
	g_deliveries.push_back(std::move(d));
	return 0;
}

void release_stub(uint32_t port) {
	std::lock_guard g(g_mu);
	g_released.push_back(port);
	g_released_under_lumo.push_back(sim::mutex_owner(kapi_mutex_static(KAPI_MUTEX_LUMO)) ==
					kapi_current());
	g_released_thread.push_back(kapi_current());
}

std::vector<Delivery> deliveries() {
	std::lock_guard g(g_mu);
	return g_deliveries;
}

std::vector<uint32_t> released() {
	std::lock_guard g(g_mu);
	return g_released;
}

class Transport : public ::testing::Test {
protected:
	void SetUp() override {
		sim::printk_clear();
		sim::clear_faults();
		g_deliveries.clear();
		g_released.clear();
		g_released_under_lumo.clear();
		g_released_thread.clear();
		g_before_receive = nullptr;
		klumo_recv_notify = notify_stub;
		klumo_release_notify = release_stub;
		klumo_releases_lost = [] { ++g_lost; };
		g_lost = 0;
	}
	void TearDown() override {
		klumo_nl_close(0);
		sim::flush_workqueues();
		sim::clear_faults();
		EXPECT_EQ(sim::skbs_live(), 0u);
		EXPECT_EQ(sim::allocations_live(), 0u);
	}

	static int32_t send(const Bytes &f, uint32_t dst, uint32_t mask) {
		return klumo_nl_send(KLUMO_NL_HANDLE, f.data(), static_cast<uint32_t>(f.size()),
				     dst, mask, 0);
	}
};

TEST_F(Transport, OpenCreatesOneSocketOnceAndReportsFailure) {
	sim::fail(sim::Fault::KernelCreate, 0);
	EXPECT_EQ(klumo_nl_open(), -1);
	EXPECT_TRUE(printed("netlink_kernel_create failed | error\n"));
	Endpoint user(20);
	EXPECT_EQ(user.send(0, 0, 100), -ECONNREFUSED);

	EXPECT_EQ(klumo_nl_open(), 1);
	EXPECT_EQ(klumo_nl_open(), 1);
	EXPECT_EQ(klumo_nl_open(), 1);
	EXPECT_EQ(kapi_netlink_kernel_create(KLUMO_NL_PROTOCOL, 0, 0, nullptr), nullptr)
		<< "protocol 30 should have its kernel socket";
	EXPECT_EQ(user.send(0, 0, 100), 0);
	EXPECT_EQ(deliveries().size(), 1u);
	EXPECT_EQ(sim::printk_lines().size(), 1u);
}

TEST_F(Transport, CloseReleasesTheSocketWhateverTheHandle) {
	ASSERT_EQ(klumo_nl_open(), 1);
	Endpoint user(20);
	klumo_nl_close(5);
	EXPECT_EQ(user.send(0, 0, 100), -ECONNREFUSED);
	klumo_nl_close(1);  // nothing left to release

	EXPECT_EQ(send(frame(0, 20, 100), 20, 0), -1);
	EXPECT_TRUE(printed("network_send():no socket | error\n"));
	EXPECT_FALSE(user.next(kQuiet));

	// Without the release notifier no release would ever be heard: the
	// open fails and leaves nothing behind, so the load fails too.
	const std::size_t allocs = sim::allocations_live();
	sim::fail(sim::Fault::NotifierRegister, 0);
	EXPECT_EQ(klumo_nl_open(), -1);
	EXPECT_TRUE(printed("netlink_register_notifier failed | error\n"));
	EXPECT_EQ(user.send(0, 0, 100), -ECONNREFUSED);
	EXPECT_EQ(sim::allocations_live(), allocs);
	EXPECT_EQ(klumo_nl_open(), 1);
	EXPECT_EQ(user.send(0, 0, 100), 0);
	EXPECT_EQ(deliveries().size(), 1u);
}

TEST_F(Transport, SendRefusesAWrongHandleOrNoFrame) {
	ASSERT_EQ(klumo_nl_open(), 1);
	const Bytes f = frame(0, 7, 100);
	for (int32_t handle : {0, 2, -1})
		EXPECT_EQ(klumo_nl_send(handle, f.data(), 24, 7, 0, 0), -1) << handle;
	EXPECT_EQ(klumo_nl_send(1, nullptr, 24, 7, 0, 0), -1);
	EXPECT_EQ(printed_count("network_send():invalid parameter | error\n"), 4u);
}

TEST_F(Transport, AFrameTravelsAsOneNetlinkMessageToItsPort) {
	ASSERT_EQ(klumo_nl_open(), 1);
	Endpoint user(7, 0);
	struct Case {
		uint32_t payload;
		std::size_t message;
	};
	for (const Case c : {Case{0, 40}, Case{3, 44}, Case{1, 44}, Case{MSG_MAX_PAYLOAD, 8232}}) {
		const Bytes f = frame(0, 7, 100, Bytes(c.payload, 0x5a));
		ASSERT_EQ(send(f, 7, 0), 0);
		auto p = user.socket().recv(kWait);
		ASSERT_TRUE(p);
		const Bytes &m = p->bytes;
		ASSERT_EQ(m.size(), c.message) << "payload " << c.payload;
		EXPECT_EQ(u32_at(m, 0), f.size());  // the frame alone
		EXPECT_EQ(u16_at(m, 4), 30);
		EXPECT_EQ(u16_at(m, 6), 0);
		EXPECT_EQ(u32_at(m, 8), 0u);
		EXPECT_EQ(u32_at(m, 12), 0u);
		EXPECT_EQ(Bytes(m.begin() + 16, m.begin() + 16 + f.size()), f);
		for (std::size_t i = 16 + f.size(); i < m.size(); ++i)
			EXPECT_EQ(m[i], 0) << "fill byte " << i;
		EXPECT_EQ(p->sender, 0u);
		EXPECT_EQ(p->group, 0u);
	}
}

TEST_F(Transport, AGroupMaskNamesOneMulticastGroup) {
	ASSERT_EQ(klumo_nl_open(), 1);
	Endpoint user(30, 0xffffffffu);
	struct Case {
		uint32_t mask;
		uint32_t group;
	};
	for (const Case c : {Case{0x1, 1}, Case{0x2, 2}, Case{0x4, 3}, Case{0x80000000u, 32}}) {
		// The destination means nothing to a broadcast.
		ASSERT_EQ(send(frame(0, 0, 1), 99, c.mask), 0);
		auto p = user.socket().recv(kWait);
		ASSERT_TRUE(p);
		EXPECT_EQ(p->group, c.group) << std::hex << c.mask;
		EXPECT_EQ(p->sender, 0u);
	}
}

// A flood of one failure that others can cause spends its own budget of
// lines, not the one the next different failure needs.
TEST_F(Transport, EachRateLimitedLineHasABudgetOfItsOwn) {
	ASSERT_EQ(klumo_nl_open(), 1);
	const Bytes f = frame(0, 9, 100);
	sim::printk_ratelimit(true);
	sim::printk_clear();
	for (int i = 0; i < 50; ++i)
		EXPECT_EQ(send(f, 9, 0), -1);  // no such port
	sim::fail(sim::Fault::NlmsgNew, 0);
	EXPECT_EQ(send(f, 9, 0), -1);
	sim::fail(sim::Fault::NlmsgPut, 0);
	EXPECT_EQ(send(f, 9, 0), -1);
	sim::printk_ratelimit(false);
	EXPECT_EQ(printed_count("error:sock_send_netlink return < 0 | error\n"), 10u);
	EXPECT_TRUE(printed("nlmsg_new() failed | error\n"));
	EXPECT_TRUE(printed("nlmsg_put() failed | error\n"));
}

TEST_F(Transport, EveryFailedSendIsReportedAndLeaksNothing) {
	ASSERT_EQ(klumo_nl_open(), 1);
	Endpoint full(8, 0);
	full.socket().set_rcvbuf(0);
	const Bytes f = frame(0, 8, 100);
	struct Case {
		const char *what;
		std::function<int32_t()> send;
		const char *line;
	};
	const Case cases[] = {
		{"broadcast nobody hears", [&] { return send(f, 0, 0x1); },
		 "error:sock_send_netlink return < 0 | error\n"},
		{"unicast to no port", [&] { return send(f, 9, 0); },
		 "error:sock_send_netlink return < 0 | error\n"},
		{"unicast to a full queue", [&] { return send(f, 8, 0); },
		 "error:sock_send_netlink return < 0 | error\n"},
		{"no buffer",
		 [&] {
			 sim::fail(sim::Fault::NlmsgNew, 0);
			 return send(f, 8, 0);
		 },
		 "nlmsg_new() failed | error\n"},
		{"no room for the header",
		 [&] {
			 sim::fail(sim::Fault::NlmsgPut, 0);
			 return send(f, 8, 0);
		 },
		 "nlmsg_put() failed | error\n"},
		{"self-delivery cannot be queued",
		 [&] {
			 sim::fail(sim::Fault::WorkqueueQueue, 0);
			 return send(f, 0, 0);
		 },
		 "error:sock_send_netlink return < 0 | error\n"},
	};
	for (const Case &c : cases) {
		sim::printk_clear();
		EXPECT_EQ(c.send(), -1) << c.what;
		EXPECT_EQ(sim::printk_lines(), std::vector<std::string>{c.line}) << c.what;
		EXPECT_EQ(sim::skbs_live(), 0u) << c.what;
	}
}

TEST_F(Transport, IncomingMessagesAreCheckedBeforeTheirFrameIsHandedOut) {
	ASSERT_EQ(klumo_nl_open(), 1);
	Endpoint user(21, 0);
	const uint32_t me = user.port();
	const Bytes good = frame(me, 0, 100, Bytes{1, 2, 3});
	const Bytes big(9000, 0x77);
	struct Case {
		const char *what;
		Bytes message;
		bool delivered;  // the notify call happens
		int32_t r;
		uint32_t length;
		std::size_t copied;
	};
	const Case cases[] = {
		{"shorter than a header", Bytes(15, 0), false, 0, 0, 0},
		{"a header and nothing", nl_message({}, me), true, 0, 0, 0},
		{"declares more than it carries", nl_message(Bytes(50), me, 100), true, -1, 0, 0},
		{"claims another sender", nl_message(good, me + 1), true, -1, 0, 0},
		{"longer than a frame buffer", nl_message(big, me), true, 0, 9000, kCap},
		{"a frame", nl_message(good, me), true, 0, 27, 27},
	};
	for (const Case &c : cases) {
		g_deliveries.clear();
		ASSERT_EQ(user.send_raw(0, c.message), 0) << c.what;
		const auto ds = deliveries();
		ASSERT_EQ(ds.size(), c.delivered ? 1u : 0u) << c.what;
		if (!c.delivered)
			continue;
		const Received &r = ds[0].first;
		EXPECT_EQ(r.r, c.r) << c.what;
		EXPECT_TRUE(r.guard_intact) << c.what;
		EXPECT_EQ(ds[0].second, -1) << c.what << ": the message is taken once";
		if (c.r != 0)
			continue;
		EXPECT_EQ(r.length, c.length) << c.what;
		EXPECT_EQ(r.sender, me) << c.what;
		ASSERT_EQ(r.data.size(), c.copied) << c.what;
		EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), c.message.begin() + 16))
			<< c.what;
	}
}

TEST_F(Transport, OnlyTheDeliveringThreadFindsThePendingMessage) {
	ASSERT_EQ(klumo_nl_open(), 1);
	Endpoint user(22, 0);
	Received foreign;
	foreign.length = 111;
	foreign.sender = 222;
	g_before_receive = [&] {
		std::thread([&] {
			Bytes buf(kCap);
			foreign.r = klumo_nl_recv(1, buf.data(), kCap, &foreign.length,
						  &foreign.sender);
		}).join();
		return true;
	};
	ASSERT_EQ(user.send(0, 0, 100), 0);
	EXPECT_EQ(foreign.r, -1);
	EXPECT_EQ(foreign.length, 111u);
	EXPECT_EQ(foreign.sender, 222u);
	ASSERT_EQ(deliveries().size(), 1u);
	EXPECT_EQ(deliveries()[0].first.r, 0) << "the foreign attempt took nothing";

	// A message the drain leaves is dropped when the delivery ends.
	g_before_receive = [] { return false; };
	ASSERT_EQ(user.send(0, 0, 100), 0);
	uint32_t len = 5, sender = 6;
	Bytes buf(kCap);
	EXPECT_EQ(klumo_nl_recv(1, buf.data(), kCap, &len, &sender), -1);
	EXPECT_EQ(len, 5u);
	EXPECT_EQ(sender, 6u);
}

TEST_F(Transport, FramesToTheKernelItselfArriveLaterOnAnotherThreadInOrder) {
	ASSERT_EQ(klumo_nl_open(), 1);
	// The sender may hold lumo_lock (a handler sending from inside a
	// delivery): nothing may be delivered on its thread.
	kapi_mutex_lock(kapi_mutex_static(KAPI_MUTEX_LUMO));
	for (uint32_t id : {40u, 41u, 42u})
		ASSERT_EQ(send(frame(0, 0, id), 0, 0), 0);
	EXPECT_TRUE(deliveries().empty());
	kapi_mutex_unlock(kapi_mutex_static(KAPI_MUTEX_LUMO));
	sim::flush_workqueues();

	const auto ds = deliveries();
	ASSERT_EQ(ds.size(), 3u);
	for (std::size_t i = 0; i < ds.size(); ++i) {
		EXPECT_NE(ds[i].thread, kapi_current());
		ASSERT_EQ(ds[i].first.r, 0);
		EXPECT_EQ(ds[i].first.sender, 0u);
		EXPECT_EQ(ds[i].first.data, frame(0, 0, 40 + static_cast<uint32_t>(i)));
	}
}

// Unload while a deferred frame is being delivered: the delivery finishes,
// what it sends to itself and everything still queued is dropped, nothing is
// delivered once the socket is gone.
TEST_F(Transport, CloseWaitsForARunningDeliveryAndDropsTheRest) {
	// The closer sleeps on lumo_lock while the delivery runs; only a mutex
	// that hands it over at that unlock keeps the next delivery from
	// taking it first (which current kernels allow) and makes the count
	// below exact.
	sim::set_mutex_mode(sim::MutexMode::Handoff);
	ASSERT_EQ(klumo_nl_open(), 1);
	std::promise<void> entered, go;
	auto go_f = go.get_future().share();
	std::atomic<int> calls{0};
	int32_t resend = 99;
	g_before_receive = [&] {
		if (calls++ == 0) {
			entered.set_value();
			go_f.wait();
			resend = send(frame(0, 0, 50), 0, 0);  // still open: queued
		}
		return true;
	};
	ASSERT_EQ(send(frame(0, 0, 50), 0, 0), 0);
	entered.get_future().wait();
	ASSERT_EQ(send(frame(0, 0, 51), 0, 0), 0);
	ASSERT_EQ(send(frame(0, 0, 52), 0, 0), 0);
	std::thread closer([] { klumo_nl_close(0); });
	std::this_thread::sleep_for(kQuiet);
	go.set_value();
	closer.join();
	sim::flush_workqueues();

	EXPECT_EQ(resend, 0);
	EXPECT_EQ(deliveries().size(), 1u);
	EXPECT_EQ(send(frame(0, 0, 53), 0, 0), -1);
	EXPECT_EQ(sim::skbs_live(), 0u);
	sim::set_mutex_mode(sim::MutexMode::Spinning);
}

TEST_F(Transport, EveryLockWordGetsALockOfItsOwn) {
	EXPECT_EQ(klumo_lock_init(nullptr, MSG_LOCK_MAIN), -1);
	EXPECT_EQ(klumo_lock_destroy(nullptr), -1);

	msg_lock_word a = 0, b = 0;
	ASSERT_EQ(klumo_lock_init(&a, MSG_LOCK_MAIN), 0);
	ASSERT_EQ(klumo_lock_init(&b, MSG_LOCK_LOG), 0);
	ASSERT_NE(a, 0u);
	ASSERT_NE(a, b);
	auto *ma = reinterpret_cast<kapi_mutex *>(a);
	auto *mb = reinterpret_cast<kapi_mutex *>(b);
	auto *reg = kapi_mutex_static(KAPI_MUTEX_REGISTRY);

	klumo_lock(a);
	EXPECT_EQ(sim::mutex_owner(ma), kapi_current());
	EXPECT_EQ(sim::mutex_owner(mb), nullptr);
	EXPECT_EQ(sim::mutex_owner(reg), nullptr);
	// Another thread takes b, and the registry, while a is held.
	auto other = std::async(std::launch::async, [&] {
		klumo_lock(b);
		klumo_lock(msg_registry_lock_handle());
		const bool reg_held = sim::mutex_owner(reg) == kapi_current();
		klumo_unlock(msg_registry_lock_handle());
		klumo_unlock(b);
		return reg_held;
	});
	ASSERT_EQ(other.wait_for(kWait), std::future_status::ready);
	EXPECT_TRUE(other.get());
	klumo_unlock(a);

	const std::size_t live = sim::mutexes_live();
	EXPECT_EQ(klumo_lock_destroy(&a), 0);
	EXPECT_EQ(a, 0u);
	EXPECT_EQ(sim::mutexes_live(), live - 1);
	EXPECT_EQ(klumo_lock_destroy(&a), 0) << "a word holding 0";
	EXPECT_EQ(klumo_lock_destroy(&b), 0);

	sim::fail(sim::Fault::MutexAlloc, 0);
	msg_lock_word c = 12345;
	EXPECT_EQ(klumo_lock_init(&c, MSG_LOCK_MAIN), -1);
	EXPECT_EQ(klumo_lock_destroy(&c), 0) << "whatever a failed init left";
	EXPECT_EQ(sim::mutexes_live(), 0u);
}

TEST_F(Transport, ContextsLockApartAndTheirBroadcastsFailWithNobodyListening) {
	msg_ctx *one = msg_ctx_create(7);
	ASSERT_NE(one, nullptr);
	// Its announce and query reached nobody.
	EXPECT_EQ(printed_count("error:sock_send_netlink return < 0 | error\n"), 2u);
	msg_ctx *two = msg_ctx_create(8);
	ASSERT_NE(two, nullptr);
	const msg_lock_word locks[] = {one->main_lock, one->log_lock, two->main_lock,
				       two->log_lock};
	for (std::size_t i = 0; i < 4; ++i)
		for (std::size_t j = i + 1; j < 4; ++j)
			EXPECT_NE(locks[i], locks[j]) << i << " " << j;
	klumo_lock(one->main_lock);
	for (msg_lock_word w : {one->log_lock, two->main_lock})
		EXPECT_EQ(sim::mutex_owner(reinterpret_cast<kapi_mutex *>(w)), nullptr);
	klumo_unlock(one->main_lock);
	msg_ctx_destroy(one);
	msg_ctx_destroy(two);
	EXPECT_EQ(sim::mutexes_live(), 0u);
}

TEST_F(Transport, ReleasedPortsAreReportedInOrderWithDeliveries) {
	ASSERT_EQ(klumo_nl_open(), 1);
	{ Endpoint gone(60); }
	sim::flush_workqueues();
	ASSERT_EQ(released(), std::vector<uint32_t>{60});
	EXPECT_TRUE(g_released_under_lumo[0]);
	EXPECT_NE(g_released_thread[0], kapi_current());

	// The release of a port is dealt with before anything its next owner
	// sends is delivered, even when the work item could not be queued.
	for (bool queueable : {true, false}) {
		const uint32_t port = queueable ? 61 : 62;
		std::vector<uint32_t> seen_at_delivery;
		g_before_receive = [&] {
			seen_at_delivery = released();
			return true;
		};
		if (!queueable)
			sim::fail(sim::Fault::WorkqueueQueue, 0);
		{ Endpoint gone(port); }
		Endpoint successor(port);
		ASSERT_EQ(successor.announce({100}), 0);
		EXPECT_EQ(seen_at_delivery.back(), port) << "queueable " << queueable;
	}
	sim::flush_workqueues();
	const std::vector<uint32_t> expected = {60, 61, 61, 62, 62};  // successors left too
	EXPECT_EQ(released(), expected);

	// A release the notifier had no memory for is reported as lost, once,
	// in order with deliveries like the others.
	sim::printk_clear();
	sim::fail(sim::Fault::Alloc, 0);
	{ Endpoint gone(63); }
	EXPECT_TRUE(printed("netlink release: out of memory | error\n"));
	sim::flush_workqueues();
	EXPECT_EQ(g_lost, 1u);
	EXPECT_EQ(released(), expected);

	klumo_nl_close(0);
	{ Endpoint gone(64); }
	sim::flush_workqueues();
	EXPECT_EQ(released(), expected);
}

}  // namespace
