// klumo-sim's connection protocol in-process: a server::Connection on one
// end of a socket pair, the test speaking protocol.h on the other.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "client.h"
#include "server/receiver.h"

namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe's end: a descriptor that is no socket.
int a_pipe_end() {
	int p[2];
	EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
	close(p[1]);
	return p[0];
}

int a_socket_end() {
	int p[2];
	EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p), 0);
	close(p[1]);
	return p[0];
}

TEST(SimConnection, MalformedRequestsAreRefusedOrEndTheConnection) {
	TestHub h;
	struct Case {
		const char *what;
		std::function<void(int conn)> send;
		uint32_t answer_op;  // 0: the daemon closes without a word
		int32_t status;
	};
	const Case cases[] = {
		{"BIND without a descriptor",
		 [](int c) {
			 send_packet(c, {KLUMO_SIM_BIND, 0, 0, 0});
		 },
		 KLUMO_SIM_BOUND, -EINVAL},
		{"BIND with two descriptors",
		 [](int c) {
			 int a = a_socket_end(), b = a_socket_end();
			 send_packet(c, {KLUMO_SIM_BIND, 0, 0, 0}, {}, {a, b});
			 close(a);
			 close(b);
		 },
		 KLUMO_SIM_BOUND, -EINVAL},
		{"BIND with a pipe",
		 [](int c) {
			 int a = a_pipe_end();
			 send_packet(c, {KLUMO_SIM_BIND, 0, 0, 0}, {}, {a});
			 close(a);
		 },
		 KLUMO_SIM_BOUND, -EINVAL},
		{"BIND with a body",
		 [](int c) {
			 int a = a_socket_end();
			 send_packet(c, {KLUMO_SIM_BIND, 0, 0, 0}, Bytes(4), {a});
			 close(a);
		 },
		 KLUMO_SIM_BOUND, -EINVAL},
		{"SEND before BIND",
		 [](int c) {
			 send_packet(c, {KLUMO_SIM_SEND, 0, 0, 0}, nl_message(32));
		 },
		 KLUMO_SIM_SENT, -ENOTCONN},
		{"TAP without a descriptor",
		 [](int c) {
			 send_packet(c, {KLUMO_SIM_TAP, 0, 0, 0});
		 },
		 KLUMO_SIM_TAPPING, -EINVAL},
		{"a packet shorter than the header",
		 [](int c) { (void)!send(c, "abc", 3, MSG_NOSIGNAL); }, 0, 0},
		{"an unknown operation",
		 [](int c) {
			 int a = a_socket_end();
			 send_packet(c, {99, 0, 0, 0}, {}, {a});
			 close(a);
		 },
		 0, 0},
	};
	const int before = open_descriptors();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		{
			Client cl(h);
			c.send(cl.conn);
			auto a = cl.answer();
			if (c.answer_op == 0) {
				EXPECT_FALSE(a) << "answered op " << (a ? a->msg.op : 0);
			} else {
				ASSERT_TRUE(a);
				EXPECT_EQ(a->msg.op, c.answer_op);
				EXPECT_EQ(a->msg.status, c.status);
			}
		}
		EXPECT_EQ(open_descriptors(), before) << "descriptors left behind";
	}
}

// What a client's delivery socket holds, as the kernel counts it.
int queued_on(int fd) {
	int q = -1;
	EXPECT_EQ(ioctl(fd, SIOCOUTQ, &q), 0);
	return q;
}

// A sender that waits is refused once the socket holds the size its client
// asked for, and never before: however the receiver knows how full it is,
// it answers as a look at the socket before each delivery would. Small
// packets are many to a look, large ones few.
TEST(SimReceiver, RefusesAWaitingSenderJustWhenTheSizeAskedIsReached) {
	for (const std::size_t n : {16u, 200u, 3000u, 8000u, 70000u}) {
		SCOPED_TRACE(n);
		int pair[2];
		ASSERT_EQ(
			socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair),
			0);
		const int want = 100000;
		setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
		int asked = 0;
		socklen_t len = sizeof asked;
		getsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &asked, &len);
		server::PortMap ports;
		server::Congestion watch;
		auto r = std::make_shared<server::Receiver>(pair[1], ports, watch);
		r->set_port(0x4800);
		int got = 0;
		len = sizeof got;
		getsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &got, &len);
		const int size = std::min(asked, got / 2);

		klumo::sim::Packet p;
		p.sender = 0x4801;
		p.bytes.assign(n, 0x5a);
		server::Receiver::sender_waits = true;
		int taken = 0;
		for (; taken < 10000; ++taken) {
			const int before = queued_on(pair[1]);
			const int result = r->deliver(p);
			if (result != 0) {
				EXPECT_EQ(result, -EAGAIN);
				EXPECT_GE(before, size) << "refused with room left";
				break;
			}
			EXPECT_LT(before, size) << "taken past the size asked, at " << taken;
		}
		server::Receiver::sender_waits = false;
		EXPECT_GT(taken, 0);
		r->close();
		close(pair[0]);
		close(pair[1]);
	}
}

