/*
 * The context locks under contention: every holder alone, and no waiter
 * left asleep (a lost wake-up hangs the test) whether the lock was taken on
 * its fast path or after sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/transport.h"

namespace {

TEST(ContextLock, ContendedHoldersAreAloneAndEveryWaiterGetsIn) {
	msg_lock_word w = 0;
	ASSERT_EQ(msg_transport.lock_init(&w, MSG_LOCK_MAIN), 0);
	constexpr int kThreads = 6, kRounds = 3000;
	long counter = 0;
	int inside = 0, overlaps = 0;
	std::vector<std::thread> ts;
	for (int t = 0; t < kThreads; ++t)
		ts.emplace_back([&, t] {
			for (int i = 0; i < kRounds; ++i) {
				msg_transport.lock(w);
				if (++inside != 1)
					++overlaps;
				++counter;
				/* Now and then hold on long enough for others to sleep. */
				if ((i + t) % 500 == 0)
					std::this_thread::sleep_for(std::chrono::microseconds(200));
				--inside;
				msg_transport.unlock(w);
			}
		});
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(overlaps, 0);
	EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
	EXPECT_EQ(msg_transport.lock_destroy(&w), 0);
}

/* Threads that re-take the lock at once after each unlock, as a dispatch
 * loop does, keep a sleeping waiter out under a plain mutex: an unlock
 * wakes the waiter, and the holder is back in before the waiter runs (200
 * entries took seconds so). A detach is such a waiter. */
TEST(ContextLock, ThreadsThatRetakeTheLockInALoopLetAWaiterIn) {
	msg_lock_word w = 0;
	ASSERT_EQ(msg_transport.lock_init(&w, MSG_LOCK_MAIN), 0);
	using Clock = std::chrono::steady_clock;
	const auto deadline = Clock::now() + std::chrono::seconds(3);
	std::atomic<bool> waiter_done{false}, gave_up{false};
	std::vector<std::thread> hogs;
	for (int h = 0; h < 2; ++h)
		hogs.emplace_back([&] {
			while (!waiter_done && !gave_up) {
				msg_transport.lock(w);
				const auto held = Clock::now() + std::chrono::microseconds(500);
				while (Clock::now() < held) {
				}
				msg_transport.unlock(w);
				if (Clock::now() > deadline)
					gave_up = true;
			}
		});
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	for (int i = 0; i < 200 && !gave_up; ++i) {
		msg_transport.lock(w);
		msg_transport.unlock(w);
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	waiter_done = true;
	for (auto &t : hogs)
		t.join();
	EXPECT_FALSE(gave_up.load());
	EXPECT_EQ(msg_transport.lock_destroy(&w), 0);
}

}  // namespace
