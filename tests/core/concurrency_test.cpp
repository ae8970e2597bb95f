#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <time.h>

#include "core_fixture.h"

namespace {

using namespace std::chrono_literals;
using Concurrency = CoreTest;

// A handler that stays inside until the test lets it go.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_inside = false, g_release = false;
int blocking(msg_ctx *, const void *, uint32_t, uint32_t) {
	std::unique_lock<std::mutex> l(g_mu);
	g_inside = true;
	g_cv.notify_all();
	g_cv.wait(l, [] { return g_release; });
	return 0;
}

std::chrono::nanoseconds thread_cpu_time() {
	timespec ts{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The detaching thread sleeps while it waits: over a wait of 400 ms it uses
// a small share of one CPU, not all of it.
TEST_F(Concurrency, DetachWaitsForTheDispatcherToLeave) {
	msg_ctx *c = make(1);
	g_inside = g_release = false;
	msg_ctx_attach_handler(c, 40, blocking);
	fake::queue(fake::make_frame(7, 40, "x", 1, 1), 7);
	std::thread rx([&] { msg_ctx_recv_handler(c, c->fd); });
	{
		std::unique_lock<std::mutex> l(g_mu);
		ASSERT_TRUE(g_cv.wait_for(l, 30s, [] { return g_inside; }));
	}
	std::chrono::nanoseconds detach_cpu{};
	auto detached = std::async(std::launch::async, [&] {
		const auto before = thread_cpu_time();
		int r = msg_ctx_detach_handler(c, 40, blocking);
		detach_cpu = thread_cpu_time() - before;
		return r;
	});
	// Still inside: detach must not have returned.
	EXPECT_EQ(detached.wait_for(400ms), std::future_status::timeout);
	{
		std::lock_guard<std::mutex> l(g_mu);
		g_release = true;
	}
	g_cv.notify_all();
	EXPECT_EQ(detached.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(detached.get(), 0);
	EXPECT_LT(detach_cpu / 1ms, 100) << "ms of CPU while waiting";
	rx.join();
	EXPECT_EQ(msg_handler_find(c->handlers, 40, blocking), nullptr);
	EXPECT_EQ(c->handlers->count, 3u);
}

std::atomic<int> g_later_calls{0};
int later(msg_ctx *, const void *, uint32_t, uint32_t) {
	g_later_calls++;
	return 0;
}

// Another entry of the id, not running, detached while the dispatcher is
// inside the entry before it: the detach does not wait for that call, and
// the dispatcher, which walks on to the detached entry once the call ends,
// neither calls it nor finds it freed (AddressSanitizer, in the asan build).
TEST_F(Concurrency, EntryDetachedWhileTheWalkIsBeforeIt) {
	msg_ctx *c = make(1);
	g_inside = g_release = false;
	g_later_calls = 0;
	msg_ctx_attach_handler(c, 40, later);
	msg_ctx_attach_handler(c, 167, handler_a);  // same bucket, between them
	msg_ctx_attach_handler(c, 40, blocking);    // called first
	fake::queue(fake::make_frame(7, 40, "x", 1, 1), 7);
	std::thread rx([&] { msg_dispatch_one(c); });
	{
		std::unique_lock<std::mutex> l(g_mu);
		ASSERT_TRUE(g_cv.wait_for(l, 30s, [] { return g_inside; }));
	}
	auto detached = std::async(std::launch::async,
				   [&] { return msg_ctx_detach_handler(c, 40, later); });
	EXPECT_EQ(detached.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(detached.get(), 0);
	EXPECT_EQ(msg_handler_find(c->handlers, 40, later), nullptr);
	{
		std::lock_guard<std::mutex> l(g_mu);
		g_release = true;
	}
	g_cv.notify_all();
	rx.join();
	EXPECT_EQ(g_later_calls, 0);
	EXPECT_EQ(c->handlers->count, 5u);
	// The last walk to leave freed it.
	EXPECT_EQ(c->handlers->retired, nullptr);
}

std::atomic<int> g_self_calls{0};
int detach_self(msg_ctx *c, const void *, uint32_t, uint32_t) {
	g_self_calls++;
	msg_ctx_detach_handler(c, 40, detach_self);
	// Re-attaching from inside makes a new entry; the old one still goes.
	return 0;
}

TEST_F(Concurrency, HandlerDetachingItselfNeitherHangsNorFreesTooSoon) {
	msg_ctx *c = make(1);
	g_self_calls = 0;
	msg_ctx_attach_handler(c, 40, handler_a);
	msg_ctx_attach_handler(c, 40, detach_self);  // called first, then handler_a
	for (int i = 0; i < 3; ++i)
		fake::queue(fake::make_frame(7, 40, "x", 1, 1), 7);
	auto done = std::async(std::launch::async, [&] { return msg_ctx_recv_handler(c, c->fd); });
	ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(done.get(), MSG_ERR_RECV);
	EXPECT_EQ(g_self_calls, 1);
	EXPECT_EQ(msg_handler_find(c->handlers, 40, detach_self), nullptr);
	EXPECT_NE(msg_handler_find(c->handlers, 40, handler_a), nullptr);
	EXPECT_EQ(c->handlers->count, 4u);
	// The entry is gone from announces too.
	clear_log();
	msg_announce_handlers(c);
	EXPECT_EQ(fake::payload_ids(fake::sends().at(0)), (std::vector<uint32_t>{1, 2, 3, 40}));
}

// Self-detach and re-attach of the same pair inside the call.
int flip(msg_ctx *c, const void *, uint32_t, uint32_t) {
	g_self_calls++;
	msg_ctx_detach_handler(c, 41, flip);
	EXPECT_EQ(msg_ctx_attach_handler(c, 41, flip), 0);
	return 0;
}

TEST_F(Concurrency, SelfDetachThenReattach) {
	msg_ctx *c = make(1);
	g_self_calls = 0;
	msg_ctx_attach_handler(c, 41, flip);
	fake::queue(fake::make_frame(7, 41, "x", 1, 1), 7);
	fake::queue(fake::make_frame(7, 41, "x", 1, 1), 7);
	EXPECT_EQ(msg_ctx_recv_handler(c, c->fd), MSG_ERR_RECV);
	EXPECT_EQ(g_self_calls, 2);
	EXPECT_EQ(c->handlers->count, 4u);
}

std::atomic<long> g_hits{0};
int counting(msg_ctx *, const void *, uint32_t, uint32_t) {
	g_hits++;
	return 0;
}

// Several threads attach, detach and send on one context while another
// drains it; the fake loops frames sent to the endpoint itself back to its
// input. Run under ThreadSanitizer in the tsan build.
TEST_F(Concurrency, AttachDetachSendWhileDraining) {
	msg_ctx *c = make(1);
	g_hits = 0;
	fake::state().record_locks = false;
	fake::state().on_send = [](const fake::Call &call) {
		if (call.dst == 1 && call.mask == 0)
			fake::queue(call.frame, 1);
	};
	msg_ctx_attach_handler(c, 50, counting);
	announce_from(c, 7, {50, 51});
	std::atomic<bool> stop{false};
	std::thread drain([&] {
		while (!stop)
			msg_ctx_recv_handler(c, c->fd);
		while (msg_ctx_recv_handler(c, c->fd) != MSG_ERR_RECV) {
		}
	});
	std::vector<std::thread> workers;
	for (int t = 0; t < 4; ++t) {
		workers.emplace_back([c, t] {
			for (int i = 0; i < 300; ++i) {
				uint32_t id = 60 + (i % 5) + t * 10;
				msg_ctx_attach_handler(c, id, counting);
				msg_ctx_send(c, 50, &i, sizeof i);
				msg_ctx_sendto(c, 51, &i, sizeof i, 7);
				msg_ctx_detach_handler(c, id, counting);
				msg_send_if_subscribed(c, c->log_fd, 51, &i, sizeof i, 7);
			}
		});
	}
	for (auto &w : workers)
		w.join();
	stop = true;
	drain.join();
	fake::state().on_send = nullptr;
	EXPECT_EQ(g_hits, 4 * 300);
	EXPECT_EQ(c->handlers->count, 4u);
}

}  // namespace
