// The taps: klumo-sim's, over its socket, and an nlmon device's, over a
// packet socket. Both give the netlink message as it crossed.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <klumo/msg.h>

#include "bus.h"
#include "output.h"
#include "sim/protocol.h"

namespace klumo::tools {

namespace {

constexpr std::size_t kTapPacket =
	sizeof(klumo_sim_msg) + sizeof(klumo_sim_tap) + KLUMO_SIM_MAX_PACKET;

class SimTap final : public TapSource {
public:
	SimTap(int conn, int tap, std::string path)
	    : conn_(conn), tap_(tap), path_(std::move(path)) {}
	~SimTap() override {
		close(tap_);
		close(conn_);
	}
	int fd() const override { return tap_; }
	std::string name() const override { return "klumo-sim at " + path_; }

	bool next(TapEvent *e) override {
		uint8_t buf[kTapPacket];
		const ssize_t n = recv(tap_, buf, sizeof buf, MSG_DONTWAIT);
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			return false;
		if (n <= 0)
			throw BusError{"the bus went away (klumo-sim at " + path_ + " stopped)"};
		klumo_sim_msg m;
		klumo_sim_tap x;
		if (static_cast<std::size_t>(n) < sizeof m + sizeof x)
			return false;
		std::memcpy(&m, buf, sizeof m);
		std::memcpy(&x, buf + sizeof m, sizeof x);
		if (m.op != KLUMO_SIM_FRAME)
			return false;
		e->time_ns = x.time_ns;
		e->routed = true;
		e->sender = m.port;
		e->dest = x.dest;
		e->group = m.group;
		e->status = m.status;
		e->dropped = x.dropped;
		e->message.assign(buf + sizeof m + sizeof x, buf + n);
		return true;
	}

private:
	int conn_;
	int tap_;
	std::string path_;
};

class NlmonTap final : public TapSource {
public:
	NlmonTap(int fd, std::string ifname, bool every)
	    : fd_(fd), ifname_(std::move(ifname)), every_(every) {}
	~NlmonTap() override { close(fd_); }
	int fd() const override { return fd_; }
	std::string name() const override { return ifname_; }

	bool next(TapEvent *e) override {
		for (;;) {
			uint8_t buf[65536];
			sockaddr_ll from{};
			socklen_t fl = sizeof from;
			const ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
						   reinterpret_cast<sockaddr *>(&from), &fl);
			if (n < 0 && (errno == EAGAIN || errno == EINTR))
				return false;
			if (n < 0)
				throw BusError{"cannot read " + ifname_ + ": " +
					       std::strerror(errno)};
			// nlmon carries every netlink protocol: keep the bus's.
			const uint16_t protocol = ntohs(from.sll_protocol);
			if (protocol != KLUMO_NL_PROTOCOL && !every_)
				continue;
			*e = TapEvent{};
			e->time_ns = now_ns();
			e->protocol = protocol;
			e->message.assign(buf, buf + n);
			return true;
		}
	}

private:
	int fd_;
	std::string ifname_;
	bool every_;
};

}  // namespace

std::unique_ptr<TapSource> open_sim_tap(const BusTarget &t) {
	// A tap reads everyone's frames: never from a daemon the library would
	// not trust with an endpoint.
	if (!t.refusal.empty())
		throw BusError{t.refused()};
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	if (t.sim_path.size() >= sizeof addr.sun_path)
		throw UsageError{"socket path too long: " + t.sim_path};
	std::memcpy(addr.sun_path, t.sim_path.c_str(), t.sim_path.size() + 1);
	const int conn = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (conn < 0)
		throw BusError{bus_failure("tap", errno)};
	if (connect(conn, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
		const int e = errno;
		close(conn);
		throw BusError{bus_failure("tap", e)};
	}
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
		const int e = errno;
		close(conn);
		throw BusError{bus_failure("tap", e)};
	}
	// Room for bursts: what does not fit is dropped, never waited for.
	int size = 1 << 20;
	setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
	setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

	klumo_sim_msg m{KLUMO_SIM_TAP, 0, 0, 0};
	iovec iov{&m, sizeof m};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = control;
	mh.msg_controllen = sizeof control;
	cmsghdr *c = CMSG_FIRSTHDR(&mh);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int));
	std::memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
	const ssize_t sent = sendmsg(conn, &mh, MSG_NOSIGNAL);
	const int send_err = errno;
	close(pair[1]);
	klumo_sim_msg reply{};
	if (sent < 0 || wait_readable(conn, 10000) != 1 ||
	    recv(conn, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply) ||
	    reply.op != KLUMO_SIM_TAPPING) {
		close(pair[0]);
		close(conn);
		throw BusError{bus_failure("tap", sent < 0 ? send_err : EPROTO)};
	}
	if (reply.status != 0) {
		close(pair[0]);
		close(conn);
		if (reply.status == -EPERM)
			throw BusError{"klumo-sim at " + t.sim_path +
				       " lets only its own user and root tap the bus"};
		throw BusError{bus_failure("tap", -reply.status)};
	}
	return std::make_unique<SimTap>(conn, pair[0], t.sim_path);
}

std::unique_ptr<TapSource> open_nlmon(const std::string &ifname, bool every_protocol) {
	const unsigned index = if_nametoindex(ifname.c_str());
	if (index == 0)
		throw BusError{"no interface " + ifname + " (make one: ip link add " + ifname +
			       " type nlmon && ip link set " + ifname + " up)"};
	const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
	if (fd < 0)
		throw BusError{"cannot open a packet socket for " + ifname + ": " +
			       std::strerror(errno) + " (capturing needs CAP_NET_RAW)"};
	sockaddr_ll sll{};
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = htons(ETH_P_ALL);
	sll.sll_ifindex = static_cast<int>(index);
	if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) {
		const int e = errno;
		close(fd);
		throw BusError{"cannot capture on " + ifname + ": " + std::strerror(e)};
	}
	return std::make_unique<NlmonTap>(fd, ifname, every_protocol);
}

}  // namespace klumo::tools
