/*
 * Calls over a fake daemon: which message is the reply, what fails and how,
 * a waiting call cancelled from another thread, and calls driven by an
 * event loop's dispatch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <klumo/klumo.h>

#include "fake_daemon.h"
#include "util.h"

using klumo::testing::FakeDaemon;
using klumo::testing::pump_until;

namespace {

constexpr uint32_t kRequest = 400, kReply = 401;

// Three endpoints share one daemon. The test's threads drive caller (200), the serving thread
// polls callee (201), and impostor (202) only sends, from inside answer().
class Calls : public ::testing::Test {
protected:
	void SetUp() override {
		// klumo_open picks its bus from these variables, so they must be settled before the first
		// endpoint is opened.
		setenv("KLUMO_SIM_SOCKET", daemon.path().c_str(), 1);
		unsetenv("KLUMO_BACKEND");
		caller = klumo_open(200);
		callee = klumo_open(201);
		impostor = klumo_open(202);
		ASSERT_NE(caller, nullptr);
		ASSERT_NE(callee, nullptr);
		ASSERT_NE(impostor, nullptr);
		// The handler is attached before the serving thread starts, so no request can be polled
		// without it. The fixture itself travels as the handler's argument.
		ASSERT_EQ(klumo_attach(callee, kRequest, answer, this, nullptr), 0);
		// The 5 ms limit on each poll lets the thread notice stop soon, even when no message
		// arrives.
		serving = std::thread([this] {
			while (!stop)
				klumo_poll(callee, 5);
		});
	}
	void TearDown() override {
		// The serving thread uses callee, and impostor through answer(), so it must be joined
		// before either is closed.
		stop = true;
		serving.join();
		klumo_close(caller);
		klumo_close(callee);
		klumo_close(impostor);
		unsetenv("KLUMO_SIM_SOCKET");
	}

	/* The callee answers a request "N" with N bytes of 'r', after a
	 * message of the same id from someone else has reached the caller:
	 * an impostor's that the call must not take. */
	static void answer(void *arg, msg_ctx *ctx, uint32_t, const void *p, uint32_t n,
			   uint32_t sender) {
		auto *t = static_cast<Calls *>(arg);
		// This must come before std::stoul, which throws on text that holds no number.
		if (std::string(static_cast<const char *>(p), n) == "silent")
			return;
		// Sent ahead of the true reply and with the same id: a call that matched on the id alone
		// would return "not me".
		msg_ctx_sendto(t->impostor, kReply, "not me", 6, sender);
		std::vector<char> reply(std::stoul(std::string(static_cast<const char *>(p), n)),
					'r');
		msg_ctx_sendto(ctx, kReply, reply.data(), static_cast<uint32_t>(reply.size()),
			       sender);
	}

	// Built with the fixture, so its path is ready for SetUp, and destroyed after TearDown has
	// closed the endpoints.
	FakeDaemon daemon;
	msg_ctx *caller = nullptr, *callee = nullptr;
	msg_ctx *impostor = nullptr;
	std::atomic<bool> stop{false};
	std::thread serving;
};

TEST_F(Calls, TheReplyIsTheFirstOfItsIdFromTheCalledEndpoint) {
	for (uint32_t size : {0u, 1u, MSG_MAX_PAYLOAD}) {
		std::vector<char> reply(MSG_MAX_PAYLOAD + 1, 'x');
		// A start value other than 0 shows whether the call really stores the length of an empty
		// reply.
		uint32_t len = 7;
		const std::string req = std::to_string(size);
		ASSERT_EQ(klumo_call(caller, 201, kRequest, req.data(),
				     static_cast<uint32_t>(req.size()), kReply, reply.data(),
				     MSG_MAX_PAYLOAD, &len, 20000),
			  0)
			<< size << ": " << strerror(errno);
		EXPECT_EQ(len, size);
		EXPECT_EQ(std::string(reply.data(), len), std::string(size, 'r'));
	}
	/* A reply longer than the room: cut, and its length told. */
	char small[4];
	uint32_t len = 0;
	EXPECT_EQ(klumo_call(caller, 201, kRequest, "10", 2, kReply, small, sizeof small, &len,
			     20000),
		  MSG_ERR_TOOLONG);
	// The length is that of the whole reply, 10, although only the first 4 bytes fitted into
	// small.
	EXPECT_EQ(len, 10u);
	EXPECT_EQ(std::string(small, 4), "rrrr");
}

