/*
 * The transport table over the sim wire, against a fake daemon: the handle
 * triple, the message layout of a send, and what reception does with bad
 * input.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <klumo/klumo.h>

#include "core/transport.h"
#include "fake_daemon.h"
#include "sim/protocol.h"
#include "userspace/socket.h"
#include "userspace/testing.h"
#include "util.h"

using klumo::testing::FakeDaemon;
using klumo::testing::frame;
using klumo::testing::nl_message;

namespace {

class SimTransport : public ::testing::Test {
protected:
	void SetUp() override {
		setenv("KLUMO_SIM_SOCKET", daemon.path().c_str(), 1);
		unsetenv("KLUMO_BACKEND");
		klumo_testing_set_sim_timeout(10);
	}
	void TearDown() override {
		for (int h : handles)
			msg_transport.close(h);
		unsetenv("KLUMO_SIM_SOCKET");
	}
	/* Opens a triple as the core does and binds the first. */
	void open_bound(uint32_t port) {
		for (int i = 0; i < 3; ++i) {
			int h = msg_transport.open();
			ASSERT_GT(h, 2);
			handles.push_back(h);
		}
		ASSERT_EQ(msg_transport.bind(handles[0], port, MSG_GROUP_MASK_ALL), 0);
	}
	void push(uint32_t port, uint32_t sender, const std::vector<uint8_t> &nl) {
		klumo_sim_msg d{KLUMO_SIM_DELIVER, sender, 0, 0};
		std::vector<uint8_t> p(sizeof d);
		memcpy(p.data(), &d, sizeof d);
		p.insert(p.end(), nl.begin(), nl.end());
		ASSERT_TRUE(daemon.inject(port, p.data(), p.size()));
	}
	void push_raw(uint32_t port, const std::vector<uint8_t> &bytes) {
		ASSERT_TRUE(daemon.inject(port, bytes.data(), bytes.size()));
	}
	int recv(std::vector<uint8_t> &buf, uint32_t &len, uint32_t &sender) {
		return msg_transport.recv(handles[0], buf.data(), static_cast<uint32_t>(buf.size()),
					  &len, &sender);
	}

	FakeDaemon daemon;
	std::vector<int> handles;
};

TEST_F(SimTransport, ThreeHandlesAreOneSocketAndSendAsTheBoundPort) {
	open_bound(777);
	EXPECT_NE(handles[0], handles[1]);
	EXPECT_NE(handles[1], handles[2]);
	EXPECT_TRUE(klumo::testing::pump_until({}, [&] { return daemon.connections() == 1; }));
	auto f = frame(777, 9, 40, {1, 2, 3});
	for (int h : handles)
		msg_transport.send(h, f.data(), f.size(), 9, 0, 777);
	auto sent = daemon.sent();
	ASSERT_EQ(sent.size(), 3u);
	for (auto &s : sent)
		EXPECT_EQ(s.from_port, 777u);

	/* A second triple is a second socket. */
	std::vector<int> more;
	for (int i = 0; i < 3; ++i)
		more.push_back(msg_transport.open());
	EXPECT_TRUE(klumo::testing::pump_until({}, [&] { return daemon.connections() == 2; }));
	for (int h : more)
		msg_transport.close(h);
}

TEST_F(SimTransport, SendWrapsOneFrameInOneNetlinkMessage) {
	open_bound(55);
	auto f = frame(55, 55, 40, {'a', 'b', 'c'}); /* 27 bytes */
	struct Case {
		uint32_t mask, dst, want_port, want_group;
	};
	const Case cases[] = {{0, 55, 55, 0}, {0x1, 0, 0, 1}, {0x2, 0, 0, 2}, {0x4, 0, 0, 3}};
	for (const Case &c : cases)
		ASSERT_EQ(msg_transport.send(handles[1], f.data(), f.size(), c.dst, c.mask, 55), 0);
	auto sent = daemon.sent();
	ASSERT_EQ(sent.size(), 4u);
	for (size_t i = 0; i < 4; ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(sent[i].port, cases[i].want_port);
		EXPECT_EQ(sent[i].group, cases[i].want_group);
		const auto &b = sent[i].body;
		ASSERT_EQ(b.size(), 44u); /* 16 + 27, filled to 4 bytes */
		klumo::wire::NlHdr h;
		memcpy(&h, b.data(), sizeof h);
		EXPECT_EQ(h.len, 27u);
		EXPECT_EQ(h.type, 30);
		EXPECT_EQ(h.flags, 0);
		EXPECT_EQ(h.seq, 0u);
		EXPECT_EQ(h.pid, 55u);
		EXPECT_EQ(0, memcmp(b.data() + 16, f.data(), f.size()));
		EXPECT_EQ(b[43], 0);
	}
}

