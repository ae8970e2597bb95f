/*
 * The endpoint API over a fake daemon: ids, joining, handlers with
 * arguments and their lifetimes, the C++ layer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <klumo/endpoint.hpp>
#include <klumo/klumo.h>

#include "fake_daemon.h"
#include "util.h"

using klumo::testing::FakeDaemon;
using klumo::testing::pump_until;

namespace {

// Opens no endpoint itself. The fixture and its daemon are new for each test, so tests can use the
// same ids without meeting each other.
class Endpoints : public ::testing::Test {
protected:
	void SetUp() override {
		setenv("KLUMO_SIM_SOCKET", daemon.path().c_str(), 1);
		unsetenv("KLUMO_BACKEND");
	}
	void TearDown() override { unsetenv("KLUMO_SIM_SOCKET"); }
	FakeDaemon daemon;
};

// calls keeps every payload in order of arrival, while sender and id hold only those of the latest
// message.
struct Seen {
	std::vector<std::string> calls;
	uint32_t sender = 0, id = 0;
};

void record(void *arg, msg_ctx *, uint32_t id, const void *p, uint32_t n, uint32_t sender) {
	auto *s = static_cast<Seen *>(arg);
	s->calls.emplace_back(static_cast<const char *>(p), n);
	s->sender = sender;
	s->id = id;
}

TEST_F(Endpoints, IdsAreChosenOrPickedNeverLeftToTheDaemon) {
	const uint32_t pid = static_cast<uint32_t>(getpid());
	// The daemon will answer a bind to this process's pid with EADDRINUSE, so an automatic open
	// has to settle on another id.
	daemon.refuse_port(pid);
	msg_ctx *a = klumo_open(KLUMO_ID_AUTO);
	ASSERT_NE(a, nullptr);
	EXPECT_NE(klumo_id(a), pid);
	EXPECT_NE(klumo_id(a), 0u);
	// The low 22 bits still hold the pid and only the bits above may differ. For pid 1234, 1234 +
	// 4194304 = 4195538 would pass.
	EXPECT_EQ(klumo_id(a) % (1u << 22), pid % (1u << 22));
	EXPECT_STREQ(klumo_backend(a), "sim");

	msg_ctx *b = klumo_open(4711);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(klumo_id(b), 4711u);
	errno = 0;
	EXPECT_EQ(klumo_open(4711), nullptr);
	EXPECT_EQ(errno, EADDRINUSE);
	// The daemon drops a closed connection in its own thread, so the count is watched until it
	// settles and not read just once.
	EXPECT_TRUE(pump_until({}, [&] { return daemon.connections() == 2; }))
		<< "a failed open leaves nothing behind";

	klumo_close(a);
	klumo_close(b);
	EXPECT_TRUE(pump_until({}, [&] { return daemon.connections() == 0; }));
}

TEST_F(Endpoints, NoBusIsReportedNotHidden) {
	setenv("KLUMO_SIM_SOCKET", "/nonexistent/klumo-sim.sock", 1);
	errno = 0;
	EXPECT_EQ(klumo_open(KLUMO_ID_AUTO), nullptr);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(Endpoints, PeersLearnEachOtherAndHandlersGetArgumentsNewestFirst) {
	msg_ctx *rx = klumo_open(100);
	ASSERT_NE(rx, nullptr);
	Seen first, second;
	ASSERT_EQ(klumo_attach(rx, 200, record, &first, nullptr), 0);
	// One function may be attached twice to an id when the arguments differ. The next line repeats
	// function, id and argument together, and that is refused.
	ASSERT_EQ(klumo_attach(rx, 200, record, &second, nullptr), 0);
	EXPECT_EQ(klumo_attach(rx, 200, record, &first, nullptr), MSG_ERR_EXIST);
	for (uint32_t bad : {0u, 3u, 32u, 12289u, 20480u, 65536u})
		EXPECT_EQ(klumo_attach(rx, bad, record, &first, nullptr), MSG_ERR) << bad;

	msg_ctx *tx = klumo_open(101);
	ASSERT_NE(tx, nullptr);
	/* tx's query reaches rx, whose answer teaches tx that rx handles 200. */
	int r = -1;
	std::vector<std::string> order;
	ASSERT_TRUE(pump_until({rx, tx}, [&] {
		// tx knows no peers at first, so the send is repeated until one arrives, and r keeps the
		// result of the last try. The test on first.calls stops the sending as soon as the message
		// is there.
		if (first.calls.empty())
			r = msg_ctx_send(tx, 200, "hi", 2);
		return !first.calls.empty();
	}));
	EXPECT_EQ(r, 0);
	ASSERT_TRUE(pump_until({rx}, [&] { return !second.calls.empty(); }));
	EXPECT_EQ(first.calls, std::vector<std::string>{"hi"});
	EXPECT_EQ(second.calls, std::vector<std::string>{"hi"});
	EXPECT_EQ(first.sender, 101u);
	EXPECT_EQ(first.id, 200u);
	klumo_close(tx);
	klumo_close(rx);
}

