/*
 * The transport table over real netlink. The bus's protocol needs the
 * kernel module, so these run over NETLINK_USERSOCK, which every kernel has
 * and which routes between user ports the same way; they skip where that is
 * not available (as under qemu-user).
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <klumo/klumo.h>

#include "core/transport.h"
#include "fake_daemon.h"
#include "userspace/testing.h"
#include "util.h"

using klumo::testing::frame;
using klumo::testing::nl_message;

namespace {

/* A plain socket of the protocol, standing for another process. */
struct Raw {
	int fd = -1;
	uint32_t port = 0;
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
	~Raw() {
		if (fd >= 0)
			close(fd);
	}
	bool send_to(uint32_t port_to, const std::vector<uint8_t> &m) const {
		sockaddr_nl a{};
		a.nl_family = AF_NETLINK;
		a.nl_pid = port_to;
		return sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&a),
			      sizeof a) == static_cast<ssize_t>(m.size());
	}
};

class NetlinkTransport : public ::testing::Test {
protected:
	void SetUp() override {
		Raw probe(0);
		if (probe.fd < 0)
			GTEST_SKIP() << "no netlink user sockets here";
		klumo_testing_set_netlink_protocol(NETLINK_USERSOCK);
		setenv("KLUMO_BACKEND", "netlink", 1);
		base = 0x30000000u + static_cast<uint32_t>(getpid()) * 8u % 0x0fffffffu;
	}
	void TearDown() override {
		for (int h : handles)
			msg_transport.close(h);
		unsetenv("KLUMO_BACKEND");
		klumo_testing_set_netlink_protocol(KLUMO_NL_PROTOCOL);
	}
	void open_bound(uint32_t port) {
		for (int i = 0; i < 3; ++i) {
			int h = msg_transport.open();
			ASSERT_GT(h, 2);
			handles.push_back(h);
		}
		ASSERT_EQ(msg_transport.bind(handles[0], port, 0), 0);
	}
	uint32_t base = 0;
	std::vector<int> handles;
};

TEST_F(NetlinkTransport, EveryHandleSendsAsTheBoundPort) {
	Raw peer(base + 1);
	ASSERT_GE(peer.fd, 0);
	open_bound(base);
	auto f = frame(base, peer.port, 40, {'a', 'b', 'c'});
	for (int h : handles) {
		ASSERT_EQ(msg_transport.send(h, f.data(), f.size(), peer.port, 0, base), 0);
		uint8_t buf[128];
		sockaddr_nl from{};
		socklen_t fl = sizeof from;
		ssize_t n = recvfrom(peer.fd, buf, sizeof buf, 0,
				     reinterpret_cast<sockaddr *>(&from), &fl);
		ASSERT_EQ(n, 44);
		EXPECT_EQ(from.nl_pid, base);
		klumo::wire::NlHdr hdr;
		memcpy(&hdr, buf, sizeof hdr);
		EXPECT_EQ(hdr.len, 27u);
		EXPECT_EQ(hdr.type, 30);
		EXPECT_EQ(hdr.pid, base);
		EXPECT_EQ(0, memcmp(buf + 16, f.data(), f.size()));
	}
	/* No such port: the send fails rather than vanish. */
	EXPECT_NE(msg_transport.send(handles[0], f.data(), f.size(), base + 5, 0, base), 0);
}

/* Frames up to a bound go out copied behind their header, larger ones as
 * a vector: on either side of it the peer gets the header, the frame and
 * the zero fill to four bytes. */
TEST_F(NetlinkTransport, FramesOfEverySizeGoOutWhole) {
	Raw peer(base + 7);
	ASSERT_GE(peer.fd, 0);
	open_bound(base);
	std::vector<uint8_t> buf(16 + MSG_FRAME_BUF_SIZE + 64);
	for (size_t size : {0u, 1u, 3u, 1233u, 1255u, 1256u, 1257u, 1260u, 2000u, 8192u}) {
		std::vector<uint8_t> payload(size);
		for (size_t i = 0; i < size; ++i)
			payload[i] = static_cast<uint8_t>(i * 13 + size);
		auto f = frame(base, peer.port, 40, payload);
		ASSERT_EQ(msg_transport.send(handles[0], f.data(), f.size(), peer.port, 0, base), 0)
			<< size;
		std::fill(buf.begin(), buf.end(), 0xee);
		ssize_t n = recv(peer.fd, buf.data(), buf.size(), 0);
		const size_t fill = (4 - f.size() % 4) % 4;
		ASSERT_EQ(n, static_cast<ssize_t>(16 + f.size() + fill)) << size;
		klumo::wire::NlHdr hdr;
		memcpy(&hdr, buf.data(), sizeof hdr);
		EXPECT_EQ(hdr.len, f.size()) << size;
		EXPECT_EQ(0, memcmp(buf.data() + 16, f.data(), f.size())) << size;
		for (size_t i = 0; i < fill; ++i)
			EXPECT_EQ(buf[16 + f.size() + i], 0) << size;
	}
}

