#include "bus.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <klumo/msg.h>

#include "core/frame.h"
#include "core/transport.h"
#include "frame_view.h"
#include "sim/protocol.h"
#include "userspace/socket.h"

namespace klumo::tools {

volatile sig_atomic_t g_stop = 0;

// The library's own choice (the same function its endpoints open by), so
// the command is always on the bus its endpoints and probes are on, and
// trusts a default socket only where they would.
BusTarget bus_target() {
	const char *forced = std::getenv("KLUMO_BACKEND");
	if (forced && *forced && std::strcmp(forced, "sim") != 0 &&
	    std::strcmp(forced, "netlink") != 0)
		throw UsageError{"KLUMO_BACKEND=" + std::string(forced) +
				 " names no bus: use netlink or sim, or unset it"};
	const transport::Choice c = transport::choose_backend();
	BusTarget t;
	t.sim = c.backend == transport::Backend::sim;
	t.fallback = c.fallback;
	if (t.sim) {
		t.sim_path = c.sim_path;
	} else {
		char path[PATH_MAX];
		t.sim_path = transport::default_sim_path(path, sizeof path) ? path : "";
	}
	t.refusal = c.refusal;
	return t;
}

std::string BusTarget::describe() const {
	if (sim)
		return "klumo-sim at " + sim_path;
	return "netlink protocol " + std::to_string(KLUMO_NL_PROTOCOL) + " (the kernel module)";
}

std::string BusTarget::refused() const {
	return "not using " + describe() + ": " + refusal +
	       " (start a klumo-sim of your own, or point KLUMO_SIM_SOCKET at a socket you trust)";
}

std::string BusTarget::next_step(int err) const {
	if (sim) {
		if (err == EACCES || err == EPERM)
			return "the socket belongs to another user; start a klumo-sim of your own, "
			       "or ask its owner for --world";
		// It runs, and says no: starting another would not help.
		if (err == EUSERS)
			return "it runs, and this user holds as many connections as its "
			       "--max-per-user allows; close some";
		if (err == EMFILE || err == ENFILE || err == EAGAIN)
			return "it runs, and is out of room for connections now; try again later";
		if (err != ENOENT && err != ECONNREFUSED && err != ENOTSOCK)
			return "it runs, and failed the request";
		return "start it: klumo-sim &, or point KLUMO_SIM_SOCKET at a running one";
	}
	if (err == EPROTONOSUPPORT)
		return "load the module (modprobe klumo, or insmod klumo.ko), or start klumo-sim "
		       "for the bus in user space";
	if (err == EACCES || err == EPERM)
		return "this needs more privilege on this system";
	return "check that the klumo module is loaded";
}

std::string bus_failure(const std::string &what, int err) {
	BusTarget t;
	try {
		t = bus_target();
	} catch (const UsageError &) {
	}
	if (!t.refusal.empty())
		return t.refused();
	return "cannot " + what + " on " + t.describe() + ": " + std::strerror(err) + " (" +
	       t.next_step(err) + ")";
}

namespace {

bool hung_up(int fd) {
	pollfd p{fd, POLLRDHUP, 0};
	return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

}  // namespace

int wait_readable(int fd, int ms) {
	pollfd p{fd, POLLIN, 0};
	for (;;) {
		if (g_stop)
			return 0;
		const int r = poll(&p, 1, ms);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return -1;
		if (r == 0)
			return 0;
		if (p.revents & POLLIN)
			return 1;
		return -1;  // POLLHUP, POLLERR, POLLNVAL without anything to read
	}
}

Probe::Probe(uint32_t port, uint32_t groups) : target_(bus_target()), buf_(MSG_FRAME_BUF_SIZE) {
	// The library would refuse too, with a line of its own: say it once.
	if (!target_.refusal.empty())
		throw BusError{target_.refused()};
	// The transport hands out a socket in threes (an endpoint's handles):
	// take all three so that the next open makes a socket of its own.
	int h[3];
	for (int &x : h)
		x = msg_transport.open();
	const int open_err = errno;
	for (int i = 1; i < 3; ++i)
		if (h[i] >= 0)
			msg_transport.close(h[i]);
	if (h[0] < 0)
		throw BusError{bus_failure("open a socket", open_err)};
	handle_ = h[0];
	if (msg_transport.prepare(handle_) != 0) {
		const int e = errno;
		msg_transport.close(handle_);
		throw BusError{bus_failure("set up a socket", e)};
	}
	bool bound = false;
	int err = 0;
	for (uint32_t n = 0; !bound && n < 511; ++n) {
		uint32_t p = port;
		if (port == 0)
			p = static_cast<uint32_t>(getpid()) % (1u << 22) + n * (1u << 22);
		if (p == MSG_KERNEL_ID || p == MSG_LOG_SERVICE_ID)
			continue;
		// Announces reach the probe, so it hears endpoints as they join.
		bound = msg_transport.bind(handle_, p, groups) == 0;
		err = errno;
		if (bound)
			port_ = p;
		if (port != 0 || err != EADDRINUSE)
			break;
	}
	if (!bound) {
		msg_transport.close(handle_);
		if (port != 0 && err == EADDRINUSE)
			throw BusError{"endpoint id " + std::to_string(port) + " is taken on " +
				       target_.describe()};
		throw BusError{bus_failure("bind a port", err)};
	}
	// The bus tells who sent each message when asked, once bound (netlink's
	// credentials, klumo-sim's stamp of the same): list -v shows it. A
	// probe that cannot ask still lists ids.
	if (transport::SocketRef s = transport::table_find(handle_))
		transport::want_credentials(*s);
}

Probe::~Probe() {
	if (handle_ >= 0)
		msg_transport.close(handle_);
}

void Probe::query() {
	std::vector<uint8_t> f(MSG_FRAME_BUF_SIZE, 0);
	msg_frame_build(f.data(), port_, MSG_ID_QUERY, nullptr, 0, MSG_KERNEL_ID);
	if (msg_transport.send(handle_, f.data(), MSG_FRAME_OVERHEAD, MSG_KERNEL_ID,
			       MSG_GROUP_QUERY, port_) != 0)
		throw BusError{bus_failure("send a query", errno)};
}

int Probe::send_to(uint32_t dst, uint32_t msg_id, const std::vector<uint8_t> &payload) {
	std::vector<uint8_t> f(MSG_FRAME_BUF_SIZE, 0);
	if (msg_frame_build(f.data(), port_, msg_id, payload.data(),
			    static_cast<uint32_t>(payload.size()), dst) != 0)
		return EMSGSIZE;
	errno = 0;
	if (msg_transport.send(handle_, f.data(),
			       static_cast<uint32_t>(payload.size()) + MSG_FRAME_OVERHEAD, dst, 0,
			       port_) != 0)
		return errno ? errno : EIO;
	return 0;
}

Probe::Creds Probe::creds(uint32_t endpoint) const {
	const auto it = creds_.find(endpoint);
	return it == creds_.end() ? Creds{} : it->second;
}

// The credentials of the message the probe received last, as libklumo's
// receive took them.
Probe::Creds Probe::last_creds() const {
	uint32_t c[3];
	if (!transport::last_credentials(handle_, c))
		return {};
	return Creds{c[0], c[1]};
}

void Probe::take(const uint8_t *frame, uint32_t len, uint32_t sender, const Creds &c) {
	const FrameView v = view_frame(frame, len);
	if (!v.complete || v.verdict != 0)
		return;
	if (v.msg_id == MSG_ID_WITHDRAW) {
		peers_.erase(sender);
		heard_.erase(sender);
		creds_.erase(sender);
		return;
	}
	if (v.msg_id == MSG_ID_RELEASE && sender == MSG_KERNEL_ID) {
		for (uint32_t gone : announced_ids(v)) {
			peers_.erase(gone);
			heard_.erase(gone);
			creds_.erase(gone);
		}
		return;
	}
	if (v.msg_id != MSG_ID_ANNOUNCE)
		return;
	std::vector<uint32_t> ids;
	for (uint32_t id : announced_ids(v))
		if (id >= MSG_ID_PUBLIC_MIN && id <= MSG_ID_RESERVED_MAX)
			ids.push_back(id);
	std::sort(ids.begin(), ids.end());
	ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
	heard_[sender] = true;
	// The kernel's messages carry no process: pid 0 is no one's.
	if (sender != MSG_KERNEL_ID && c.pid > 0)
		creds_[sender] = c;
	if (ids.empty())
		peers_.erase(sender);
	else
		peers_[sender] = ids;
}

bool Probe::recv_frame(std::vector<uint8_t> *frame, uint32_t *sender) {
	uint32_t len = 0;
	errno = 0;
	if (msg_transport.recv(handle_, buf_.data(), MSG_FRAME_BUF_SIZE, &len, sender) == -1) {
		if (errno == ECONNRESET)
			throw BusError{"the bus went away (" + target_.describe() + ")"};
		return false;
	}
	frame->assign(buf_.data(),
		      buf_.data() + (len < MSG_FRAME_BUF_SIZE ? len : MSG_FRAME_BUF_SIZE));
	return true;
}

bool Probe::pump(int ms) {
	bool got = false;
	for (;;) {
		const int r = wait_readable(handle_, got ? 0 : ms);
		if (r < 0)
			throw BusError{"the bus went away (" + target_.describe() + ")"};
		if (r == 0)
			return got;
		uint32_t len = 0, sender = 0;
		int n = 0;
		for (;;) {
			if (msg_transport.recv(handle_, buf_.data(), MSG_FRAME_BUF_SIZE, &len,
					       &sender) == -1)
				break;
			if (len <= MSG_FRAME_BUF_SIZE)
				take(buf_.data(), len, sender, last_creds());
			got = true;
			++n;
		}
		// Readable, yet nothing to take: klumo-sim's end of the socket
		// closed (a kill leaves no reset to read).
		if (n == 0) {
			if (errno == ECONNRESET || hung_up(handle_))
				throw BusError{"the bus went away (" + target_.describe() + ")"};
			return got;
		}
	}
}

}  // namespace klumo::tools
