/*
 * The development bus: one connection to klumo-sim's socket is one netlink
 * socket of the emulated family. Requests (BIND, SEND) go on the connection
 * and are answered there in order; frames arrive on a socket pair whose far
 * end the daemon receives with the BIND. The daemon stamps the sender's
 * port on every delivery, as the kernel does.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <klumo/msg.h>

#include "sim/protocol.h"
#include "socket.h"
#include "testing.h"
#include "wait.h"
#include "wire.h"

namespace klumo::transport::sim {

namespace {

int timeout_seconds = 10; /* atomic */
constexpr int kMaxSkipped = 64;
/* Bytes one connection sends unanswered before a send waits for the
 * daemon's word: well inside the room the daemon keeps at a full receiver
 * for sends already counted as delivered. */
constexpr uint32_t kQuietWindow = 64 * 1024;

/* Descriptors that arrived with a message were never asked for: close them
 * rather than leak them. */
void drop_descriptors(msghdr &m) {
	for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < n; ++i) {
			int fd;
			memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
			::close(fd);
		}
	}
}

/* The daemon turned the connection away: say why, once, as it said it. */
int refused(Socket &s, const klumo_sim_msg &msg, const char *reason, size_t len) {
	s.broken = true;
	if (len > msg.group)
		len = msg.group;
	if (len > KLUMO_SIM_MAX_REASON)
		len = KLUMO_SIM_MAX_REASON; /* what arrived beyond was cut off */
	fprintf(stderr, "klumo: klumo-sim refused the connection: %.*s\n", static_cast<int>(len),
		reason);
	errno = msg.status < 0 ? -msg.status : ECONNREFUSED;
	return -1;
}

/* Reads one packet from the connection: an answer, or a refusal (which may
 * have arrived before any request). With `wait`, blocks up to the answer
 * timeout set on the connection. A descriptor that came with it goes to
 * `*passed` when asked for, else is closed. Returns its length, 0 when the
 * daemon closed, -1 when nothing came. */
ssize_t read_answer(Socket &s, klumo_sim_msg *msg, char *reason, size_t reason_len,
		    bool wait = false, int *passed = nullptr) {
	iovec iov[2] = {{msg, sizeof *msg}, {reason, reason_len}};
	alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 4)];
	msghdr m{};
	m.msg_iov = iov;
	m.msg_iovlen = 2;
	m.msg_control = ctl;
	m.msg_controllen = sizeof ctl;
	ssize_t n;
	bool reset_seen = false;
	/* A signal ends the receive however much of its timeout is left (the
	 * connection's SO_RCVTIMEO); the rest is waited out here. */
	const int64_t deadline =
		wait ? klumo::wait::now_ms() + 1000 * static_cast<int64_t>(s.answer_timeout) : 0;
	for (;;) {
		n = ::recvmsg(s.conn, &m, (wait ? 0 : MSG_DONTWAIT) | MSG_TRUNC | MSG_CMSG_CLOEXEC);
		if (n < 0 && errno == EINTR) {
			if (!wait)
				continue;
			pollfd p{s.conn, POLLIN, 0};
			int r = klumo::wait::poll_one(&p, klumo::wait::left_ms(deadline));
			if (r == 0)
				errno = EAGAIN; /* the answer's time is up */
			if (r <= 0)
				return -1;
			continue;
		}
		/* A daemon that closes with our request unread leaves a reset,
		 * reported once and ahead of what it sent before closing. */
		if (n < 0 && errno == ECONNRESET && !reset_seen) {
			reset_seen = true;
			continue;
		}
		break;
	}
	if (n > 0 && passed != nullptr) {
		cmsghdr *c = CMSG_FIRSTHDR(&m);
		if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
		    c->cmsg_len == CMSG_LEN(sizeof(int)) && CMSG_NXTHDR(&m, c) == nullptr) {
			memcpy(passed, CMSG_DATA(c), sizeof *passed);
			return n;
		}
	}
	if (n > 0)
		drop_descriptors(m);
	return n;
}

/* The answer timeout, as the connection's receive timeout: the wait for an
 * answer is then the receive itself, with no poll before it. */