TEST_F(NetlinkTransport, BindTakesTheAskedPortOrFails) {
	Raw squatter(base + 2);
	ASSERT_GE(squatter.fd, 0);
	for (int i = 0; i < 3; ++i)
		handles.push_back(msg_transport.open());
	errno = 0;
	EXPECT_EQ(msg_transport.bind(handles[0], base + 2, 0), -1);
	EXPECT_EQ(errno, EADDRINUSE);
	EXPECT_EQ(msg_transport.bind(handles[0], 0, 0), -1) << "never an autobound port";
	auto f = frame(base, squatter.port, 40, {});
	EXPECT_NE(msg_transport.send(handles[0], f.data(), f.size(), squatter.port, 0, base), 0);
	uint8_t b[64];
	EXPECT_LT(recv(squatter.fd, b, sizeof b, MSG_DONTWAIT), 0) << "an unbound socket sent";
}

/* A send remembers that its handle names a bound socket; once the handle
 * is closed its number may come back for a socket that is not bound, and
 * that socket still sends nothing. */
TEST_F(NetlinkTransport, AReusedHandleNumberSendsAsItsNewSocket) {
	Raw peer(base + 6);
	ASSERT_GE(peer.fd, 0);
	open_bound(base);
	auto f = frame(base, peer.port, 40, {1});
	uint8_t b[64];
	for (int h : handles) {
		ASSERT_EQ(msg_transport.send(h, f.data(), f.size(), peer.port, 0, base), 0);
		ASSERT_GT(recv(peer.fd, b, sizeof b, 0), 0);
	}
	const std::vector<int> old = handles;
	for (int h : handles)
		msg_transport.close(h);
	handles.clear();
	for (int i = 0; i < 3; ++i)
		handles.push_back(msg_transport.open());
	ASSERT_EQ(std::vector<int>(handles.begin(), handles.end()), old)
		<< "the descriptor numbers were not reused";
	for (int h : handles) {
		errno = 0;
		EXPECT_EQ(msg_transport.send(h, f.data(), f.size(), peer.port, 0, base), -1);
		EXPECT_EQ(errno, ENOTCONN);
	}
	EXPECT_LT(recv(peer.fd, b, sizeof b, MSG_DONTWAIT), 0) << "an unbound socket sent";
}

TEST_F(NetlinkTransport, ReceiveNamesTheKernelStampedSenderAndSkipsBadInput) {
	Raw peer(base + 3);
	ASSERT_GE(peer.fd, 0);
	open_bound(base);
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE + 64, 0xee);
	uint32_t len = 0, sender = 0;
	EXPECT_EQ(msg_transport.recv(handles[0], buf.data(), MSG_FRAME_BUF_SIZE, &len, &sender),
		  -1);

	auto good = frame(peer.port, base, 40, {9, 8, 7});
	ASSERT_TRUE(peer.send_to(base, {1, 2, 3, 4, 5, 6, 7, 8})); /* short */
	ASSERT_TRUE(peer.send_to(base, nl_message(100, peer.port, std::vector<uint8_t>(50))));
	ASSERT_TRUE(peer.send_to(base, nl_message(good.size(), 4242, good))); /* forged pid */
	ASSERT_EQ(msg_transport.recv(handles[0], buf.data(), MSG_FRAME_BUF_SIZE, &len, &sender), 0);
	EXPECT_EQ(len, good.size());
	EXPECT_EQ(sender, peer.port);
	EXPECT_EQ(0, memcmp(buf.data(), good.data(), good.size()));
	EXPECT_EQ(msg_transport.recv(handles[0], buf.data(), MSG_FRAME_BUF_SIZE, &len, &sender),
		  -1);

	std::vector<uint8_t> big(9000, 0x5a);
	ASSERT_TRUE(peer.send_to(base, nl_message(big.size(), peer.port, big)));
	ASSERT_EQ(msg_transport.recv(handles[0], buf.data(), MSG_FRAME_BUF_SIZE, &len, &sender), 0);
	EXPECT_EQ(len, 9000u);
	for (size_t i = MSG_FRAME_BUF_SIZE; i < buf.size(); ++i)
		ASSERT_EQ(buf[i], 0xee) << i;
}

/* Small and large frames take different ways in, chosen by the size of the
 * frame before: every order of them arrives whole, and an oversized one
 * writes no byte past the capacity on either way. */
