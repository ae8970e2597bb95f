/*
 * The endpoint against what a real bus does to it: peers that answer its
 * open late, a receive queue that overruns, signals, fork. Over
 * NETLINK_USERSOCK, which routes between user ports as the module's
 * protocol does (no kernel endpoint behind it); skipped where that does not
 * exist (qemu-user). klumo-sim's answer wait runs against the fake daemon.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include <klumo/klumo.h>

#include "core/context.h"
#include "fake_daemon.h"
#include "userspace/testing.h"
#include "util.h"

using klumo::testing::frame;
using klumo::testing::in_child;
using klumo::testing::nl_message;
using klumo::testing::pump_until;

namespace {

/* A plain socket of the protocol: another process that speaks the bus by
 * hand, or a port nobody announced. */
struct Raw {
	int fd = -1;
	uint32_t port;
	explicit Raw(uint32_t p) : port(p) {
		fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
		sockaddr_nl a{};
		a.nl_family = AF_NETLINK;
		a.nl_pid = p;
		if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
			close(fd);
			fd = -1;
		}
	}
	~Raw() { reset(); }
	void reset() {
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
	/* A frame from this port to a group (1: announces) or a port. */
	bool send(uint32_t group, uint32_t to, uint32_t msg_id,
		  const std::vector<uint8_t> &payload) const {
		auto f = frame(port, group ? 0 : to, msg_id, payload);
		auto m = nl_message(static_cast<uint32_t>(f.size()), port, f);
		sockaddr_nl a{};
		a.nl_family = AF_NETLINK;
		a.nl_pid = group ? 0 : to;
		a.nl_groups = group ? 1u << (group - 1) : 0;
		ssize_t n = sendto(fd, m.data(), m.size(), MSG_DONTWAIT,
				   reinterpret_cast<sockaddr *>(&a), sizeof a);
		/* No kernel socket stands behind this protocol: a group message
		 * reaches the members, then its copy for port 0 is refused. */
		if (group != 0 && n < 0 && errno == ECONNREFUSED)
			return true;
		return n == static_cast<ssize_t>(m.size());
	}
	bool pending() const {
		char b;
		return recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
	}
};

std::vector<uint8_t> ids_payload(uint32_t first, uint32_t count) {
	std::vector<uint8_t> p(4 * count);
	for (uint32_t i = 0; i < count; ++i) {
		uint32_t id = first + i;
		memcpy(p.data() + 4 * i, &id, 4);
	}
	return p;
}

void count_call(void *arg, msg_ctx *, uint32_t, const void *, uint32_t, uint32_t) {
	static_cast<std::atomic<int> *>(arg)->fetch_add(1);
}

/* An endpoint that dispatches on a thread of its own, as a program that
 * runs `klumo listen` does. */