TEST_F(Calls, OnlyTheFirstCallWithAReplyIdAnnouncesIt) {
	// Counts the frames the daemon recorded from port 200 to a group. Requests go to a single port
	// with group 0, so they do not count.
	auto broadcasts = [&] {
		size_t n = 0;
		for (const auto &m : daemon.sent())
			n += m.from_port == 200 && m.group != 0;
		return n;
	};
	char buf[8];
	uint32_t len = 0;
	// Taken after the endpoints have joined, so group frames sent while joining are not mistaken
	// for the announcement.
	const size_t before = broadcasts();
	ASSERT_EQ(klumo_call(caller, 201, kRequest, "1", 1, kReply, buf, sizeof buf, &len, 20000),
		  0);
	const size_t first = broadcasts();
	EXPECT_GT(first, before) << "the reply id is announced";
	for (int i = 0; i < 3; ++i)
		ASSERT_EQ(klumo_call(caller, 201, kRequest, "1", 1, kReply, buf, sizeof buf, &len,
				     20000),
			  0);
	EXPECT_EQ(broadcasts(), first) << "later calls announce and withdraw nothing";
}

TEST_F(Calls, FailuresSayWhy) {
	char buf[16];
	uint32_t len = 0;
	std::vector<char> big(MSG_MAX_PAYLOAD + 1, 'b');
	// An err of 0 means that errno is not checked for that row. Port 999 is bound by nobody, so
	// the daemon answers the send with -ECONNREFUSED and the call fails without waiting for its
	// limit.
	struct Case {
		const char *what;
		msg_ctx *ctx;
		uint32_t dst, id, reply_id;
		const void *req;
		uint32_t req_len;
		int timeout;
		int result, err;
	} cases[] = {
		{"null context", nullptr, 201, kRequest, kReply, "1", 1, 100, MSG_ERR, EINVAL},
		{"system id", caller, 201, 32, kReply, "1", 1, 100, MSG_ERR, EINVAL},
		{"reserved reply id", caller, 201, kRequest, 12289, "1", 1, 100, MSG_ERR, EINVAL},
		{"id no frame carries", caller, 201, kRequest, 65536, "1", 1, 100, MSG_ERR, EINVAL},
		{"request too long", caller, 201, kRequest, kReply, big.data(), MSG_MAX_PAYLOAD + 1,
		 100, MSG_ERR_TOOLONG, 0},
		{"no such endpoint", caller, 999, kRequest, kReply, "1", 1, 100, MSG_ERR,
		 ECONNREFUSED},
		{"no answer", caller, 201, kRequest, kReply, "silent", 6, 100, MSG_ERR, ETIMEDOUT},
		{"no answer, no wait", caller, 201, kRequest, kReply, "silent", 6, 0, MSG_ERR,
		 ETIMEDOUT},
	};
	for (const Case &c : cases) {
		// Cleared for each row, so an error left by the row before cannot satisfy the check.
		errno = 0;
		EXPECT_EQ(klumo_call(c.ctx, c.dst, c.id, c.req, c.req_len, c.reply_id, buf,
				     sizeof buf, &len, c.timeout),
			  c.result)
			<< c.what;
		if (c.err != 0) {
			EXPECT_EQ(errno, c.err) << c.what << ": " << strerror(errno);
		}
	}
	/* After all that the endpoint still calls. */
	EXPECT_EQ(klumo_call(caller, 201, kRequest, "3", 1, kReply, buf, sizeof buf, &len, 20000),
		  0);
	EXPECT_EQ(len, 3u);
}