TEST(SimConnection, OneSocketPerConnection) {
	TestHub h;
	Client cl(h);
	auto b = cl.bind(0x4000);
	ASSERT_TRUE(b);
	EXPECT_EQ(b->msg.status, 0);
	EXPECT_EQ(b->msg.port, 0x4000u);
	EXPECT_EQ(cl.bind(0x4001)->msg.status, -EINVAL) << "a second BIND";
	send_packet(cl.conn, {KLUMO_SIM_TAP, 0, 0, 0}, {}, {cl.deliveries});
	auto t = cl.answer();
	ASSERT_TRUE(t);
	EXPECT_EQ(t->msg.op, static_cast<uint32_t>(KLUMO_SIM_TAPPING));
	EXPECT_EQ(t->msg.status, -EINVAL) << "a TAP on a bound connection";

	Client other(h);
	EXPECT_EQ(other.bind(0x4000)->msg.status, -EADDRINUSE);
}

TEST(SimConnection, UnicastReachesItsPortStampedWithTheSender) {
	TestHub h;
	Client a(h), b(h);
	ASSERT_EQ(a.bind(0x4100)->msg.status, 0);
	ASSERT_EQ(b.bind(0x4101)->msg.status, 0);
	const Bytes nl = nl_message(40);
	a.send(0x4101, 0, nl);
	auto s = a.answer();
	ASSERT_TRUE(s);
	EXPECT_EQ(s->msg.op, static_cast<uint32_t>(KLUMO_SIM_SENT));
	EXPECT_EQ(s->msg.status, 0);
	auto got = b.delivered(5000);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].msg.op, static_cast<uint32_t>(KLUMO_SIM_DELIVER));
	EXPECT_EQ(got[0].msg.port, 0x4100u);
	EXPECT_EQ(got[0].body, nl);

	a.send(0x4999, 0, nl);
	EXPECT_EQ(a.answer()->msg.status, -ECONNREFUSED) << "nobody at that port";
}

}  // namespace
}  // namespace test

namespace test {
namespace {

// The state the port map shows for `port`, or EMPTY.
uint32_t map_state(const klumo_sim_ports *map, uint32_t port) {
	for (uint32_t i = 0, h = klumo_sim_port_hash(port); i < KLUMO_SIM_PORT_SLOTS; ++i) {
		const klumo_sim_port_slot &s = map->slots[(h + i) % KLUMO_SIM_PORT_SLOTS];
		if (s.state == KLUMO_SIM_PORT_EMPTY)
			break;
		if (s.port == port && s.state != KLUMO_SIM_PORT_GONE)
			return s.state;
	}
	return KLUMO_SIM_PORT_EMPTY;
}

// A receiver that never reads, with a small socket, and a sender.
struct FullReceiver : ::testing::Test {
	void SetUp() override {
		std::string why;
		ASSERT_TRUE(h.ports.open(&why)) << why;
		auto b = rx.bind(kRx, 0, KLUMO_SIM_F_QUIET, 8192);
		ASSERT_TRUE(b);
		ASSERT_EQ(b->msg.status, 0);
		ASSERT_EQ(b->fds.size(), 1u) << "the port map comes with BOUND";
		map = static_cast<const klumo_sim_ports *>(
			mmap(nullptr, sizeof *map, PROT_READ, MAP_SHARED, b->fds[0], 0));
		ASSERT_NE(map, MAP_FAILED);
		EXPECT_EQ(mmap(nullptr, sizeof *map, PROT_READ | PROT_WRITE, MAP_SHARED, b->fds[0],
			       0),
			  MAP_FAILED)
			<< "clients may not write the map";
		close(b->fds[0]);
		ASSERT_EQ(tx.bind(kTx)->msg.status, 0);
		ASSERT_EQ(other.bind(kOther)->msg.status, 0);
	}
	void TearDown() override {
		if (map && map != MAP_FAILED)
			munmap(const_cast<klumo_sim_ports *>(map), sizeof *map);
	}
	// Waiting sends of `n` bytes until the receiver refuses one.
	int fill(std::size_t n) {
		for (int i = 0; i < 1000; ++i) {
			tx.send(kRx, 0, nl_message(n, static_cast<uint8_t>(i)));
			auto a = tx.answer();
			if (!a || a->msg.status != 0)
				return a ? a->msg.status : 1;
			++filled;
		}
		return 0;
	}

