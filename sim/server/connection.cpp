#include "connection.h"

#include <cerrno>
#include <cstring>
#include <atomic>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "binding.h"
#include "peer_credentials.h"
#include "port_map.h"
#include "receiver.h"
#include "tap_hub.h"

namespace klumo::sim::server {

namespace {

constexpr std::size_t kHeader = sizeof(klumo_sim_msg);
static_assert(kHeader == 16);

void send_reply(int fd, uint32_t op, uint32_t port, int32_t status) {
	const klumo_sim_msg m{op, port, 0, status};
	// Holds its serving thread while the client does not read: the pool
	// then serves the others on another.
	while (send(fd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
	}
}

// BOUND; with KLUMO_SIM_F_QUIET and the port map's descriptor when the
// client may send without waiting, with KLUMO_SIM_F_CREDS when its
// deliveries carry their senders' credentials.
void send_bound(int fd, uint32_t port, int32_t status, int map_fd, bool creds) {
	const klumo_sim_msg m{
		KLUMO_SIM_BOUND, port,
		(map_fd >= 0 ? KLUMO_SIM_F_QUIET : 0u) | (creds ? KLUMO_SIM_F_CREDS : 0u), status};
	iovec iov{const_cast<klumo_sim_msg *>(&m), sizeof m};
	msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
	if (map_fd >= 0) {
		mh.msg_control = ctl;
		mh.msg_controllen = sizeof ctl;
		cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		std::memcpy(CMSG_DATA(c), &map_fd, sizeof map_fd);
	}
	while (sendmsg(fd, &mh, MSG_NOSIGNAL) < 0 && errno == EINTR) {
	}
}

bool is_seqpacket_unix_socket(int fd) {
	struct stat st {};
	if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
		return false;
	int type = 0;
	int domain = 0;
	socklen_t len = sizeof type;
	if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
		return false;
	len = sizeof domain;
	return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

// Calls fn with every descriptor a packet carried.
template <class Fn> void for_each_descriptor(msghdr &mh, Fn fn) {
	for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		const std::size_t bytes = c->cmsg_len - CMSG_LEN(0);
		for (std::size_t k = 0; k + sizeof(int) <= bytes; k += sizeof(int)) {
			int fd;
			std::memcpy(&fd, CMSG_DATA(c) + k, sizeof fd);
			if (fd >= 0)
				fn(fd);
		}
	}
}

// Closes what a packet carried and marks it gone (-1), keeping the rest of
// its control data: the sender's credentials are read later, in order.
void close_descriptors(msghdr &mh) {
	for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		const std::size_t bytes = c->cmsg_len - CMSG_LEN(0);
		for (std::size_t k = 0; k + sizeof(int) <= bytes; k += sizeof(int)) {
			int fd;
			std::memcpy(&fd, CMSG_DATA(c) + k, sizeof fd);
			if (fd >= 0)
				close(fd);
			fd = -1;
			std::memcpy(CMSG_DATA(c) + k, &fd, sizeof fd);
		}
	}
}

// Whose credentials this thread has taken, by the number each connection
// gives what it stands for: a worker serves many connections in turn.
thread_local uint64_t t_standing_for = 0;
std::atomic<uint64_t> g_next_standing{1};

}  // namespace

Connection::~Connection() = default;

void Connection::stop() {
	std::lock_guard g(fd_mu_);
	if (fd_ >= 0)
		shutdown(fd_, SHUT_RDWR);
}

void Connection::serve() {
	Batch batch;
	take_credentials();
	while (handle_batch(batch, true) >= 0) {
	}
	finish();
}

bool Connection::input(Batch &b) {
	take_credentials();
	// A client that sends without waiting may have much queued; others
	// wait their turn after a few batches.
	for (int round = 0; round < 8; ++round) {
		const int got = handle_batch(b, false);
		if (got < 0)
			return false;
		// One that sent without waiting may well have sent more meanwhile:
		// reading it now spares a wait in the poll set.
		if (got == 0 || (got < static_cast<int>(kBatch) && !streaming_))
			return true;
	}
	return true;
}

void Connection::finish() {
	if (socket_)
		hub_.ports.remove(socket_->port());  // no new quiet sends to it
	socket_.reset();                             // releases the port: no delivery after this
	if (receiver_)
		receiver_->close();
	if (tap_fd_ >= 0) {
		hub_.taps.remove(tap_fd_);
		close(tap_fd_);
	}
	if (deliver_fd_ >= 0)
		close(deliver_fd_);
	// Done before the client can see the end: it may connect again as
	// soon as its side reads the close, and must not find this
	// connection still counted against its user.
	{
		std::lock_guard g(fd_mu_);
		done_.store(true);
		close(fd_);
		fd_ = -1;
	}
	finished_.store(true);  // the last touch: it may be gone after this
}

// The kernel's input path runs as the client: its privilege is what a
// kernel check of the sender would find. Root and the daemon's own user
// stand for the sim's administrators.
void Connection::take_credentials() {
	if (started_) {
		if (t_standing_for != creds_id_) {
			set_thread_credentials(creds_);
			t_standing_for = creds_id_;
		}
		return;
	}
	started_ = true;
	ucred u{};
	socklen_t len = sizeof u;
	if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &u, &len) == 0) {
		sender_ = u;
		stand_for(peer_credentials(u.pid, u.uid, u.gid));
	} else {
		stand_for({static_cast<uint32_t>(uid_), uid_ == 0 || uid_ == geteuid()});
	}
}