class Listener {
public:
	explicit Listener(uint32_t id) : ep_(klumo_open(id)) {
		if (ep_ != nullptr)
			thread_ = std::thread([this] {
				while (!stop_)
					klumo_poll(ep_, 5);
			});
	}
	~Listener() {
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		klumo_close(ep_);
	}
	msg_ctx *get() const { return ep_; }
	std::atomic<int> calls{0};

private:
	msg_ctx *ep_;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

class Trust : public ::testing::Test {
protected:
	void SetUp() override {
		/* A network namespace of the test's own where it may make one:
		 * the test's group messages then reach no other test's
		 * endpoints, nor theirs this test's. (This thread's, and those
		 * it starts from now on.) */
		(void)unshare(CLONE_NEWNET);
		Raw probe(0);
		if (probe.fd < 0)
			GTEST_SKIP() << "no netlink user sockets here";
		klumo_testing_set_netlink_protocol(NETLINK_USERSOCK);
		klumo_testing_set_kernel_bus(0);
		setenv("KLUMO_BACKEND", "netlink", 1);
		base = 0x20000000u + static_cast<uint32_t>(getpid()) % 0x00ffffffu * 16u;
	}
	void TearDown() override {
		unsetenv("KLUMO_BACKEND");
		klumo_testing_set_kernel_bus(-1);
		klumo_testing_set_netlink_protocol(KLUMO_NL_PROTOCOL);
	}
	uint32_t base = 0;
};

TEST_F(Trust, AFirstPublishRightAfterOpenReachesTheListenersThere) {
	Listener l(base + 1);
	ASSERT_NE(l.get(), nullptr);
	ASSERT_EQ(klumo_attach(l.get(), 400, count_call, &l.calls, nullptr), 0);
	/* The listener's announce is long out: only the open's query can tell
	 * the new endpoint. */
	msg_ctx *p = klumo_open(base + 2);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(msg_ctx_send(p, 400, "pub", 3), 0);
	EXPECT_TRUE(pump_until(
		{}, [&] { return l.calls == 1; }, std::chrono::seconds(5)))
		<< "the first publish was lost";

	uint32_t reached = 99;
	EXPECT_EQ(klumo_publish(p, 400, "pub", 3, &reached), 0);
	EXPECT_EQ(reached, 1u);
	EXPECT_EQ(klumo_publish(p, 401, "pub", 3, &reached), 0);
	EXPECT_EQ(reached, 0u) << "nobody handles 401";
	std::atomic<int> self{0};
	ASSERT_EQ(klumo_attach(p, 400, count_call, &self, nullptr), 0);
	EXPECT_EQ(klumo_publish(p, 400, "pub", 3, &reached), 0);
	EXPECT_EQ(reached, 2u) << "the listener and the endpoint itself";
	EXPECT_EQ(klumo_publish(p, 32, "pub", 3, &reached), MSG_ERR);
	EXPECT_EQ(reached, 0u);
	klumo_close(p);
}

TEST_F(Trust, WaitHandlerReturnsOnceAPeerHandlesTheIdAndTimesOutOtherwise) {
	Listener l(base + 3);
	ASSERT_NE(l.get(), nullptr);
	msg_ctx *p = klumo_open(base + 4);
	ASSERT_NE(p, nullptr);
	errno = 0;
	EXPECT_EQ(klumo_wait_handler(p, 402, 50), -1);
	EXPECT_EQ(errno, ETIMEDOUT);
	for (uint32_t bad : {32u, 12289u, 20481u}) {
		errno = 0;
		EXPECT_EQ(klumo_wait_handler(p, bad, 0), -1) << bad;
		EXPECT_EQ(errno, EINVAL) << bad;
	}
	ASSERT_EQ(klumo_attach(l.get(), 402, count_call, &l.calls, nullptr), 0);
	EXPECT_EQ(klumo_wait_handler(p, 402, 5000), 0);
	EXPECT_EQ(klumo_wait_handler(p, 402, 0), 0) << "known already";
	klumo_close(p);
}

/* Runs `body` in a child of its own network namespace, where the test's
 * group messages reach no other test's endpoints; skipped without the
 * right to make one. */
int in_own_netns(const std::function<int()> &body, int seconds = 30) {
	return in_child(
		[&] {
			if (unshare(CLONE_NEWNET) != 0)
				return 77;
			return body();
		},
		seconds);
}

/*
 * A subscriber vanished, and the notice that would have said so was lost
 * in an overrun (here: it never comes, and a flood of announces overruns
 * the publisher's queue). The repair drops the dead port, keeps the live
 * one, and the port's next owner gets nothing it did not ask for.
 */
TEST_F(Trust, AnOverrunRepairsThePeerTable) {
	const uint32_t b = base;
	int r = in_own_netns([b] {
		Listener live(b + 5);
		if (live.get() == nullptr ||
		    klumo_attach(live.get(), 410, count_call, &live.calls, nullptr) != 0)
			return 10;
		msg_ctx *p = klumo_open(b + 6);
		if (p == nullptr)
			return 11;
		uint32_t reached = 0;
		{
			Raw dead(b + 7);
			if (!dead.send(1, 0, MSG_ID_ANNOUNCE, ids_payload(410, 1)) ||
			    !pump_until({p}, [&] {
				    klumo_publish(p, 410, "x", 1, &reached);
				    return reached == 2;
			    }))
				return 12;
		}
		Raw next_owner(b + 7);
		if (next_owner.fd < 0)
			return 13;

		Raw flood(b + 8);
		const auto big = ids_payload(1000, MSG_MAX_PAYLOAD / 4);
		for (int i = 0; i < 200; ++i)
			flood.send(1, 0, MSG_ID_ANNOUNCE, big);
		flood.reset();

		/* Until the repair: the dead port fails the publish, or its next
		 * owner takes a frame it never asked for. */
		int res = 0;
		if (!pump_until(
			    {p},
			    [&] {
				    res = klumo_publish(p, 410, "x", 1, &reached);
				    return res == 0 && reached == 1;
			    },
			    std::chrono::seconds(20)))
			return res != 0 ? 14 : 20 + static_cast<int>(reached);
		while (next_owner.pending())
			recv(next_owner.fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC);
		if (klumo_publish(p, 410, "y", 1, &reached) != 0 || reached != 1)
			return 15;
		if (next_owner.pending())
			return 16;
		if (!pump_until(
			    {}, [&] { return live.calls >= 2; }, std::chrono::seconds(5)))
			return 17;
		klumo_close(p);
		return 0;
	});
	if (r == 77)
		GTEST_SKIP() << "no network namespace of its own here";
	EXPECT_EQ(r, 0) << "10-13 setup; 14: the peer table kept the dead port; "
			   "16: its next owner got a frame; 20 + how many a publish reached";
}

void on_signal(int) {}

/* A signal every `ms` milliseconds from now on (0: one, once). */
void signal_every(int ms, int first_ms) {
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigaction(SIGALRM, &sa, nullptr);
	itimerval it{{0, ms * 1000}, {0, first_ms * 1000}};
	setitimer(ITIMER_REAL, &it, nullptr);
}

int64_t ms_since(std::chrono::steady_clock::time_point t0) {
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		       std::chrono::steady_clock::now() - t0)
		.count();
}

