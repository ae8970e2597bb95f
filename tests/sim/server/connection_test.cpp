// klumo-sim's connection protocol in-process: a server::Connection on one
// end of a socket pair, the test speaking protocol.h on the other.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "client.h"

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
		 [](int c) { send_packet(c, {KLUMO_SIM_BIND, 0, 0, 0}); }, KLUMO_SIM_BOUND, -EINVAL},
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
		 [](int c) { send_packet(c, {KLUMO_SIM_SEND, 0, 0, 0}, nl_message(32)); }, KLUMO_SIM_SENT,
		 -ENOTCONN},
		{"TAP without a descriptor",
		 [](int c) { send_packet(c, {KLUMO_SIM_TAP, 0, 0, 0}); }, KLUMO_SIM_TAPPING, -EINVAL},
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
			Client cl(h.hub);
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

TEST(SimConnection, OneSocketPerConnection) {
	TestHub h;
	Client cl(h.hub);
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

	Client other(h.hub);
	EXPECT_EQ(other.bind(0x4000)->msg.status, -EADDRINUSE);
}

TEST(SimConnection, UnicastReachesItsPortStampedWithTheSender) {
	TestHub h;
	Client a(h.hub), b(h.hub);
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