int arm_timeout(Socket &s) {
	int want = __atomic_load_n(&timeout_seconds, __ATOMIC_RELAXED);
	if (s.answer_timeout == want)
		return 0;
	timeval tv{want, 0};
	if (setsockopt(s.conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
		return -1;
	s.answer_timeout = want;
	return 0;
}

/* Waits for the daemon's answer to the request just sent. Any failure leaves
 * the connection out of step with its answers, so it is marked broken. */
int await_answer(Socket &s, uint32_t op, klumo_sim_msg *out, int *passed = nullptr) {
	klumo_sim_msg msg{};
	char reason[KLUMO_SIM_MAX_REASON];
	ssize_t n = read_answer(s, &msg, reason, sizeof reason, true, passed);
	if (n < 0) {
		s.broken = true;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			errno = ETIMEDOUT;
		return -1;
	}
	if (n > 0 && passed != nullptr && *passed >= 0 && msg.op != KLUMO_SIM_BOUND) {
		::close(*passed);
		*passed = -1;
	}
	if (n >= static_cast<ssize_t>(sizeof msg) && msg.op == KLUMO_SIM_REFUSED)
		return refused(s, msg, reason, static_cast<size_t>(n) - sizeof msg);
	if (n != static_cast<ssize_t>(sizeof msg) || msg.op != op) {
		s.broken = true;
		errno = n == 0 ? ECONNRESET : EPROTO;
		return -1;
	}
	*out = msg;
	return 0;
}

/* Whether the daemon's map shows `port` bound: 1 yes, 0 no, -1 when it
 * kept changing under the look. */
int port_bound(const klumo_sim_ports *map, uint32_t port) {
	for (int tries = 0; tries < 64; ++tries) {
		uint32_t before = __atomic_load_n(&map->seq, __ATOMIC_ACQUIRE);
		if ((before & 1u) != 0)
			continue;
		int found = 0;
		uint32_t h = klumo_sim_port_hash(port);
		for (uint32_t i = 0; i < KLUMO_SIM_PORT_SLOTS; ++i) {
			const klumo_sim_port_slot &slot =
				map->slots[(h + i) % KLUMO_SIM_PORT_SLOTS];
			/* Acquire loads: the second look at seq cannot come first. */
			uint32_t state = __atomic_load_n(&slot.state, __ATOMIC_ACQUIRE);
			if (state == KLUMO_SIM_PORT_EMPTY)
				break;
			if (state == KLUMO_SIM_PORT_BOUND &&
			    __atomic_load_n(&slot.port, __ATOMIC_ACQUIRE) == port) {
				found = 1;
				break;
			}
		}
		if (__atomic_load_n(&map->seq, __ATOMIC_ACQUIRE) == before)
			return found;
	}
	return -1;
}

/* Maps the daemon's map of bound ports from the descriptor its BOUND
 * carried, and closes the descriptor. The map is the daemon's own, handed
 * over, never found by a path: no stale or planted file can stand in. */
void map_ports(Socket &s, int fd) {
	struct stat st {};
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
	    st.st_size >= static_cast<off_t>(sizeof(klumo_sim_ports))) {
		void *m = ::mmap(nullptr, sizeof(klumo_sim_ports), PROT_READ, MAP_SHARED, fd, 0);
		if (m != MAP_FAILED) {
			if (static_cast<const klumo_sim_ports *>(m)->slots_count ==
			    KLUMO_SIM_PORT_SLOTS) {
				s.port_map = m;
				s.port_map_len = sizeof(klumo_sim_ports);
			} else {
				::munmap(m, sizeof(klumo_sim_ports));
			}
		}
	}
	::close(fd);
}

/* Sends a request and, unless answer_op is 0 (a quiet send), waits for
 * its answer. */
int request(Socket &s, const klumo_sim_msg &req, iovec *body, int nbody, int pass_fd,
	    uint32_t answer_op, klumo_sim_msg *answer, int *passed = nullptr) {
	if (s.broken) {
		errno = ECONNRESET;
		return -1;
	}
	iovec iov[4];
	iov[0] = {const_cast<klumo_sim_msg *>(&req), sizeof req};
	for (int i = 0; i < nbody; ++i)
		iov[1 + i] = body[i];
	msghdr m{};
	m.msg_iov = iov;
	m.msg_iovlen = static_cast<size_t>(1 + nbody);
	alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
	if (pass_fd >= 0) {
		memset(ctl, 0, sizeof ctl);
		m.msg_control = ctl;
		m.msg_controllen = sizeof ctl;
		cmsghdr *c = CMSG_FIRSTHDR(&m);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &pass_fd, sizeof pass_fd);
	}
	ssize_t n;
	do {
		n = ::sendmsg(s.conn, &m, MSG_NOSIGNAL);
	} while (n < 0 && errno == EINTR);
	if (n < 0) {
		/* A daemon that turned us away has said why before closing. */
		int saved = errno;
		klumo_sim_msg msg{};
		char reason[KLUMO_SIM_MAX_REASON];
		ssize_t got = read_answer(s, &msg, reason, sizeof reason);
		if (got >= static_cast<ssize_t>(sizeof msg) && msg.op == KLUMO_SIM_REFUSED)
			return refused(s, msg, reason, static_cast<size_t>(got) - sizeof msg);
		s.broken = true;
		errno = saved;
		return -1;
	}
	if (answer_op == 0)
		return 0;
	return await_answer(s, answer_op, answer, passed);
}

}  // namespace