TEST_F(Trust, PollKeepsItsDeadlineAcrossSignalsAndASignalEndsAnEndlessWait) {
	const uint32_t id = base + 9;
	EXPECT_EQ(in_child([id] {
			  msg_ctx *ep = klumo_open(id);
			  if (ep == nullptr)
				  return 10;
			  /* Other tests' endpoints may speak meanwhile: only the time
		 * counts, and the way an endless wait ends. */
			  signal_every(100, 100);
			  auto t0 = std::chrono::steady_clock::now();
			  while (klumo_poll(ep, 500) > 0 && ms_since(t0) < 450) {
			  }
			  if (ms_since(t0) > 2000)
				  return 11;
			  /* Every 100 ms: one that comes while a foreign frame is being
		 * dispatched ends nothing. */
			  signal_every(100, 100);
			  int r;
			  errno = 0;
			  while ((r = klumo_poll(ep, -1)) > 0) {
			  }
			  if (r != -1 || errno != EINTR)
				  return 20 + (r == -1 ? errno : 99);
			  errno = 0;
			  if (klumo_wait_handler(ep, 403, -1) != -1 || errno != EINTR)
				  return 13;
			  return 0;
		  }),
		  0);
}

TEST_F(Trust, AChildsCloseLeavesTheParentsEndpointOnTheBus) {
	msg_ctx *p = klumo_open(base + 10);
	ASSERT_NE(p, nullptr);
	msg_ctx *a = klumo_open(base + 11);
	ASSERT_NE(a, nullptr);
	std::atomic<int> calls{0};
	ASSERT_EQ(klumo_attach(a, 420, count_call, &calls, nullptr), 0);
	ASSERT_EQ(klumo_wait_handler(p, 420, 5000), 0);
	EXPECT_EQ(in_child([a] {
			  if (klumo_attach(a, 421, count_call, nullptr, nullptr) != MSG_ERR)
				  return 1;
			  errno = 0;
			  if (klumo_poll(a, 0) != -1 || errno != EPERM)
				  return 2;
			  klumo_close(a);
			  return 0;
		  }),
		  0);
	/* Whatever the child sent has arrived by now. */
	klumo_dispatch(p);
	klumo_dispatch(p);
	uint32_t reached = 0;
	EXPECT_EQ(klumo_publish(p, 420, "x", 1, &reached), 0);
	EXPECT_EQ(reached, 1u) << "the child's close withdrew the parent's endpoint";
	EXPECT_TRUE(pump_until(
		{a}, [&] { return calls == 1; }, std::chrono::seconds(5)));
	klumo_close(a);
	klumo_close(p);
}

