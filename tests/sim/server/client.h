// A client of klumo-sim's protocol in the test's own process: a socket pair
// whose far end a server::Connection serves, spoken to packet by packet.
#ifndef KLUMO_TESTS_SIM_SERVER_CLIENT_H
#define KLUMO_TESTS_SIM_SERVER_CLIENT_H

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol.h"
#include "server/congestion.h"
#include "server/connection.h"
#include "server/port_map.h"
#include "server/tap_hub.h"
#include "server/workers.h"

namespace test {

using Bytes = std::vector<uint8_t>;
namespace server = klumo::sim::server;

struct Packet {
	klumo_sim_msg msg{};
	Bytes body;
	std::vector<int> fds;
};

// Sends one packet: the header, a body and descriptors to pass.
inline bool send_packet(int fd, const klumo_sim_msg &m, const Bytes &body = {},
			const std::vector<int> &fds = {}) {
	iovec iov[2] = {{const_cast<klumo_sim_msg *>(&m), sizeof m},
			{const_cast<uint8_t *>(body.data()), body.size()}};
	msghdr mh{};
	mh.msg_iov = iov;
	mh.msg_iovlen = body.empty() ? 1 : 2;
	alignas(cmsghdr) char ctl[CMSG_SPACE(8 * sizeof(int))] = {};
	if (!fds.empty()) {
		mh.msg_control = ctl;
		mh.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
		cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
		std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
	}
	return sendmsg(fd, &mh, MSG_NOSIGNAL) >= 0;
}

// One packet within `wait_ms`; nothing when none came or the peer closed.
inline std::optional<Packet> recv_packet(int fd, int wait_ms) {
	pollfd p{fd, POLLIN, 0};
	if (poll(&p, 1, wait_ms) != 1)
		return std::nullopt;
	Packet out;
	Bytes buf(KLUMO_SIM_MAX_PACKET + 64);
	alignas(cmsghdr) char ctl[CMSG_SPACE(8 * sizeof(int))];
	iovec iov{buf.data(), buf.size()};
	msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = ctl;
	mh.msg_controllen = sizeof ctl;
	const ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
	if (n < static_cast<ssize_t>(sizeof out.msg))
		return std::nullopt;
	std::memcpy(&out.msg, buf.data(), sizeof out.msg);
	out.body.assign(buf.begin() + sizeof out.msg, buf.begin() + n);
	for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
			for (std::size_t k = 0; k + sizeof(int) <= c->cmsg_len - CMSG_LEN(0);
			     k += sizeof(int)) {
				int d;
				std::memcpy(&d, CMSG_DATA(c) + k, sizeof d);
				out.fds.push_back(d);
			}
	return out;
}

// The daemon's shared parts, for connections made in the test, and its
// workers to serve them.
struct TestHub {
	server::TapHub taps;
	server::PortMap ports;
	server::Congestion congestion;
	server::Hub hub{taps, ports, congestion};
	server::Workers workers;
};

// A connection served by the hub's workers, and the client's ends: `conn`
// for requests and answers, `deliveries` for what the daemon delivers.
class Client {
public:
	explicit Client(TestHub &h, uid_t uid = geteuid()) : workers_(h.workers) {
		int pair[2];
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
			throw std::runtime_error("socketpair");
		conn = pair[0];
		served_ = std::make_unique<server::Connection>(h.hub, pair[1], uid);
		workers_.add(*served_);
	}
	~Client() {
		hang_up();
		workers_.wait_finished(*served_);
		if (deliveries >= 0)
			close(deliveries);
	}
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	void hang_up() {
		if (conn >= 0)
			close(conn);
		conn = -1;
	}
	bool done() const { return served_->done(); }

	// The answer to the request just sent, or nothing within `wait_ms`.
	std::optional<Packet> answer(int wait_ms = 5000) { return recv_packet(conn, wait_ms); }

	// BIND with a new delivery socket of `sndbuf` bytes (0: the default).
	// The BOUND answer.
	std::optional<Packet> bind(uint32_t port, uint32_t groups = 0, uint32_t flags = 0,
				   int sndbuf = 0) {
		int pair[2];
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) !=
		    0)
			return std::nullopt;
		if (sndbuf > 0)
			setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
		deliveries = pair[0];
		send_packet(conn, {KLUMO_SIM_BIND, port, groups, static_cast<int32_t>(flags)}, {},
			    {pair[1]});
		close(pair[1]);
		return answer();
	}

	// SEND of a netlink message; with `quiet`, no answer is asked for.
	void send(uint32_t port, uint32_t group, const Bytes &nl, bool quiet = false) {
		send_packet(conn,
			    {KLUMO_SIM_SEND, port, group,
			     quiet ? static_cast<int32_t>(KLUMO_SIM_F_QUIET) : 0},
			    nl);
	}

	// Every packet waiting on the delivery socket.
	std::vector<Packet> delivered(int wait_ms = 0) {
		std::vector<Packet> got;
		while (auto p = recv_packet(deliveries, got.empty() ? wait_ms : 0))
			got.push_back(std::move(*p));
		return got;
	}

	int conn = -1;
	int deliveries = -1;

private:
	server::Workers &workers_;
	std::unique_ptr<server::Connection> served_;
};

// A netlink message of `n` bytes as the bus sends it; its content does not
// matter to the daemon.
inline Bytes nl_message(std::size_t n, uint8_t fill = 0x5a) {
	Bytes b(n, fill);
	const uint32_t len = static_cast<uint32_t>(n - 16);
	std::memcpy(b.data(), &len, 4);
	return b;
}

// Open descriptors of this process.
inline int open_descriptors() {
	int n = 0;
	for (int fd = 0; fd < 4096; ++fd)
		n += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
	return n;
}

}  // namespace test

#endif