void Connection::stand_for(Credentials c) {
	creds_ = std::move(c);
	creds_id_ = g_next_standing.fetch_add(1, std::memory_order_relaxed);
	set_thread_credentials(creds_);
	t_standing_for = creds_id_;
}

// What the client sent, in order: how many packets, or -1 when the
// connection ends. Without `wait`, 0 when nothing was there.
int Connection::handle_batch(Batch &b, bool wait) {
	for (unsigned i = 0; i < kBatch; ++i) {
		b.iovs[i] = {b.bufs.get() + i * KLUMO_SIM_MAX_PACKET, KLUMO_SIM_MAX_PACKET};
		b.msgs[i] = {};
		b.msgs[i].msg_hdr.msg_iov = &b.iovs[i];
		b.msgs[i].msg_hdr.msg_iovlen = 1;
		b.msgs[i].msg_hdr.msg_control = b.controls[i].bytes;
		b.msgs[i].msg_hdr.msg_controllen = sizeof b.controls[i].bytes;
	}
	const int got =
		recvmmsg(fd_, b.msgs, kBatch,
			 MSG_CMSG_CLOEXEC | (wait ? MSG_WAITFORONE : MSG_DONTWAIT), nullptr);
	if (got < 0 && (errno == EINTR || (!wait && (errno == EAGAIN || errno == EWOULDBLOCK))))
		return 0;
	if (got <= 0)
		return -1;
	keep_only_claimable_descriptors(b, got);
	for (int i = 0; i < got; ++i)
		if (!handle_one(b.bufs.get() + i * KLUMO_SIM_MAX_PACKET, b.msgs[i].msg_hdr,
				b.msgs[i].msg_len)) {
			// What came after the end is not looked at: close what it carried.
			for (int j = i + 1; j < got; ++j)
				close_descriptors(b.msgs[j].msg_hdr);
			return -1;
		}
	return got;
}

// Descriptors passed with a batch are closed at once, before its first
// request runs, but for the one a first BIND or TAP may take: a request
// that waits must not keep others installed.
void Connection::keep_only_claimable_descriptors(Batch &b, int got) {
	bool claimable = !socket_ && tap_fd_ < 0;
	for (int i = 0; i < got; ++i) {
		msghdr &mh = b.msgs[i].msg_hdr;
		if (mh.msg_controllen == 0)
			continue;
		klumo_sim_msg m{};
		if (b.msgs[i].msg_len >= kHeader)
			std::memcpy(&m, b.bufs.get() + i * KLUMO_SIM_MAX_PACKET, sizeof m);
		if (claimable && (m.op == KLUMO_SIM_BIND || m.op == KLUMO_SIM_TAP)) {
			claimable = false;
			continue;
		}
		close_descriptors(mh);
	}
}