TEST_F(SimTransport, SendReportsFailureAndRefusesBeforeBind) {
	for (int i = 0; i < 3; ++i)
		handles.push_back(msg_transport.open());
	auto f = frame(5, 6, 40, {});
	/* Unbound: the daemon would pick a port the endpoint never chose. */
	EXPECT_NE(msg_transport.send(handles[0], f.data(), f.size(), 6, 0, 5), 0);
	EXPECT_TRUE(daemon.sent().empty());
	ASSERT_EQ(msg_transport.bind(handles[0], 5, 7), 0);
	daemon.set_send_status(-ECONNREFUSED);
	EXPECT_NE(msg_transport.send(handles[0], f.data(), f.size(), 6, 0, 5), 0);
	daemon.set_send_status(0);
	EXPECT_EQ(msg_transport.send(handles[0], f.data(), f.size(), 5, 0, 5), 0);
	EXPECT_EQ(msg_transport.send(-5, f.data(), f.size(), 5, 0, 5), -1);
}

TEST_F(SimTransport, BindTakesOnlyTheAskedPort) {
	daemon.refuse_port(900);
	for (int i = 0; i < 3; ++i)
		handles.push_back(msg_transport.open());
	EXPECT_EQ(msg_transport.bind(handles[0], 0, 7), -1) << "port 0 is the kernel's";
	errno = 0;
	EXPECT_EQ(msg_transport.bind(handles[0], 900, 7), -1);
	EXPECT_EQ(errno, EADDRINUSE);
}

TEST_F(SimTransport, ReceiveNamesTheStampedSenderAndSkipsBadInput) {
	open_bound(42);
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE);
	uint32_t len = 0, sender = 0;
	EXPECT_EQ(recv(buf, len, sender), -1) << "nothing pending";

	auto good = frame(9, 42, 40, {1, 2, 3, 4});
	std::vector<uint8_t> fifty(50, 0xab);
	klumo_sim_msg wrong_op{KLUMO_SIM_SENT, 9, 0, 0};
	std::vector<uint8_t> wrong(sizeof wrong_op);
	memcpy(wrong.data(), &wrong_op, sizeof wrong_op);
	auto wrong_nl = nl_message(good.size(), 9, good);
	wrong.insert(wrong.end(), wrong_nl.begin(), wrong_nl.end());

	push_raw(42, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}); /* shorter than the wire header */
	push(42, 9, {});                               /* wire header, no message */
	push(42, 9, {1, 2, 3, 4, 5, 6, 7, 8});         /* netlink header cut short */
	push(42, 9, nl_message(100, 9, fifty));        /* length beyond the data */
	push_raw(42, wrong);                           /* not a delivery */
	/* Good, with a forged nlmsg_pid: the stamped port counts. */
	push(42, 9, nl_message(good.size(), 31337, good));
	ASSERT_EQ(recv(buf, len, sender), 0);
	EXPECT_EQ(len, good.size());
	EXPECT_EQ(sender, 9u);
	EXPECT_EQ(0, memcmp(buf.data(), good.data(), good.size()));
	EXPECT_EQ(recv(buf, len, sender), -1);
}

/* The daemon lost messages to us between two deliveries: its overrun
 * notice, behind the frames queued ahead of the loss, is the sim's ENOBUFS.
 * The transport marks the socket for the peer table's repair and goes on
 * with what is still queued. */
