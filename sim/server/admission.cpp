/*
 * Decides for each waiting client whether it is served or turned away. admit accepts it, counts
 * the connections not yet done, checks those counts and that a spare descriptor exists, then hands
 * a new Connection to the workers. Refusals go through refuse, which sends the reason and closes
 * the descriptor. The descriptor in reserve_ is given up briefly so that a client can be accepted
 * and refused even at the descriptor limit.
 */
#include "admission.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol.h"

namespace klumo::sim::server {

namespace {

std::string out_of_descriptors() {
	rlimit lim{};
	getrlimit(RLIMIT_NOFILE, &lim);
	return "klumo-sim is out of descriptors (limit " + std::to_string(lim.rlim_cur) + ")";
}

}  // namespace

void send_refusal(int fd, int32_t status, const std::string &reason) {
	// A longer reason is cut: of 250 bytes 200 are sent, and group says 200, so the client knows
	// how much text follows the header.
	const std::size_t len = std::min<std::size_t>(reason.size(), KLUMO_SIM_MAX_REASON);
	klumo_sim_msg m{KLUMO_SIM_REFUSED, 0, static_cast<uint32_t>(len), status};
	iovec iov[2] = {{&m, sizeof m}, {const_cast<char *>(reason.data()), len}};
	msghdr mh{};
	mh.msg_iov = iov;
	mh.msg_iovlen = 2;
	while (sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
	}
}

Admission::Admission(Hub &hub, Workers &workers, std::size_t max_per_user)
    : hub_(hub), workers_(workers), max_per_user_(max_per_user) {
	keep_reserve();
}

Admission::~Admission() {
	if (reserve_ >= 0)
		close(reserve_);
}

bool Admission::admit(int listen_fd, std::list<Connection> &conns) {
	const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0) {
		if (errno != EMFILE && errno != ENFILE)
			return true;  // gone already, or interrupted
		// Left queued, the newcomer would wake poll again at once, for ever:
		// take it with the descriptor kept for this, and say no.
		return refuse_with_reserve(listen_fd);
	}
	ucred cred{};
	socklen_t len = sizeof cred;
	// If the peer cannot be read, uid -1 stands in for it and gets none of the owner's places.
	const uid_t uid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0
				  ? cred.uid
				  : static_cast<uid_t>(-1);
	std::size_t mine = 0;
	std::size_t live = 0;
	for (Connection &c : conns) {
		const bool held = !c.done();
		live += held ? 1 : 0;
		mine += held && c.uid() == uid ? 1 : 0;
	}
	const bool owner = uid == 0 || uid == geteuid();
	// Others are refused from 992 live connections (1024 - 32) on, while the owner and root may
	// fill all 1024.
	const std::size_t room = owner ? kMaxConnections : kMaxConnections - kReservedForOwner;
	if (live >= room)
		return refuse(fd, -EUSERS,
			      "klumo-sim serves " + std::to_string(live) + " connections already" +
				      (owner ? "" : ", the rest kept for its owner and root"));
	if (mine >= max_per_user_)
		return refuse(fd, -EUSERS,
			      "uid " + std::to_string(uid) + " has " + std::to_string(mine) +
				      " connections, as many as klumo-sim allows one user "
				      "(--max-per-user)");
	// The connection needs one more descriptor, for its deliveries.
	const int probe = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (probe < 0)
		return refuse(fd, -EMFILE, out_of_descriptors());
	close(probe);
	// Each packet then carries its sender's credentials.
	const int on = 1;
	setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
	try {
		workers_.add(conns.emplace_back(hub_, fd, uid));
	} catch (const std::system_error &) {
		conns.pop_back();  // never served: its descriptor is still ours
		return refuse(fd, -EAGAIN, "klumo-sim cannot start a thread for it");
	}
	return true;
}

void Admission::keep_reserve() { reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool Admission::refuse(int fd, int32_t status, const std::string &reason) {
	send_refusal(fd, status, reason);
	close(fd);
	return true;
}

bool Admission::refuse_with_reserve(int listen_fd) {
	// Without a reserve the newcomer cannot be taken: try to regain one, and let the listener rest
	// meanwhile.
	if (reserve_ < 0) {
		keep_reserve();
		return false;
	}
	// Frees the slot that accept4 needs next. refuse closes the accepted descriptor before
	// keep_reserve runs, since reopening the reserve needs that slot back.
	close(reserve_);
	reserve_ = -1;
	const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd >= 0)
		refuse(fd, -EMFILE, out_of_descriptors());
	keep_reserve();
	return fd >= 0 && reserve_ >= 0;
}

}  // namespace klumo::sim::server