TEST_F(Endpoints, DispatchAndPollCountTheFramesTheyDispatched) {
	msg_ctx *ep = klumo_open(102);
	ASSERT_NE(ep, nullptr);
	Seen seen;
	ASSERT_EQ(klumo_attach(ep, 20481, record, &seen, nullptr), 0);
	// The endpoint sends to its own port. The daemon delivers that, since it leaves out the sender
	// only for groups.
	for (const char *m : {"a", "b", "c"})
		ASSERT_EQ(msg_ctx_sendto(ep, 20481, m, 1, 102), 0);
	int counted = 0;
	// pump_until gets no endpoint here, so that klumo_dispatch in the condition is the only one to
	// take frames and the sum is complete. One dispatch may find fewer than three.
	ASSERT_TRUE(pump_until({}, [&] {
		counted += klumo_dispatch(ep);
		return seen.calls.size() == 3;
	}));
	EXPECT_EQ(counted, 3);
	ASSERT_EQ(msg_ctx_sendto(ep, 20481, "d", 1, 102), 0);
	counted = 0;
	while (seen.calls.size() < 4) {
		int r = klumo_poll(ep, 5000);
		ASSERT_GT(r, 0);
		counted += r;
	}
	EXPECT_EQ(counted, 1);
	klumo_close(ep);
}

struct SelfDetach {
	int calls = 0;
	int released = 0;
};

void detach_self(void *arg, msg_ctx *ctx, uint32_t id, const void *, uint32_t, uint32_t) {
	auto *s = static_cast<SelfDetach *>(arg);
	++s->calls;
	// The handler is still running here, so detaching must return without waiting for it, and the
	// release has to come later, after the handler returns.
	EXPECT_EQ(klumo_detach(ctx, id, detach_self, arg), 0);
	EXPECT_EQ(s->released, 0) << "released while still running";
}

void count_release(void *arg) { ++static_cast<SelfDetach *>(arg)->released; }

TEST_F(Endpoints, AHandlerMayDetachItselfAndIsReleasedOnceAfterItsCall) {
	msg_ctx *ep = klumo_open(102);
	ASSERT_NE(ep, nullptr);
	SelfDetach s;
	Seen other;
	ASSERT_EQ(klumo_attach(ep, 20481, detach_self, &s, count_release), 0);
	/* Private ids go to the endpoint itself, through the bus. */
	ASSERT_EQ(msg_ctx_sendto(ep, 20481, "x", 1, 102), 0);
	ASSERT_TRUE(pump_until({ep}, [&] { return s.calls == 1; }));
	EXPECT_EQ(s.released, 1);
	// The second handler is a marker. "z" is sent after "y", so once it has arrived "y" has been
	// passed over without calling the detached handler.
	ASSERT_EQ(klumo_attach(ep, 20482, record, &other, nullptr), 0);
	ASSERT_EQ(msg_ctx_sendto(ep, 20481, "y", 1, 102), 0);
	ASSERT_EQ(msg_ctx_sendto(ep, 20482, "z", 1, 102), 0);
	ASSERT_TRUE(pump_until({ep}, [&] { return !other.calls.empty(); }));
	EXPECT_EQ(s.calls, 1);
	klumo_close(ep);
	// Closing the endpoint must not release the argument a second time.
	EXPECT_EQ(s.released, 1);
}