TEST_F(SimTransport, AnOverrunMarksTheSocketOnceAndLosesNothingQueued) {
	open_bound(42);
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE);
	uint32_t len = 0, sender = 0;
	auto before = frame(9, 42, 40, {1});
	auto after = frame(9, 42, 40, {2});
	klumo_sim_msg overrun{KLUMO_SIM_OVERRUN, 0, 0, -ENOBUFS};
	std::vector<uint8_t> o(sizeof overrun);
	memcpy(o.data(), &overrun, sizeof overrun);
	push(42, 9, nl_message(before.size(), 9, before));
	push_raw(42, o);
	push(42, 9, nl_message(after.size(), 9, after));

	klumo::transport::SocketRef s = klumo::transport::table_find(handles[0]);
	ASSERT_TRUE(s);
	ASSERT_EQ(recv(buf, len, sender), 0);
	EXPECT_EQ(0, memcmp(buf.data(), before.data(), before.size()));
	EXPECT_FALSE(s->overrun.load()) << "told before the frames queued ahead of the loss";
	ASSERT_EQ(recv(buf, len, sender), 0);
	EXPECT_EQ(0, memcmp(buf.data(), after.data(), after.size()));
	EXPECT_TRUE(s->overrun.load());
	s->overrun = false;
	errno = 0;
	EXPECT_EQ(recv(buf, len, sender), -1);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_FALSE(s->overrun.load()) << "once only";
}

TEST_F(SimTransport, ReceiveNeverWritesBeyondCapacity) {
	open_bound(43);
	std::vector<uint8_t> big(9000, 0x5a);
	push(43, 0, nl_message(big.size(), 0, big));
	/* The frame buffer, then guard bytes the transport must not touch. */
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE + 64, 0xee);
	uint32_t len = 0, sender = 1;
	ASSERT_EQ(msg_transport.recv(handles[0], buf.data(), MSG_FRAME_BUF_SIZE, &len, &sender), 0);
	EXPECT_EQ(len, 9000u) << "declared length is reported for the core to refuse";
	EXPECT_EQ(sender, 0u);
	for (size_t i = MSG_FRAME_BUF_SIZE; i < buf.size(); ++i)
		ASSERT_EQ(buf[i], 0xee) << i;

	std::vector<uint8_t> small(100, 0x11);
	push(43, 0, nl_message(small.size(), 0, small));
	std::vector<uint8_t> tiny(40 + 8, 0xee);
	ASSERT_EQ(msg_transport.recv(handles[0], tiny.data(), 40, &len, &sender), 0);
	EXPECT_EQ(len, 100u);
	for (size_t i = 40; i < tiny.size(); ++i)
		ASSERT_EQ(tiny[i], 0xee) << i;
}

int32_t copy_frame(void *at, void *arg) {
	const auto *f = static_cast<const std::vector<uint8_t> *>(arg);
	memcpy(at, f->data(), f->size());
	return 0;
}

/* Frames written in place go to the daemon as a send of them would, on
 * either side of the size built on the stack. */
TEST_F(SimTransport, FramesFilledInPlaceGoOutWhole) {
	ASSERT_NE(msg_transport.send_filled, nullptr);
	open_bound(56);
	const size_t sizes[] = {3, 488, 489, 2000, 8192};
	for (size_t size : sizes) {
		std::vector<uint8_t> payload(size);
		for (size_t i = 0; i < size; ++i)
			payload[i] = static_cast<uint8_t>(i * 3 + size);
		auto f = frame(56, 56, 40, payload);
		ASSERT_EQ(
			msg_transport.send_filled(handles[2], f.size(), 56, 0, 56, copy_frame, &f),
			0)
			<< size;
	}
	auto sent = daemon.sent();
	ASSERT_EQ(sent.size(), sizeof sizes / sizeof sizes[0]);
	for (size_t i = 0; i < sent.size(); ++i) {
		SCOPED_TRACE(sizes[i]);
		const size_t flen = sizes[i] + MSG_FRAME_OVERHEAD;
		const auto &b = sent[i].body;
		ASSERT_EQ(b.size(), 16 + flen + (4 - flen % 4) % 4);
		klumo::wire::NlHdr h;
		memcpy(&h, b.data(), sizeof h);
		EXPECT_EQ(h.len, flen);
		EXPECT_EQ(h.pid, 56u);
		EXPECT_EQ(sent[i].port, 56u);
	}
}

/* A frame read in place is where the view says, past bad input, with the
 * daemon's stamp as its sender; up to the largest frame whole, a longer one
 * reported at its length for the core to refuse. */