// One packet from the client. False ends the connection.
bool Connection::handle_one(uint8_t *data, msghdr &mh, unsigned len) {
	const ssize_t n = static_cast<ssize_t>(len);
	if (n <= 0) {
		close_descriptors(mh);
		return false;
	}

	std::vector<int> fds;
	for_each_descriptor(mh, [&](int fd) { fds.push_back(fd); });
	auto close_fds = [&] {
		for (int fd : fds)
			close(fd);
		fds.clear();
	};

	if (static_cast<std::size_t>(n) < kHeader) {
		close_fds();
		return false;  // not even a header: not a client of ours
	}
	klumo_sim_msg m;
	std::memcpy(&m, data, sizeof m);
	const bool truncated = mh.msg_flags & MSG_TRUNC;
	stand_for_sender(mh);

	switch (m.op) {
	case KLUMO_SIM_BIND: {
		// Sent a descriptor that the kernel could not install: the daemon
		// is at its limit, not the client in error.
		const bool no_room = (mh.msg_flags & MSG_CTRUNC) && fds.empty();
		const bool one_fd = fds.size() == 1 && !(mh.msg_flags & MSG_CTRUNC);
		int fd = one_fd ? fds[0] : -1;
		if (one_fd)
			fds.clear();
		close_fds();
		const int32_t status =
			no_room ? -EMFILE : bind(m, fd, static_cast<std::size_t>(n), truncated);
		if (status != 0 && fd >= 0)
			close(fd);
		const bool quiet =
			status == 0 && (m.status & KLUMO_SIM_F_QUIET) && hub_.ports.ready();
		send_bound(fd_, socket_ ? socket_->port() : 0, status,
			   quiet ? hub_.ports.client_fd() : -1,
			   status == 0 && (m.status & KLUMO_SIM_F_CREDS));
		return true;
	}
	case KLUMO_SIM_SEND: {
		close_fds();
		// A quiet send's client has counted it a success already: should
		// its receiver be full after all, the message is lost and the
		// receiver told, never held (protocol.h).
		const bool quiet = m.status & KLUMO_SIM_F_QUIET;
		streaming_ = quiet;
		int32_t status;
		if (truncated)
			status = -EMSGSIZE;
		else if (!socket_)
			status = -ENOTCONN;
		else if (!klumo_policy_user_send(socket_->port(), m.port, data + kHeader,
						 static_cast<uint32_t>(n - kHeader)))
			status = -EACCES;  // the module's "send" rules, which netlink never asks
		else {
			Receiver::sender_waits = !quiet;
			status = socket_->send(m.port, m.group, data + kHeader,
					       static_cast<std::size_t>(n) - kHeader);
			Receiver::sender_waits = false;
		}
		if (!quiet)
			send_reply(fd_, KLUMO_SIM_SENT, m.port, status);
		return true;
	}
	case KLUMO_SIM_TAP: {
		const bool one_fd = fds.size() == 1 && !(mh.msg_flags & MSG_CTRUNC);
		int fd = one_fd ? fds[0] : -1;
		if (one_fd)
			fds.clear();
		close_fds();
		const int32_t status = start_tap(fd, static_cast<std::size_t>(n), truncated);
		if (status != 0 && fd >= 0)
			close(fd);
		send_reply(fd_, KLUMO_SIM_TAPPING, 0, status);
		return true;
	}
	default:
		close_fds();
		return false;  // unknown operation
	}
}

// The kernel's input runs as the process that sent the
// packet, as netlink stamps each message with its sender's credentials: a
// connection handed to another process speaks as that process.
void Connection::stand_for_sender(msghdr &mh) {
	for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
		    c->cmsg_len < CMSG_LEN(sizeof(ucred)))
			continue;
		ucred u;
		std::memcpy(&u, CMSG_DATA(c), sizeof u);
		// A packet queued before SO_PASSCRED was on carries none, and
		// reads as pid 0 and the overflow ids: the connection's own
		// credentials stand for it.
		if (u.pid == 0)
			return;
		if (u.pid != sender_.pid || u.uid != sender_.uid || u.gid != sender_.gid) {
			sender_ = u;
			stand_for(peer_credentials(u.pid, u.uid, u.gid));
		}
		return;
	}
}

// The tap shows every user's traffic: only for the daemon's own user and
// root, however wide the socket is open.
int32_t Connection::start_tap(int fd, std::size_t n, bool truncated) {
	if (socket_ || tap_fd_ >= 0)
		return -EINVAL;
	if (n != kHeader || truncated || fd < 0 || !is_seqpacket_unix_socket(fd))
		return -EINVAL;
	ucred cred{};
	socklen_t len = sizeof cred;
	if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
		return -EPERM;
	if (cred.uid != 0 && cred.uid != geteuid())
		return -EPERM;
	tap_fd_ = fd;
	hub_.taps.add(fd);
	return 0;
}

int32_t Connection::bind(const klumo_sim_msg &m, int fd, std::size_t n, bool truncated) {
	if (tap_fd_ >= 0)
		return -EINVAL;  // a tap is no socket of the family
	if (socket_)
		return -EINVAL;  // a second BIND
	if (n != kHeader || truncated || fd < 0 || !is_seqpacket_unix_socket(fd))
		return -EINVAL;
	ucred cred{};
	socklen_t len = sizeof cred;
	const uint32_t hint =
		getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
	auto receiver = std::make_shared<Receiver>(fd, hub_.ports, hub_.congestion);
	if (m.status & KLUMO_SIM_F_CREDS)
		receiver->want_credentials();
	int err = 0;
	auto s = Socket::open(
		KLUMO_NL_PROTOCOL, m.port,
		[receiver](const Packet &p) { return receiver->deliver(p); }, hint, &err);
	if (!s)
		return err;
	if (int r = s->bind_groups(m.group); r != 0)
		return r;  // s goes, and with it the port
	receiver->set_port(s->port());
	socket_ = std::move(s);
	receiver_ = std::move(receiver);
	deliver_fd_ = fd;
	hub_.ports.add(socket_->port());
	return 0;
}

}  // namespace klumo::sim::server