	static constexpr uint32_t kRx = 0x4200, kTx = 0x4201, kOther = 0x4202;
	TestHub h;
	Client rx{h}, tx{h}, other{h};
	const klumo_sim_ports *map = nullptr;
	int filled = 0;
};

TEST_F(FullReceiver, FailsAWaitingSenderAtOnceAndNeverHoldsAConnection) {
	EXPECT_EQ(map_state(map, kRx), static_cast<uint32_t>(KLUMO_SIM_PORT_BOUND));
	ASSERT_EQ(fill(8000), -EAGAIN);
	EXPECT_GT(filled, 0);
	EXPECT_EQ(map_state(map, kRx), static_cast<uint32_t>(KLUMO_SIM_PORT_FULL))
		<< "senders are to ask";
	// Quiet sends that find it full, then requests behind them: each
	// answered at once, the connection never parked on the receiver.
	const auto start = Clock::now();
	for (int i = 0; i < 20; ++i)
		tx.send(kRx, 0, nl_message(8000), true);
	tx.send(kRx, 0, nl_message(64));
	auto refused = tx.answer(1000);
	ASSERT_TRUE(refused) << "the connection was held";
	EXPECT_EQ(refused->msg.status, -EAGAIN);
	tx.send(kOther, 0, nl_message(64));
	auto taken = tx.answer(1000);
	ASSERT_TRUE(taken);
	EXPECT_EQ(taken->msg.status, 0);
	EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
	EXPECT_EQ(other.delivered(1000).size(), 1u);

	// Hanging up releases the port at once, however full.
	rx.hang_up();
	for (int i = 0; i < 200 && !rx.done(); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_TRUE(rx.done());
	EXPECT_EQ(map_state(map, kRx), static_cast<uint32_t>(KLUMO_SIM_PORT_EMPTY));
	Client again(h);
	EXPECT_EQ(again.bind(kRx)->msg.status, 0);
}

TEST_F(FullReceiver, IsToldOnceOfWhatItLostWhereItWasLost) {
	ASSERT_EQ(fill(4000), -EAGAIN);
	// Quiet sends (their sender was told 0) beyond the room kept for them
	// are lost; a waiting sender's refusal above was no loss.
	for (int i = 0; i < 10; ++i)
		tx.send(kRx, 0, nl_message(4000, static_cast<uint8_t>(0xe0 + i)), true);
	tx.send(kOther, 0, nl_message(64));
	ASSERT_TRUE(tx.answer());  // the quiet sends were served before it

	std::vector<Packet> got;
	for (int quiet = 0; quiet < 20;) {
		auto more = rx.delivered(10);
		quiet = more.empty() ? quiet + 1 : 0;
		for (auto &p : more)
			got.push_back(std::move(p));
	}
	ASSERT_GT(got.size(), static_cast<std::size_t>(filled));
	ASSERT_LT(got.size(), static_cast<std::size_t>(filled) + 11) << "something was lost";
	for (std::size_t i = 0; i + 1 < got.size(); ++i)
		EXPECT_EQ(got[i].msg.op, static_cast<uint32_t>(KLUMO_SIM_DELIVER)) << i;
	EXPECT_EQ(got.back().msg.op, static_cast<uint32_t>(KLUMO_SIM_OVERRUN));
	EXPECT_EQ(got.back().msg.status, -ENOBUFS);
	for (int i = 0; i < 200 && map_state(map, kRx) != KLUMO_SIM_PORT_BOUND; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(map_state(map, kRx), static_cast<uint32_t>(KLUMO_SIM_PORT_BOUND))
		<< "read: no longer shown full";

	// Then delivery as before, with no second word of the old loss.
	tx.send(kRx, 0, nl_message(64, 0x11), true);
	tx.send(kOther, 0, nl_message(64));
	ASSERT_TRUE(tx.answer());
	auto after = rx.delivered(1000);
	ASSERT_EQ(after.size(), 1u);
	EXPECT_EQ(after[0].msg.op, static_cast<uint32_t>(KLUMO_SIM_DELIVER));
	EXPECT_EQ(after[0].body, nl_message(64, 0x11));
}

}  // namespace
}  // namespace test