TEST_F(SimTransport, FramesReadInPlaceArriveWholePastBadInput) {
	ASSERT_NE(msg_transport.recv_view, nullptr);
	open_bound(44);
	const void *at = nullptr;
	uint32_t len = 0, sender = 0;
	EXPECT_EQ(msg_transport.recv_view(handles[0], &at, &len, &sender), -1) << "nothing pending";
	auto good = frame(9, 44, 40, {1, 2, 3});
	push_raw(44, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
	push(44, 9, nl_message(100, 9, std::vector<uint8_t>(50)));
	push(44, 9, nl_message(good.size(), 31337, good));
	ASSERT_EQ(msg_transport.recv_view(handles[0], &at, &len, &sender), 0);
	EXPECT_EQ(len, good.size());
	EXPECT_EQ(sender, 9u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 4, 0u);
	EXPECT_EQ(0, memcmp(at, good.data(), good.size()));

	const uint32_t largest = MSG_FRAME_BUF_SIZE - MSG_FRAME_OVERHEAD;
	for (uint32_t size : {0u, largest, largest + 100}) {
		std::vector<uint8_t> payload(size, 0x5a);
		auto f = size <= MSG_MAX_PAYLOAD ? frame(9, 44, 40, payload) : payload;
		push(44, 9, nl_message(f.size(), 9, f));
		ASSERT_EQ(msg_transport.recv_view(handles[0], &at, &len, &sender), 0) << size;
		EXPECT_EQ(len, f.size()) << size;
		if (len <= MSG_FRAME_BUF_SIZE)
			EXPECT_EQ(0, memcmp(at, f.data(), f.size())) << size;
	}
	EXPECT_EQ(msg_transport.recv_view(handles[0], &at, &len, &sender), -1);
}

/* A daemon that turns every connection away: what it says reaches the
 * program as errno and one line, however it says it. */
TEST(SimRefusal, TheDaemonsReasonBecomesTheError) {
	char tmpl[] = "/tmp/klumo-refuse-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string path = std::string(tmpl) + "/sim.sock";
	int lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
	ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	ASSERT_EQ(listen(lfd, 8), 0);
	setenv("KLUMO_SIM_SOCKET", path.c_str(), 1);
	unsetenv("KLUMO_BACKEND");

	const std::string long_reason(300, 'x');
	struct Case {
		int32_t status;
		uint32_t claimed; /* the length the packet says its reason has */
		std::string sent;
		int err;
		std::string shown;
	} cases[] = {
		{-EUSERS, 5, "hello", EUSERS, "hello"},
		{-EMFILE, 1000, "abc", EMFILE, "abc"}, /* claims more than it sent */
		{-EUSERS, 2, "abcdef", EUSERS, "ab"},  /* sent more than it claims */
		{0, 3, "abc", ECONNREFUSED, "abc"},    /* no error code in it */
		{-EUSERS, 300, long_reason, EUSERS, std::string(KLUMO_SIM_MAX_REASON, 'x')},
	};
	for (const Case &c : cases) {
		std::thread refuser([&] {
			int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
			klumo_sim_msg m{KLUMO_SIM_REFUSED, 0, c.claimed, c.status};
			std::vector<uint8_t> p(sizeof m);
			memcpy(p.data(), &m, sizeof m);
			p.insert(p.end(), c.sent.begin(), c.sent.end());
			(void)!send(fd, p.data(), p.size(), MSG_NOSIGNAL);
			close(fd);
		});
		::testing::internal::CaptureStderr();
		errno = 0;
		msg_ctx *ep = klumo_open(KLUMO_ID_AUTO);
		const int err = errno;
		const std::string said = ::testing::internal::GetCapturedStderr();
		refuser.join();
		EXPECT_EQ(ep, nullptr);
		klumo_close(ep);
		EXPECT_EQ(err, c.err) << c.sent;
		EXPECT_EQ(said, "klumo: klumo-sim refused the connection: " + c.shown + "\n");
	}
	close(lfd);
	unlink(path.c_str());
	rmdir(tmpl);
	unsetenv("KLUMO_SIM_SOCKET");
}

}  // namespace