TEST_F(NetlinkTransport, FramesOfEverySizeInAnyOrderArriveWhole) {
	Raw peer(base + 4);
	ASSERT_GE(peer.fd, 0);
	open_bound(base);
	const size_t sizes[] = {3, 2000, 0, 250, 8000, 9000, 1, 9000, 7, 8192};
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE + 64);
	for (size_t size : sizes) {
		std::vector<uint8_t> payload(size);
		for (size_t i = 0; i < size; ++i)
			payload[i] = static_cast<uint8_t>(i * 7 + size);
		auto f = size <= MSG_MAX_PAYLOAD ? frame(peer.port, base, 40, payload) : payload;
		ASSERT_TRUE(peer.send_to(base, nl_message(f.size(), peer.port, f))) << size;
		std::fill(buf.begin(), buf.end(), 0xee);
		uint32_t len = 0, sender = 0;
		ASSERT_EQ(msg_transport.recv(handles[0], buf.data(), MSG_FRAME_BUF_SIZE, &len,
					     &sender),
			  0)
			<< size;
		EXPECT_EQ(len, f.size()) << size;
		EXPECT_EQ(sender, peer.port) << size;
		const size_t kept = f.size() < MSG_FRAME_BUF_SIZE ? f.size() : MSG_FRAME_BUF_SIZE;
		EXPECT_EQ(0, memcmp(buf.data(), f.data(), kept)) << size;
		for (size_t i = MSG_FRAME_BUF_SIZE; i < buf.size(); ++i)
			ASSERT_EQ(buf[i], 0xee) << size << " at " << i;
	}
}

struct Fill {
	const std::vector<uint8_t> *frame;
	int32_t result;
};

int32_t fill_from(void *at, void *arg) {
	const auto *f = static_cast<const Fill *>(arg);
	memcpy(at, f->frame->data(), f->frame->size());
	return f->result;
}

/* A frame written in place goes out whole, its header, frame and zero fill
 * to four bytes, on either side of the size that is built on the stack; a
 * fill that fails sends nothing and its error comes back. */
TEST_F(NetlinkTransport, FramesFilledInPlaceGoOutWhole) {
	ASSERT_NE(msg_transport.send_filled, nullptr);
	Raw peer(base + 5);
	ASSERT_GE(peer.fd, 0);
	open_bound(base);
	std::vector<uint8_t> buf(16 + MSG_FRAME_BUF_SIZE + 64);
	for (size_t size : {0u, 1u, 3u, 1255u, 1256u, 1257u, 1260u, 2000u, 8192u}) {
		std::vector<uint8_t> payload(size);
		for (size_t i = 0; i < size; ++i)
			payload[i] = static_cast<uint8_t>(i * 11 + size);
		auto f = frame(base, peer.port, 40, payload);
		Fill fill{&f, 0};
		ASSERT_EQ(msg_transport.send_filled(handles[1], f.size(), peer.port, 0, base,
						    fill_from, &fill),
			  0)
			<< size;
		std::fill(buf.begin(), buf.end(), 0xee);
		sockaddr_nl from{};
		socklen_t fl = sizeof from;
		ssize_t n = recvfrom(peer.fd, buf.data(), buf.size(), 0,
				     reinterpret_cast<sockaddr *>(&from), &fl);
		const size_t pad = (4 - f.size() % 4) % 4;
		ASSERT_EQ(n, static_cast<ssize_t>(16 + f.size() + pad)) << size;
		EXPECT_EQ(from.nl_pid, base);
		klumo::wire::NlHdr hdr;
		memcpy(&hdr, buf.data(), sizeof hdr);
		EXPECT_EQ(hdr.len, f.size()) << size;
		EXPECT_EQ(hdr.pid, base) << size;
		EXPECT_EQ(0, memcmp(buf.data() + 16, f.data(), f.size())) << size;
		for (size_t i = 0; i < pad; ++i)
			EXPECT_EQ(buf[16 + f.size() + i], 0) << size;

		Fill failing{&f, MSG_ERR_TOOLONG};
		EXPECT_EQ(msg_transport.send_filled(handles[0], f.size(), peer.port, 0, base,
						    fill_from, &failing),
			  MSG_ERR_TOOLONG)
			<< size;
		EXPECT_LT(recv(peer.fd, buf.data(), buf.size(), MSG_DONTWAIT), 0) << size;
	}
	std::vector<uint8_t> f(MSG_FRAME_BUF_SIZE + 1);
	Fill fill{&f, 0};
	EXPECT_EQ(msg_transport.send_filled(handles[0], f.size(), peer.port, 0, base, fill_from,
					    &fill),
		  -1)
		<< "longer than any frame";
	/* No such port: the send fails rather than vanish. */
	auto small = frame(base, base + 6, 40, {1});
	Fill to_nobody{&small, 0};
	EXPECT_EQ(msg_transport.send_filled(handles[0], small.size(), base + 6, 0, base, fill_from,
					    &to_nobody),
		  -1);
}