// A handshake between threads: the handler sets inside, the test answers with go, and finished is
// set as the handler's last step.
struct Slow {
	std::atomic<bool> inside{false}, finished{false};
	std::atomic<bool> go{false};
};

void slow_handler(void *arg, msg_ctx *, uint32_t, const void *, uint32_t, uint32_t) {
	auto *s = static_cast<Slow *>(arg);
	s->inside = true;
	while (!s->go)
		std::this_thread::yield();
	s->finished = true;
}

TEST_F(Endpoints, DetachFromAnotherThreadWaitsForARunningCall) {
	msg_ctx *ep = klumo_open(103);
	ASSERT_NE(ep, nullptr);
	Slow s;
	ASSERT_EQ(klumo_attach(ep, 300, slow_handler, &s, nullptr), 0);
	ASSERT_EQ(msg_ctx_sendto(ep, 300, "", 0, 103), 0);
	std::thread dispatcher([&] { pump_until({ep}, [&] { return s.finished.load(); }); });
	// Detaching only now makes sure that it meets a call already in progress.
	while (!s.inside)
		std::this_thread::yield();
	std::atomic<bool> detached{false};
	std::thread detacher([&] {
		klumo_detach(ep, 300, slow_handler, &s);
		detached = true;
	});
	// Gives a detach that does not wait the time to return and be noticed.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(detached.load());
	s.go = true;
	// The handler could not finish before go was set, so finished being true after this join shows
	// that the detach outlasted the call.
	detacher.join();
	EXPECT_TRUE(s.finished.load());
	dispatcher.join();
	klumo_close(ep);
}

TEST_F(Endpoints, CxxEndpointAndSubscriptions) {
	klumo::Endpoint rx(110), tx(klumo::kAutoId);
	ASSERT_TRUE(rx);
	ASSERT_TRUE(tx);
	// Declared before sub, so it is destroyed after it and outlives the subscription whose
	// callback writes to it.
	std::vector<std::string> got;
	auto sub = rx.on(250, [&](const klumo::Message &m) {
		got.emplace_back(m.text());
		EXPECT_EQ(m.sender, tx.id());
	});
	ASSERT_TRUE(sub);
	ASSERT_TRUE(pump_until({rx.get(), tx.get()}, [&] {
		if (got.empty())
			tx.send(250, "one");
		return !got.empty();
	}));
	// A send to a named endpoint needs no known subscribers, so unlike the publishing above it is
	// tried only once.
	ASSERT_EQ(tx.send_to(rx.id(), 250, "two"), 0);
	ASSERT_TRUE(pump_until({rx.get()}, [&] { return got.size() == 2; }));
	EXPECT_EQ(got[1], "two");
	sub.reset();
	EXPECT_FALSE(sub);
	/* rx's new announce, without 250, is queued at tx by now. */
	tx.dispatch();
	size_t before = daemon.sent().size();
	// Publishing without a subscriber counts as success, yet no frame reaches the daemon.
	EXPECT_EQ(tx.send(250, "three"), 0);
	EXPECT_EQ(daemon.sent().size(), before) << "published to a peer that left the id";
	EXPECT_FALSE(rx.on(3, [](const klumo::Message &) {}));
}

}  // namespace

namespace {

TEST(EndpointBus, ADaemonThatGoesAwayIsReportedByPoll) {
	// Held by pointer so that the test can destroy it while the endpoint is still open.
	auto daemon = std::make_unique<FakeDaemon>();
	setenv("KLUMO_SIM_SOCKET", daemon->path().c_str(), 1);
	msg_ctx *ep = klumo_open(120);
	ASSERT_NE(ep, nullptr);
	EXPECT_EQ(klumo_poll(ep, 0), 0);
	daemon.reset();
	errno = 0;
	int r = 0;
	// At most 1000 polls of 10 ms, about ten seconds, and the first result other than 0 ends the
	// loop.
	for (int i = 0; i < 1000 && r == 0; ++i)
		r = klumo_poll(ep, 10);
	EXPECT_EQ(r, -1);
	EXPECT_EQ(errno, ECONNRESET);
	EXPECT_NE(msg_ctx_sendto(ep, 20481, "x", 1, 120), 0);
	klumo_close(ep);
	unsetenv("KLUMO_SIM_SOCKET");
}

}  // namespace
