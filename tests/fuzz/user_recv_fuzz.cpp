// libklumo's receive side. Over the sim backend, a whole endpoint: it is
// opened against a small stand-in for klumo-sim in this file, the input
// becomes packets on the endpoint's delivery socket, and klumo_dispatch
// takes them through the backend's recv, the core's checks, the control
// handlers and a handler attached with klumo_attach. Over netlink (where
// user netlink sockets exist: not under qemu-user), the transport table's
// recv on a socket of NETLINK_USERSOCK, fed by a second socket.
//
// The first byte chooses the backend and between raw packets and messages
// that the input describes (fuzz.h).
//
// Checked besides the sanitizers: a sound frame of the watched id reaches
// the handler once with its payload and sender, and nothing else does;
// every packet the endpoint sends the daemon is a sound message of the
// bus; descriptors that arrive with a packet are not kept; the netlink recv
// hands out exactly the messages whose header is true to their length, with
// their declared length, their stamped sender and no byte written past the
// buffer.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <klumo/klumo.h>

#include "core/context.h"
#include "core/transport.h"
#include "fuzz.h"
#include "sim/protocol.h"
#include "userspace/testing.h"

using namespace fuzz;

namespace {

constexpr uint32_t kSimSenders[] = {0, 1000, 1001, 0xfffff000u};

// --- a stand-in for klumo-sim: one client, which it binds and whose sends
// it checks and acknowledges ---------------------------------------------

struct Daemon {
	std::string dir;
	std::string path;
	int listen_fd = -1;
	std::atomic<int> delivery{-1};
	std::thread thread;