/* A frame read in place is where the view says, on four bytes, with the
 * kernel's stamp as its sender, past bad input; sizes up to the largest
 * frame arrive whole, and a longer message is reported at its length for
 * the core to refuse. */
TEST_F(NetlinkTransport, FramesReadInPlaceArriveWholePastBadInput) {
	ASSERT_NE(msg_transport.recv_view, nullptr);
	Raw peer(base + 6);
	ASSERT_GE(peer.fd, 0);
	open_bound(base);
	const void *at = nullptr;
	uint32_t len = 0, sender = 0;
	EXPECT_EQ(msg_transport.recv_view(handles[0], &at, &len, &sender), -1) << "nothing queued";

	auto good = frame(peer.port, base, 40, {9, 8, 7});
	ASSERT_TRUE(peer.send_to(base, {1, 2, 3, 4, 5, 6, 7, 8})); /* shorter than a header */
	ASSERT_TRUE(peer.send_to(base, nl_message(100, peer.port, std::vector<uint8_t>(50))));
	ASSERT_TRUE(peer.send_to(base, nl_message(good.size(), 4242, good))); /* forged pid */
	ASSERT_EQ(msg_transport.recv_view(handles[0], &at, &len, &sender), 0);
	EXPECT_EQ(len, good.size());
	EXPECT_EQ(sender, peer.port);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 4, 0u);
	EXPECT_EQ(0, memcmp(at, good.data(), good.size()));
	EXPECT_EQ(msg_transport.recv_view(handles[0], &at, &len, &sender), -1);

	const uint32_t largest = MSG_FRAME_BUF_SIZE - MSG_FRAME_OVERHEAD;
	for (uint32_t size : {0u, 1u, 1256u, 1257u, 4000u, largest - 1, largest, largest + 100}) {
		std::vector<uint8_t> payload(size);
		for (size_t i = 0; i < size; ++i)
			payload[i] = static_cast<uint8_t>(i * 5 + size);
		auto f = size <= MSG_MAX_PAYLOAD ? frame(peer.port, base, 40, payload) : payload;
		ASSERT_TRUE(peer.send_to(base, nl_message(f.size(), peer.port, f))) << size;
		ASSERT_EQ(msg_transport.recv_view(handles[0], &at, &len, &sender), 0) << size;
		EXPECT_EQ(len, f.size()) << size;
		EXPECT_EQ(sender, peer.port) << size;
		if (len <= MSG_FRAME_BUF_SIZE)
			EXPECT_EQ(0, memcmp(at, f.data(), f.size())) << size;
	}
}

}  // namespace

namespace {

/* Which bus an endpoint lands on, from the environment and the daemon's
 * default socket ($XDG_RUNTIME_DIR/klumo-sim.sock here). */
TEST(BackendChoice, SimWhenItsSocketAnswersElseTheKernelsBus) {
	Raw probe(0);
	if (probe.fd < 0)
		GTEST_SKIP() << "no netlink user sockets here";
	klumo_testing_set_netlink_protocol(NETLINK_USERSOCK);
	/* The stand-in protocol exists everywhere; the module's need not. */
	klumo_testing_set_kernel_bus(0);
	char tmpl[] = "/tmp/klumo-xdg-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string dir = tmpl, sock = dir + "/klumo-sim.sock";
	const char *old_xdg = getenv("XDG_RUNTIME_DIR");
	std::string saved = old_xdg ? old_xdg : "";
	setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
	unsetenv("KLUMO_SIM_SOCKET");

	auto backend_of_new_endpoint = [](const char *forced) -> std::string {
		if (forced)
			setenv("KLUMO_BACKEND", forced, 1);
		else
			unsetenv("KLUMO_BACKEND");
		msg_ctx *ep = klumo_open(KLUMO_ID_AUTO);
		std::string b = ep ? klumo_backend(ep) : "none";
		klumo_close(ep);
		unsetenv("KLUMO_BACKEND");
		return b;
	};
	EXPECT_EQ(backend_of_new_endpoint(nullptr), "netlink") << "no daemon socket";
	{
		klumo::testing::FakeDaemon live(sock);
		EXPECT_EQ(backend_of_new_endpoint(nullptr), "sim");
		EXPECT_EQ(backend_of_new_endpoint("netlink"), "netlink");
	}
	/* A socket file that nobody listens on any more. */
	klumo::testing::make_socket_file(sock);
	EXPECT_EQ(backend_of_new_endpoint(nullptr), "netlink");
	EXPECT_EQ(backend_of_new_endpoint("sim"), "none") << "a forced sim never falls back";

	unlink(sock.c_str());
	rmdir(dir.c_str());
	if (old_xdg)
		setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
	else
		unsetenv("XDG_RUNTIME_DIR");
	klumo_testing_set_kernel_bus(-1);
	klumo_testing_set_netlink_protocol(KLUMO_NL_PROTOCOL);
}

}  // namespace
