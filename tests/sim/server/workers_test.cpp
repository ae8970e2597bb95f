// klumo-sim's workers in-process: connections served by one pool, one of
// whose kernel handlers the test holds asleep.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>

#include "binding.h"
#include "client.h"
#include "support.h"

namespace test {
namespace {

constexpr uint32_t kStall = 7600;  // the kernel's handler of it waits for the test
constexpr auto kWait = std::chrono::seconds(5);

std::mutex g_mu;
std::condition_variable g_cv;
int g_in_handler = 0;
bool g_let_go = false;

int stall(msg_ctx *, const void *, uint32_t, uint32_t) {
	std::unique_lock g(g_mu);
	++g_in_handler;
	g_cv.notify_all();
	g_cv.wait(g, [] { return g_let_go; });
	return 0;
}

void let_go() {
	{
		std::lock_guard g(g_mu);
		g_let_go = true;
	}
	g_cv.notify_all();
}

std::size_t threads_of_this_process() {
	std::size_t n = 0;
	DIR *d = opendir("/proc/self/task");
	while (dirent *e = d ? readdir(d) : nullptr)
		n += e->d_name[0] != '.';
	if (d)
		closedir(d);
	return n;
}

Bytes to_kernel(uint32_t from, uint32_t id) { return nl_message(frame(from, 0, id), from); }

struct SleepingHandler : ::testing::Test {
	void SetUp() override {
		g_in_handler = 0;
		g_let_go = false;
		ASSERT_EQ(klumo_init(), 0);
		ASSERT_EQ(msg_attach_handler(kStall, stall), 0);
	}
	void TearDown() override {
		let_go();  // however the test ended
		clients.clear();
		klumo_exit();
	}
	Client &client(uint32_t port) {
		clients.push_back(std::make_unique<Client>(h));
		EXPECT_EQ(clients.back()->bind(port)->msg.status, 0);
		return *clients.back();
	}
	bool handler_asleep(int n) {
		std::unique_lock g(g_mu);
		return g_cv.wait_for(g, kWait, [&] { return g_in_handler >= n; });
	}

	TestHub h;
	std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(SleepingHandler, HoldsItsSenderAloneAndInOrder) {
	Client &sleeper = client(0x4400);
	Client &other = client(0x4401);
	Client &rx = client(0x4402);
	sleeper.send(0, 0, to_kernel(0x4400, kStall));
	ASSERT_TRUE(handler_asleep(1));
	// The sender's next packet waits behind the input that sleeps: its send
	// has not completed.
	sleeper.send(0x4402, 0, nl_message(40, 0x11));
	// Everyone else is served meanwhile.
	for (int i = 0; i < 20; ++i) {
		other.send(0x4402, 0, nl_message(40, 0x22));
		auto sent = other.answer(2000);
		ASSERT_TRUE(sent) << "another connection stalled behind a sleeping handler";
		EXPECT_EQ(sent->msg.status, 0);
	}
	const auto early = rx.delivered(1000);
	EXPECT_EQ(early.size(), 20u);
	for (const Packet &p : early)
		EXPECT_EQ(p.msg.port, 0x4401u);
	EXPECT_FALSE(sleeper.answer(100)) << "its send completed before its input ran";

	// A module that detaches waits for the handler that runs.
	auto detach =
		std::async(std::launch::async, [] { return msg_detach_handler(kStall, stall); });
	EXPECT_EQ(detach.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
	let_go();
	EXPECT_EQ(detach.wait_for(kWait), std::future_status::ready);
	EXPECT_EQ(detach.get(), 0);
	auto first = sleeper.answer();
	ASSERT_TRUE(first);
	EXPECT_EQ(first->msg.status, 0);
	EXPECT_EQ(first->msg.port, 0u);
	auto second = sleeper.answer();
	ASSERT_TRUE(second);
	EXPECT_EQ(second->msg.port, 0x4402u);
	const auto late = rx.delivered(1000);
	ASSERT_EQ(late.size(), 1u);
	EXPECT_EQ(late[0].msg.port, 0x4400u);
}

TEST_F(SleepingHandler, SendersAsleepInTheKernelEachHoldOnlyTheirOwn) {
	// One in the handler, the rest asleep on the module's lock behind it,
	// as senders in a kernel would be: more than the pool keeps.
	constexpr int kSleepers = 12;
	for (int i = 0; i < kSleepers; ++i)
		client(0x4500 + i).send(0, 0, to_kernel(0x4500 + i, kStall));
	ASSERT_TRUE(handler_asleep(1));
	for (int i = 0; i < 500 && h.workers.threads() <= kSleepers; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_GT(h.workers.threads(), static_cast<std::size_t>(kSleepers));
	Client &tx = client(0x4600);
	client(0x4601);
	tx.send(0x4601, 0, nl_message(40));
	auto sent = tx.answer(2000);
	ASSERT_TRUE(sent) << "a connection stalled behind senders asleep in the kernel";
	EXPECT_EQ(sent->msg.status, 0);
	let_go();
	for (int i = 0; i < kSleepers; ++i) {
		auto done = clients[i]->answer();
		ASSERT_TRUE(done);
		EXPECT_EQ(done->msg.status, 0);
	}
}

TEST(SimWorkers, IdleConnectionsCostNoThreadEach) {
	TestHub h;
	const std::size_t before = threads_of_this_process();
	std::vector<std::unique_ptr<Client>> idle;
	for (uint32_t i = 0; i < 100; ++i) {
		idle.push_back(std::make_unique<Client>(h));
		ASSERT_EQ(idle.back()->bind(0x4700 + i)->msg.status, 0);
	}
	EXPECT_LE(threads_of_this_process(), before + 2);
	EXPECT_LE(h.workers.threads(), 4u);
	// Each ends, served like the others.
	idle.clear();
	h.workers.drain();
}

}  // namespace
}  // namespace test