TEST_F(Calls, CancelEndsAWaitingCallAtOnce) {
	// The 1 means "not returned yet", and the loop below runs until the thread overwrites it.
	std::atomic<int> result{1}, err{0};
	std::thread waiting([&] {
		char buf[4];
		uint32_t len;
		result = klumo_call(caller, 201, kRequest, "silent", 6, kReply, buf, sizeof buf,
				    &len, -1);
		// errno belongs to each thread, so the waiting thread must copy its own. The main thread
		// reads the copy only after the join.
		err = errno;
	});
	/* Cancel until it lands: the call may not be waiting yet. */
	while (result == 1) {
		klumo_cancel(caller);
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	waiting.join();
	EXPECT_EQ(result, MSG_ERR);
	EXPECT_EQ(err, ECANCELED);
	klumo_cancel(callee); /* nothing waits on it: nothing happens */
}

void ignore_signal(int) {}

TEST_F(Calls, ASignalEndsAWaitWithoutLimitAndNotOneWithALimit) {
	struct sigaction sa {
	}, old{};
	sa.sa_handler = ignore_signal; /* no SA_RESTART: poll sees EINTR */
	ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
	for (int timeout : {-1, 300}) {
		std::atomic<int> result{1}, err{0};
		std::thread waiting([&] {
			char buf[4];
			uint32_t len;
			result = klumo_call(caller, 201, kRequest, "silent", 6, kReply, buf,
					    sizeof buf, &len, timeout);
			err = errno;
		});
		const auto start = std::chrono::steady_clock::now();
		while (result == 1) {
			// Aimed at the waiting thread, since a signal to the whole process could land on
			// another one. It repeats every 5 ms because the first may come before the wait
			// begins. With the limit of 300 this also means dozens of interruptions, so a wait
			// that began its full time anew after each would not end.
			pthread_kill(waiting.native_handle(), SIGUSR1);
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		waiting.join();
		EXPECT_EQ(result, MSG_ERR);
		if (timeout < 0) {
			EXPECT_EQ(err, EINTR);
		} else {
			EXPECT_EQ(err, ETIMEDOUT);
			EXPECT_GE(std::chrono::steady_clock::now() - start,
				  std::chrono::milliseconds(timeout));
		}
	}
	// Puts the earlier handler back for the tests that follow in this process.
	sigaction(SIGUSR1, &old, nullptr);
}

struct Done {
	int calls = 0;
	std::string reply;
};

/* Takes the reply and ends the call from inside the callback. */
void take_and_end(void *arg, klumo_pending *call) {
	auto *d = static_cast<Done *>(arg);
	uint32_t n = 0;
	const void *p = klumo_call_reply(call, &n);
	ASSERT_NE(p, nullptr);
	// The bytes are copied out before klumo_call_end, so nothing here reads p once the call is
	// over.
	d->reply.assign(static_cast<const char *>(p), n);
	++d->calls;
	klumo_call_end(call);
}

TEST_F(Calls, AnEventLoopRunsCallsThroughItsDispatch) {
	/* Waited for by hand, as a binding does. */
	klumo_pending *waited = nullptr;
	ASSERT_EQ(
		klumo_call_start(caller, 201, kRequest, "4", 1, kReply, nullptr, nullptr, &waited),
		0);
	ASSERT_EQ(klumo_call_wait(waited, 20000), 0) << strerror(errno);
	uint32_t n = 0;
	const void *p = klumo_call_reply(waited, &n);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(std::string(static_cast<const char *>(p), n), "rrrr");
	EXPECT_EQ(klumo_call_wait(waited, 0), 0) << "a reply, once there, stays";
	klumo_call_end(waited);

	Done a, b;
	klumo_pending *ca = nullptr, *cb = nullptr, *silent = nullptr;
	ASSERT_EQ(klumo_call_start(caller, 201, kRequest, "2", 1, kReply, take_and_end, &a, &ca),
		  0);
	ASSERT_EQ(klumo_call_start(caller, 201, kRequest, "5", 1, kReply, take_and_end, &b, &cb),
		  0);
	/* A reply id the callee never sends. */
	ASSERT_EQ(klumo_call_start(caller, 201, kRequest, "silent", 6, kReply + 1, nullptr, nullptr,
				   &silent),
		  0);
	EXPECT_EQ(klumo_call_reply(silent, nullptr), nullptr);
	/* Both calls wait for 401 from 201: each takes the first reply. */
	ASSERT_TRUE(pump_until({caller}, [&] { return a.calls == 1 && b.calls == 1; }));
	// The callee serves "2" before "5", so the first reply is two bytes long. It matches both
	// calls by id and sender, and b gets "rr" although it asked for five bytes.
	EXPECT_EQ(a.reply, "rr");
	EXPECT_EQ(b.reply, "rr");
	EXPECT_EQ(klumo_call_reply(silent, nullptr), nullptr);
	errno = 0;
	// A limit of 0 only looks. The timeout does not end the call, which stays open until the
	// endpoint is closed.
	EXPECT_EQ(klumo_call_wait(silent, 0), -1);
	EXPECT_EQ(errno, ETIMEDOUT);
	klumo_pending *failed = nullptr;
	errno = 0;
	EXPECT_EQ(
		klumo_call_start(caller, 999, kRequest, "1", 1, kReply, nullptr, nullptr, &failed),
		MSG_ERR);
	EXPECT_EQ(errno, ECONNREFUSED);
	// A start that fails hands out no call, so there is nothing to end.
	EXPECT_EQ(failed, nullptr);
	/* Left open: klumo_close ends it (the sanitizers see that it is freed). */
	(void)silent;
}

}  // namespace