	void start() {
		char tmpl[] = "/tmp/klumo-fuzz-XXXXXX";
		FUZZ_CHECK(mkdtemp(tmpl));
		dir = tmpl;
		path = dir + "/sim.sock";
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
		listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		FUZZ_CHECK(listen_fd >= 0);
		FUZZ_CHECK(bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
		FUZZ_CHECK(listen(listen_fd, 1) == 0);
		thread = std::thread([this] { serve(); });
	}

	void stop() {
		if (thread.joinable())
			thread.join();
		if (int fd = delivery.exchange(-1); fd >= 0)
			close(fd);
		close(listen_fd);
		unlink(path.c_str());
		rmdir(dir.c_str());
	}

	static void reply(int conn, uint32_t op, uint32_t port) {
		const klumo_sim_msg m{op, port, 0, 0};
		FUZZ_CHECK(send(conn, &m, sizeof m, MSG_NOSIGNAL) == sizeof m);
	}

	void serve() {
		const int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
		FUZZ_CHECK(conn >= 0);
		std::vector<uint8_t> buf(KLUMO_SIM_MAX_PACKET + 1);
		for (;;) {
			alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
			iovec iov{buf.data(), buf.size()};
			msghdr mh{};
			mh.msg_iov = &iov;
			mh.msg_iovlen = 1;
			mh.msg_control = ctl;
			mh.msg_controllen = sizeof ctl;
			const ssize_t n = recvmsg(conn, &mh, MSG_CMSG_CLOEXEC);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;  // the endpoint closed
			FUZZ_CHECK(static_cast<size_t>(n) >= sizeof(klumo_sim_msg));
			FUZZ_CHECK(!(mh.msg_flags & MSG_TRUNC));
			klumo_sim_msg m;
			std::memcpy(&m, buf.data(), sizeof m);
			if (m.op == KLUMO_SIM_BIND) {
				cmsghdr *c = CMSG_FIRSTHDR(&mh);
				FUZZ_CHECK(c && c->cmsg_type == SCM_RIGHTS);
				int fd;
				std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
				delivery = fd;
				reply(conn, KLUMO_SIM_BOUND, m.port);
			} else {
				FUZZ_CHECK(m.op == KLUMO_SIM_SEND);
				checked_outgoing(buf.data() + sizeof m,
						 static_cast<size_t>(n) - sizeof m);
				reply(conn, KLUMO_SIM_SENT, m.port);
			}
		}
		close(conn);
	}
};

Daemon g_daemon;
msg_ctx *g_ep;

struct Call {
	Bytes payload;
	uint32_t sender;
};
std::vector<Call> g_calls;

void on_watched(void *arg, msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length,
		uint32_t sender) {
	FUZZ_CHECK(arg == &g_calls && ctx == g_ep && msg_id == kWatchedId);
	g_calls.push_back({copy_payload(payload, length), sender});
}

// --- netlink: one bound socket of the transport table and a plain one that
// writes to it -------------------------------------------------------------

int g_nl_handle = -1;
int g_nl_writer = -1;
uint32_t g_nl_port;
uint32_t g_nl_writer_port;
int g_spare_fd = -1;  // what packets carry as descriptors

void open_netlink() {
	const int w = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
	sockaddr_nl a{};
	a.nl_family = AF_NETLINK;
	socklen_t len = sizeof a;
	if (w < 0 || bind(w, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
	    getsockname(w, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
		if (w >= 0)
			close(w);
		return;  // no user netlink sockets here
	}
	g_nl_writer = w;
	g_nl_writer_port = a.nl_pid;

	setenv("KLUMO_BACKEND", "netlink", 1);
	klumo_testing_set_netlink_protocol(NETLINK_USERSOCK);
	int handles[3];
	for (int &h : handles) {
		h = msg_transport.open();
		FUZZ_CHECK(h > 0);
	}
	// Ports are shared by every process on the machine: one of our own.
	for (uint32_t i = 0; i < 64 && g_nl_handle < 0; ++i) {
		const uint32_t port =
			0x5a000000u + (static_cast<uint32_t>(getpid()) << 6) % 0x00ffffc0u + i;
		if (msg_transport.bind(handles[0], port, 0) == 0) {
			g_nl_handle = handles[0];
			g_nl_port = port;
		}
	}
	FUZZ_CHECK(g_nl_handle > 0);
	msg_transport.close(handles[1]);
	msg_transport.close(handles[2]);
	klumo_testing_set_netlink_protocol(KLUMO_NL_PROTOCOL);
}

std::size_t open_descriptors() {
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return 0;
	std::size_t n = 0;
	while (readdir(d))
		++n;
	closedir(d);
	return n;
}

// One packet onto a socket, with `fds` descriptors (at most six).
void send_descriptors(int sock, const Bytes &packet, int fds) {
	iovec iov{const_cast<uint8_t *>(packet.data()), packet.size()};
	msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	alignas(cmsghdr) char ctl[CMSG_SPACE(6 * sizeof(int))];
	if (fds > 0) {
		std::memset(ctl, 0, sizeof ctl);
		mh.msg_control = ctl;
		mh.msg_controllen = CMSG_SPACE(fds * sizeof(int));
		cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(fds * sizeof(int));
		const int six[6] = {g_spare_fd, g_spare_fd, g_spare_fd,
				    g_spare_fd, g_spare_fd, g_spare_fd};
		std::memcpy(CMSG_DATA(c), six, fds * sizeof(int));
	}
	FUZZ_CHECK(sendmsg(sock, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) ==
		   static_cast<ssize_t>(packet.size()));
}

// Linux drops the descriptors a receiver has no room for; qemu-user
// installs them all and loses the rest, which is not the library's leak.
int descriptors_worth_sending() {
	int sp[2];
	FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) == 0);
	send_descriptors(sp[0], Bytes{1}, 6);
	const std::size_t before = open_descriptors();
	uint8_t byte;
	iovec iov{&byte, 1};
	alignas(cmsghdr) char ctl[CMSG_SPACE(4 * sizeof(int))];
	msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = ctl;
	mh.msg_controllen = sizeof ctl;
	FUZZ_CHECK(recvmsg(sp[1], &mh, MSG_CMSG_CLOEXEC) == 1);
	for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		for (std::size_t i = 0; (i + 1) * sizeof(int) <= c->cmsg_len - CMSG_LEN(0); ++i) {
			int fd;
			std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
			close(fd);
		}
	}
	const bool dropped = open_descriptors() == before;
	close(sp[0]);
	close(sp[1]);
	return dropped ? 6 : 4;
}

int g_max_fds;

// One packet onto the endpoint's delivery socket.
void deliver(const Bytes &packet, int fds) { send_descriptors(g_daemon.delivery, packet, fds); }

void teardown() {
	klumo_close(g_ep);
	g_daemon.stop();
	if (g_nl_handle > 0)
		msg_transport.close(g_nl_handle);
	if (g_nl_writer >= 0)
		close(g_nl_writer);
	close(g_spare_fd);
}

void setup() {
	g_daemon.start();
	setenv("KLUMO_SIM_SOCKET", g_daemon.path.c_str(), 1);
	setenv("KLUMO_BACKEND", "sim", 1);
	g_ep = klumo_open(KLUMO_ID_AUTO);
	FUZZ_CHECK(g_ep);
	FUZZ_CHECK(klumo_attach(g_ep, kWatchedId, on_watched, &g_calls, nullptr) == 0);
	FUZZ_CHECK(g_daemon.delivery >= 0);
	open_netlink();
	unsetenv("KLUMO_BACKEND");
	g_spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	FUZZ_CHECK(g_spare_fd >= 0);
	g_max_fds = descriptors_worth_sending();
	std::atexit(teardown);
}

void sim_input(Reader &r, bool raw) {
	for (int i = 0; i < 8 && !r.empty(); ++i) {
		const uint8_t wrap = r.u8();
		// Above four, more than the receiver has room for.
		const int fds = ((wrap >> 4) & 7) % (g_max_fds + 1);
		const std::size_t fds_before = fds ? open_descriptors() : 0;
		const std::size_t calls = g_calls.size();
		if (raw) {
			// Whatever it is, even a sound frame the fuzzer put together.
			deliver(r.bytes(r.u16() % (KLUMO_SIM_MAX_PACKET + 64)), fds);
			FUZZ_CHECK(klumo_dispatch(g_ep) >= 0);
		} else {
			const uint32_t sender = kSimSenders[wrap & 3];
			const uint32_t op = wrap & 0x80 ? r.u32() : uint32_t{KLUMO_SIM_DELIVER};
			const klumo_sim_msg head{op, sender, r.u8() % 4u, 0};
			const BusMessage m = read_message(r, sender);
			Bytes packet(sizeof head);
			std::memcpy(packet.data(), &head, sizeof head);
			packet.insert(packet.end(), m.bytes.begin(), m.bytes.end());
			deliver(packet, fds);
			FUZZ_CHECK(klumo_dispatch(g_ep) >= 0);
			if (m.sound && op == KLUMO_SIM_DELIVER && m.msg_id == kWatchedId) {
				FUZZ_CHECK(g_calls.size() == calls + 1);
				FUZZ_CHECK(g_calls.back().payload == m.payload);
				FUZZ_CHECK(g_calls.back().sender == sender);
			} else {
				FUZZ_CHECK(g_calls.size() == calls);
			}
		}
		if (fds)
			FUZZ_CHECK(open_descriptors() == fds_before);
	}
}

void netlink_input(Reader &r, bool raw) {
	for (int i = 0; i < 8 && !r.empty(); ++i) {
		const Bytes msg = raw ? r.bytes(r.u16() % (KLUMO_SIM_MAX_PACKET + 64))
				      : read_message(r, g_nl_writer_port).bytes;
		if (msg.empty())
			continue;  // netlink refuses to send nothing (ENODATA)
		sockaddr_nl to{};
		to.nl_family = AF_NETLINK;
		to.nl_pid = g_nl_port;
		FUZZ_CHECK(sendto(g_nl_writer, msg.data(), msg.size(), 0,
				  reinterpret_cast<sockaddr *>(&to),
				  sizeof to) == static_cast<ssize_t>(msg.size()));

		constexpr std::size_t kGuard = 64;
		Bytes buf(MSG_FRAME_BUF_SIZE + kGuard, 0xee);
		uint32_t len = 0xdeadbeef, sender = 0xdeadbeef;
		const int got = msg_transport.recv(g_nl_handle, buf.data(), MSG_FRAME_BUF_SIZE,
						   &len, &sender);
		const bool framed =
			msg.size() >= kNlHdr && get32(msg.data()) <= msg.size() - kNlHdr;
		FUZZ_CHECK((got == 0) == framed);
		for (std::size_t k = MSG_FRAME_BUF_SIZE; k < buf.size(); ++k)
			FUZZ_CHECK(buf[k] == 0xee);
		if (framed) {
			FUZZ_CHECK(len == get32(msg.data()) && sender == g_nl_writer_port);
			const std::size_t n = std::min<std::size_t>(len, MSG_FRAME_BUF_SIZE);
			FUZZ_CHECK(std::memcmp(buf.data(), msg.data() + kNlHdr, n) == 0);
		} else {
			FUZZ_CHECK(len == 0xdeadbeef && sender == 0xdeadbeef);
		}
		FUZZ_CHECK(msg_transport.recv(g_nl_handle, buf.data(), MSG_FRAME_BUF_SIZE, &len,
					      &sender) == -1);
	}
}

// Every input starts from an endpoint that knows no peer.
void forget_peers() {
	std::vector<uint32_t> ids;
	for (msg_list_head *n = g_ep->peers.next; n != &g_ep->peers; n = n->next)
		ids.push_back(reinterpret_cast<msg_peer_entry *>(n)->peer_id);
	for (uint32_t id : ids)
		FUZZ_CHECK(msg_on_withdraw(g_ep, nullptr, 0, id) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static const bool ready = (setup(), true);
	(void)ready;
	Reader r(data, size);
	const uint8_t mode = r.u8();
	const bool raw = (mode & 0x0f) == 0;
	if ((mode & 0x10) && g_nl_handle > 0)
		netlink_input(r, raw);
	else
		sim_input(r, raw);
	forget_peers();
	g_calls.clear();
	return 0;
}
