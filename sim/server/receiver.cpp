#include "receiver.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <sys/socket.h>

#include "congestion.h"
#include "port_map.h"
#include "protocol.h"

namespace klumo::sim::server {

namespace {

int send_packet(int fd, const klumo_sim_msg &m, const std::vector<uint8_t> *body,
		const klumo_sim_creds *creds = nullptr) {
	iovec iov[3] = {{const_cast<klumo_sim_msg *>(&m), sizeof m}, {nullptr, 0}, {nullptr, 0}};
	if (creds)
		iov[1] = {const_cast<klumo_sim_creds *>(creds), sizeof *creds};
	if (body)
		iov[2] = {const_cast<uint8_t *>(body->data()), body->size()};
	msghdr mh{};
	mh.msg_iov = iov;
	mh.msg_iovlen = 3;
	if (sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
		return 0;
	if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
		return -EAGAIN;
	if (errno == EMSGSIZE)
		return -EMSGSIZE;
	return -ECONNREFUSED;  // the client's end is gone
}

// The most one packet of `bytes` can add to what SIOCOUTQ counts: its
// buffer's true size, at most twice its linear part (allocations are
// rounded up) and a page more for what goes in pages, plus the buffer's
// own bookkeeping.
int64_t most_queued_for(std::size_t bytes) { return 2 * static_cast<int64_t>(bytes) + 8192; }

}  // namespace

thread_local bool Receiver::sender_waits = false;

Receiver::Receiver(int fd, PortMap &ports, Congestion &watch)
    : fd_(fd), ports_(ports), watch_(watch) {
	int asked = 0;
	socklen_t len = sizeof asked;
	getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &asked, &len);
	// The kernel doubles what it is given: giving it `asked` doubles that.
	int twice = asked;
	if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &twice, sizeof twice) != 0)
		setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &twice, sizeof twice);
	int got = asked;
	len = sizeof got;
	getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &got, &len);
	size_ = std::min(asked, got / 2);
	// Whatever the client queued on it before handing it over counts too.
	// Only the daemon writes to it from now on, but for a client that
	// kept a copy and writes as well: that misleads its own deliveries
	// only, and the socket's own limit still holds.
	below_size();
}

// Below the size the client asked for; the rest is for quiet sends. A look
// at the socket, which also brings the bound down to what it found.
bool Receiver::below_size() {
	const int64_t before = bound_.load();
	int queued = 0;
	if (ioctl(fd_, SIOCOUTQ, &queued) != 0)
		return true;
	// Sends that counted themselves after `before` was read stay counted,
	// even those the look found queued already: the bound stays a bound.
	bound_.fetch_add(static_cast<int64_t>(queued) - before);
	return queued < size_;
}

// Below the size for certain, without a look: most deliveries to a client
// that keeps up, and one system call fewer on the path every sender (and
// the kernel's input, under its lock) takes.
bool Receiver::surely_below_size() const { return bound_.load() < size_; }

int Receiver::deliver(const Packet &p) {
	// Only a user's unicast has a sender: one that waits for the result is
	// told, one that did not (quiet) was told 0 already. The kernel's sends
	// and every copy of a broadcast have nobody to tell.
	const bool user_unicast = p.sender != 0 && p.group == 0;
	const bool told = user_unicast && sender_waits;
	const bool quiet = user_unicast && !sender_waits;
	if (!attention_.load(std::memory_order_acquire) && (surely_below_size() || below_size())) {
		const int r = send_deliver(p);
		if (r != -EAGAIN)
			return r;
	}
	std::lock_guard g(mu_);
	return deliver_locked(p, told, quiet);
}

int Receiver::deliver_locked(const Packet &p, bool told, bool quiet) {
	if (closed_)
		return -ECONNREFUSED;
	// What was lost comes before what follows it.
	if (overrun_ && send_overrun() != 0) {
		full(told);
		return -EAGAIN;
	}
	if (!below_size() && !quiet) {
		full(told);
		return -EAGAIN;
	}
	const int r = send_deliver(p);
	if (r == 0) {
		marker_last_ = false;
		if (!below_size())
			full(true);  // nothing lost: shown full from now on
		attention_.store(full_ || overrun_, std::memory_order_release);
	} else if (r == -EAGAIN) {
		full(told);
	}
	return r;
}

// With the sender's credentials first when the client asked for them.
int Receiver::send_deliver(const Packet &p) {
	const klumo_sim_msg m{KLUMO_SIM_DELIVER, p.sender, p.group,
			      static_cast<int32_t>(creds_ ? KLUMO_SIM_F_CREDS : 0u)};
	const klumo_sim_creds c{p.pid, p.uid, p.gid, 0};
	return send_counted(m, &p.bytes, creds_ ? &c : nullptr);
}

// Counted before it can be queued, whatever comes of it: a failed send
// taken back could undo a look that had already left it out.
int Receiver::send_counted(const klumo_sim_msg &m, const std::vector<uint8_t> *body,
			   const klumo_sim_creds *creds) {
	const std::size_t bytes =
		sizeof m + (creds ? sizeof *creds : 0) + (body ? body->size() : 0);
	bound_.fetch_add(most_queued_for(bytes));
	return send_packet(fd_, m, body, creds);
}

// mu_ held.
void Receiver::full(bool told) {
	// A loss right behind a queued OVERRUN is covered by it: the client
	// rebuilds after reading it, which is after this.
	if (!told && !marker_last_)
		overrun_ = true;
	attention_.store(true, std::memory_order_release);
	if (full_)
		return;
	full_ = true;
	ports_.set_full(port_.load(), true);
	watch_.watch(shared_from_this(), fd_);
}

// mu_ held.
int Receiver::send_overrun() {
	const klumo_sim_msg m{KLUMO_SIM_OVERRUN, 0, 0, -ENOBUFS};
	const int r = send_counted(m, nullptr, nullptr);
	if (r == 0) {
		overrun_ = false;
		marker_last_ = true;
	}
	return r;
}

void Receiver::writable() {
	std::lock_guard g(mu_);
	if (closed_ || !full_)
		return;
	if (overrun_ && send_overrun() != 0) {
		watch_.watch(shared_from_this(), fd_);
		return;
	}
	full_ = false;
	ports_.set_full(port_.load(), false);
	attention_.store(marker_last_ || overrun_, std::memory_order_release);
}

void Receiver::close() {
	std::lock_guard g(mu_);
	closed_ = true;
	attention_.store(true, std::memory_order_release);
	watch_.forget(*this, fd_);
}

}  // namespace klumo::sim::server