int create(Socket &s, const char *path) {
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	size_t len = strlen(path);
	if (len == 0 || len >= sizeof addr.sun_path) {
		errno = ENAMETOOLONG;
		return -1;
	}
	memcpy(addr.sun_path, path, len + 1);

	int conn = move_high(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
	if (conn < 0)
		return -1;
	if (::connect(conn, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
		int saved = errno;
		::close(conn);
		errno = saved;
		return -1;
	}
	int pair[2];
	if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
		int saved = errno;
		::close(conn);
		errno = saved;
		return -1;
	}
	int ours = move_high(pair[0]);
	if (ours < 0) {
		int saved = errno;
		::close(pair[1]);
		::close(conn);
		errno = saved;
		return -1;
	}
	s.backend = Backend::sim;
	s.opener = getpid();
	s.conn = conn;
	s.daemon_end = pair[1];
	s.primary = ours;
	return ours;
}

int bind(Socket &s, uint32_t port, uint32_t groups) {
	MutexGuard g(s.conn_mu);
	if (s.daemon_end < 0) {
		errno = EINVAL; /* bound already */
		return -1;
	}
	/* Offers to send without waiting where the daemon's map of bound ports
	 * tells the result (sim/protocol.h); the map comes with the BOUND.
	 * Asks for each delivery's sender credentials too (a few bytes each),
	 * so that an endpoint can ask who sent a frame whenever it likes. */
	klumo_sim_msg req{KLUMO_SIM_BIND, port, groups,
			  static_cast<int32_t>(KLUMO_SIM_F_QUIET | KLUMO_SIM_F_CREDS)};
	klumo_sim_msg ans{};
	if (arm_timeout(s) != 0)
		return -1;
	int map_fd = -1;
	if (request(s, req, nullptr, 0, s.daemon_end, KLUMO_SIM_BOUND, &ans, &map_fd) != 0) {
		if (map_fd >= 0)
			::close(map_fd);
		return -1;
	}
	if (map_fd >= 0) {
		if (ans.status == 0 && (ans.group & KLUMO_SIM_F_QUIET) != 0 &&
		    s.port_map == nullptr)
			map_ports(s, map_fd);
		else
			::close(map_fd);
	}
	s.sim_creds = ans.status == 0 && (ans.group & KLUMO_SIM_F_CREDS) != 0;
	if (ans.status != 0) {
		errno = ans.status < 0 ? -ans.status : EPROTO;
		return -1;
	}
	if (ans.port != port) {
		/* A port we did not ask for would make the endpoint's id a lie. */
		s.broken = true;
		errno = EPROTO;
		return -1;
	}
	::close(s.daemon_end);
	s.daemon_end = -1;
	return 0;
}

int set_size(Socket &s, int32_t size) {
	/* Deliveries queue in the far end's send buffer: give it the floor. */
	MutexGuard g(s.conn_mu);
	if (s.daemon_end < 0)
		return 0;
	int cur = 0;
	socklen_t len = sizeof cur;
	if (getsockopt(s.daemon_end, SOL_SOCKET, SO_SNDBUF, &cur, &len) != 0)
		return -1;
	if (cur >= size)
		return 0;
	return setsockopt(s.daemon_end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0 ? 0 : -1;
}

int send(Socket &s, const void *frame, uint32_t length, uint32_t dst, uint32_t group_mask,
	 uint32_t src) {
	uint32_t group = group_of(group_mask);
	klumo_sim_msg req{KLUMO_SIM_SEND, group != 0 ? 0u : dst, group, 0};
	wire::NlHdr hdr = wire::make_header(length, src);
	static const uint8_t zeros[4] = {0, 0, 0, 0};
	iovec body[3] = {
		{&hdr, sizeof hdr},
		{const_cast<void *>(frame), length},
		{const_cast<uint8_t *>(zeros), wire::fill_for(length)},
	};
	klumo_sim_msg ans{};
	MutexGuard g(s.conn_mu);
	/* A unicast to a port the map shows bound would be answered 0: the
	 * daemon is not asked. Any other port waits for its word, so an
	 * unknown port is refused as netlink refuses it. A send to the kernel
	 * (port 0, and every broadcast) waits too: netlink runs the kernel's
	 * input before sendmsg returns, and a caller may rely on the kernel
	 * having seen the message by then. */
	const uint32_t port = req.port;
	/* What goes out unanswered is bounded: the daemon keeps room for
	 * that much at a full receiver, and a send past it waits for the word
	 * on everything before it, with the map then up to date. */
	const uint32_t wire_len = length + static_cast<uint32_t>(sizeof hdr);
	if (s.port_map != nullptr && port != 0 && s.quiet_bytes + wire_len <= kQuietWindow &&
	    port_bound(static_cast<const klumo_sim_ports *>(s.port_map), port) == 1) {
		req.status = KLUMO_SIM_F_QUIET;
		int r = request(s, req, body, 3, -1, 0, nullptr);
		if (r == 0) {
			s.quiet_pending = true;
			s.quiet_bytes += wire_len;
		}
		return r;
	}
	if (arm_timeout(s) != 0)
		return -1;
	if (request(s, req, body, 3, -1, KLUMO_SIM_SENT, &ans) != 0)
		return -1;
	s.quiet_pending = false; /* answered after everything before it */
	s.quiet_bytes = 0;
	if (ans.status != 0) {
		errno = ans.status < 0 ? -ans.status : EPROTO;
		return -1;
	}
	return 0;
}

void finish(Socket &s) {
	/* A child's close must not end its parent's connection: shutdown acts
	 * on the socket that both share. */
	if (s.broken || s.opener != getpid())
		return;
	s.quiet_pending = false;
	/* The daemon serves a connection in order: once it has seen the end of
	 * ours, it has delivered everything before, released the port, and
	 * closes its side. So the port is free when the close returns, as a
	 * netlink socket's is. */
	if (::shutdown(s.conn, SHUT_WR) != 0 || arm_timeout(s) != 0)
		return;
	char byte;
	while (::recv(s.conn, &byte, sizeof byte, 0) > 0) {
	}
}

int recv(Socket &s, int fd, void *buffer, uint32_t capacity, uint32_t *length, uint32_t *sender) {
	for (int skipped = 0; skipped < kMaxSkipped; ++skipped) {
		klumo_sim_msg msg{};
		klumo_sim_creds creds{};
		const size_t creds_len = s.sim_creds ? sizeof creds : 0;
		wire::NlHdr hdr{};
		iovec iov[4] = {{&msg, sizeof msg},
				{&creds, creds_len},
				{&hdr, sizeof hdr},
				{buffer, capacity}};
		alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 4)];
		msghdr m{};
		m.msg_iov = iov;
		m.msg_iovlen = 4;
		m.msg_control = ctl;
		m.msg_controllen = sizeof ctl;
		ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		drop_descriptors(m);
		if (n == 0)
			return -1; /* the daemon went away */
		if (static_cast<size_t>(n) >= sizeof msg && msg.op == KLUMO_SIM_OVERRUN) {
			/* Messages to us were lost here: as netlink says it. */
			errno = ENOBUFS;
			return -1;
		}
		if (static_cast<size_t>(n) < sizeof msg + creds_len || msg.op != KLUMO_SIM_DELIVER)
			continue;
		int64_t frame_len =
			wire::frame_length(&hdr, static_cast<size_t>(n) - sizeof msg - creds_len);
		if (frame_len < 0)
			continue;
		*length = static_cast<uint32_t>(frame_len);
		*sender = msg.port;
		s.creds_known = s.sim_creds;
		s.creds[0] = creds.pid;
		s.creds[1] = creds.uid;
		s.creds[2] = creds.gid;
		return 0;
	}
	errno = EAGAIN;
	return -1;
}

}  // namespace klumo::transport::sim

extern "C" void klumo_testing_set_sim_timeout(int seconds) {
	__atomic_store_n(&klumo::transport::sim::timeout_seconds, seconds > 0 ? seconds : 1,
			 __ATOMIC_RELAXED);
}
