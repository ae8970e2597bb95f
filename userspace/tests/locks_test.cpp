/*
 * The context locks under contention: every holder alone, and no waiter
 * left asleep (a lost wake-up hangs the test) whether the lock was taken on
 * its fast path or after sleeping.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/transport.h"

namespace {

TEST(ContextLock, ContendedHoldersAreAloneAndEveryWaiterGetsIn)
{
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

} // namespace
