/*
 * The endpoint API where the allocator decides: a program of its own that
 * stands in for the platform's allocator (userspace/platform.cpp), so that
 * a test can fail one allocation or hand a freed block out again at once.
 * Over the fake daemon.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <klumo/klumo.h>

#include "core/context.h"
#include "core/platform.h"
#include "fake_daemon.h"
#include "util.h"

namespace {

/* An allocation of this size fails, once. */
std::atomic<size_t> g_fail_size{0};
/* This block, once freed, is kept and handed to the next allocation of
 * a context's size: address reuse, made certain. */
std::atomic<void *> g_reuse{nullptr};
std::atomic<void *> g_kept{nullptr};
/* Runs as the kept block is freed, before its owner's free returns. */
void (*g_on_kept)() = nullptr;
thread_local char g_thread_tag;

}  // namespace

extern "C" void *msg_mem_alloc(size_t size) {
	size_t want = size;
	if (g_fail_size.compare_exchange_strong(want, 0))
		return nullptr;
	if (size == sizeof(msg_ctx))
		if (void *p = g_kept.exchange(nullptr))
			return p;
	return malloc(size);
}
extern "C" void msg_mem_free(void *ptr) {
	void *want = ptr;
	if (ptr != nullptr && g_reuse.compare_exchange_strong(want, nullptr)) {
		g_kept = ptr;
		if (g_on_kept != nullptr)
			g_on_kept();
		return;
	}
	free(ptr);
}
extern "C" const void *msg_thread_self(void) { return &g_thread_tag; }
extern "C" void msg_thread_pause(void) {
	const timespec ts{0, 1000 * 1000};
	nanosleep(&ts, nullptr);
}

namespace {

using klumo::testing::FakeDaemon;
using klumo::testing::pump_until;

class Alloc : public ::testing::Test {
protected:
	void SetUp() override {
		setenv("KLUMO_SIM_SOCKET", daemon.path().c_str(), 1);
		unsetenv("KLUMO_BACKEND");
	}
	void TearDown() override {
		g_fail_size = 0;
		g_reuse = nullptr;
		g_on_kept = nullptr;
		free(g_kept.exchange(nullptr));
		unsetenv("KLUMO_SIM_SOCKET");
	}
	FakeDaemon daemon;
};

void count_call(void *arg, msg_ctx *, uint32_t, const void *, uint32_t, uint32_t) {
	++*static_cast<int *>(arg);
}

TEST_F(Alloc, AnEndpointOpenedAtAClosedOnesAddressKeepsItsHandlers) {
	msg_ctx *a = klumo_open(150);
	ASSERT_NE(a, nullptr);
	int calls = 0;
	ASSERT_EQ(klumo_attach(a, 20481, count_call, &calls, nullptr), 0);
	/* Another thread opens an endpoint the moment the context is freed,
	 * and gets its address. */
	static msg_ctx *b;
	g_reuse = a;
	g_on_kept = [] { b = klumo_open(151); };
	klumo_close(a);
	g_on_kept = nullptr;
	ASSERT_EQ(b, a) << "the stand-in allocator hands the block out again";
	EXPECT_EQ(klumo_attach(b, 20481, count_call, &calls, nullptr), 0);
	ASSERT_EQ(msg_ctx_sendto(b, 20481, "x", 1, 151), 0);
	EXPECT_TRUE(pump_until(
		{b}, [&] { return calls == 1; }, std::chrono::seconds(5)));
	klumo_close(b);
}

TEST_F(Alloc, AFrameThatMissesHandlersForWantOfMemorySaysSo) {
	msg_ctx *ep = klumo_open(152);
	ASSERT_NE(ep, nullptr);
	constexpr int kHandlers = 17; /* one more than the dispatch lists without allocating */
	int calls[kHandlers] = {};
	for (int &c : calls)
		ASSERT_EQ(klumo_attach(ep, 20481, count_call, &c, nullptr), 0);
	ASSERT_TRUE(pump_until({}, [&] { return klumo_dispatch(ep) == 0; }));

	g_fail_size = kHandlers * sizeof(void *);
	ASSERT_EQ(msg_ctx_sendto(ep, 20481, "x", 1, 152), 0);
	int r = 0;
	ASSERT_TRUE(pump_until({}, [&] { return (r = klumo_dispatch(ep)) != 0; }));
	EXPECT_EQ(r, MSG_ERR_NOMEM);
	int called = 0;
	for (int c : calls)
		called += c;
	EXPECT_EQ(called, 16);

	ASSERT_EQ(msg_ctx_sendto(ep, 20481, "y", 1, 152), 0);
	ASSERT_TRUE(pump_until({}, [&] { return (r = klumo_dispatch(ep)) != 0; }));
	EXPECT_EQ(r, 1) << "every handler ran";

	g_fail_size = kHandlers * sizeof(void *);
	ASSERT_EQ(msg_ctx_sendto(ep, 20481, "z", 1, 152), 0);
	errno = 0;
	EXPECT_EQ(klumo_poll(ep, 5000), -1);
	EXPECT_EQ(errno, ENOMEM);
	klumo_close(ep);
}

}  // namespace