TEST_F(Trust, AChildOfAThreadedParentFindsTheLibrarysLocksFree) {
	msg_ctx *a = klumo_open(base + 12);
	ASSERT_NE(a, nullptr);
	std::atomic<bool> stop{false};
	std::atomic<int> none{0};
	/* Takes the library's tables and the core's registry again and
	 * again. */
	std::thread busy([&] {
		while (!stop) {
			klumo_attach(a, 430, count_call, &none, nullptr);
			klumo_detach(a, 430, count_call, &none);
			klumo_backend(a);
		}
	});
	std::thread finder([&] {
		while (!stop)
			msg_send_by_id(1, 20481, "", 0);
	});
	int failed = 0;
	for (int i = 0; i < 100 && failed == 0; ++i)
		failed = in_child(
			[a] {
				klumo_attach(a, 431, count_call, nullptr, nullptr);
				if (klumo_backend(a) == nullptr)
					return 1;
				/* The registry's lock: no endpoint 1 here. */
				return msg_send_by_id(1, 20481, "", 0) == MSG_ERR ? 0 : 2;
			},
			5);
	stop = true;
	busy.join();
	finder.join();
	EXPECT_EQ(failed, 0) << "a child hung on a lock held by a thread it does not have";
	klumo_close(a);
}

TEST_F(Trust, AttachPastWhatOneAnnounceCarriesIsTooLong) {
	const uint32_t b = base;
	int r = in_own_netns([b] {
		msg_ctx *ep = klumo_open(b + 13);
		if (ep == nullptr)
			return 10;
		std::atomic<int> none{0};
		int got = 0;
		uint32_t id = MSG_ID_PUBLIC_MIN;
		for (; id <= MSG_ID_PUBLIC_MAX && got == 0; ++id)
			got = klumo_attach(ep, id, count_call, &none, nullptr);
		if (got != MSG_ERR_TOOLONG)
			return 11;
		/* The bus's own three entries count. */
		if (id - 1 - MSG_ID_PUBLIC_MIN != MSG_MAX_PAYLOAD / 4 - 3)
			return 12;
		klumo_close(ep);
		return 0;
	});
	if (r == 77)
		GTEST_SKIP() << "no network namespace of its own here";
	EXPECT_EQ(r, 0) << "11: another result than MSG_ERR_TOOLONG";
}

}  // namespace

namespace {

/* klumo-sim's answer to a request: a signal every 200 ms must not keep
 * the wait from ending. A wait that restarts its 1 s on each signal never
 * ends; the bound is loose because a loaded sanitizer run is slow. */
TEST(SimAnswer, TheWaitForAnAnswerEndsOnTimeUnderSignals) {
	klumo::testing::FakeDaemon daemon;
	setenv("KLUMO_SIM_SOCKET", daemon.path().c_str(), 1);
	unsetenv("KLUMO_BACKEND");
	daemon.set_kernel_silent(true);
	EXPECT_EQ(in_child([] {
			  klumo_testing_set_sim_timeout(1);
			  msg_ctx *ep = klumo_open(140);
			  if (ep == nullptr)
				  return 10;
			  signal_every(200, 200);
			  auto t0 = std::chrono::steady_clock::now();
			  errno = 0;
			  if (msg_ctx_sendto(ep, 100, "x", 1, MSG_KERNEL_ID) == 0)
				  return 11;
			  return ms_since(t0) < 8000 ? 0 : 12;
		  }),
		  0);
	unsetenv("KLUMO_SIM_SOCKET");
}

}  // namespace
