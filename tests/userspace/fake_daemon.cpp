/*
 * Stands in for the simulator's daemon inside a test: it listens on a Unix socket, and one thread
 * accepts clients, answers their binds and routes their sends. A client passes a second socket
 * along with its bind; answers return on the connection, while messages from others arrive on that
 * second socket. The test thread sets failures and reads what was sent through methods that share
 * one mutex with the serving thread. That thread holds the mutex while it handles requests, but
 * not while it waits in poll.
 */
#include "fake_daemon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/protocol.h"

namespace klumo::testing {

FakeDaemon::FakeDaemon(const std::string &path) {
	if (path.empty()) {
		char tmpl[] = "/tmp/klumo-fake-XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			throw std::runtime_error("mkdtemp");
		dir_ = tmpl;
		path_ = dir_ + "/sim.sock";
	} else {
		path_ = path;
	}
	// SOCK_SEQPACKET keeps packet borders, so one recvmsg takes exactly one request.
	listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
	if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
	    listen(listen_fd_, 64) != 0 || pipe(wake_) != 0)
		throw std::runtime_error("fake daemon socket");
	// Started last, because run() uses the listening socket and the pipe at once. Clients may
	// connect as soon as the constructor returns.
	thread_ = std::thread([this] { run(); });
}

FakeDaemon::~FakeDaemon() {
	// poll waits without limit, so a byte in the pipe is what ends the thread. After the join
	// nobody else touches clients_, and no lock is needed.
	char b = 0;
	(void)!write(wake_[1], &b, 1);
	thread_.join();
	for (Client &c : clients_)
		drop(c);
	close(listen_fd_);
	close(wake_[0]);
	close(wake_[1]);
	unlink(path_.c_str());
	// dir_ is set only when the constructor made the folder; a caller's own folder is left alone.
	// rmdir needs it empty, hence the unlink first.
	if (!dir_.empty())
		rmdir(dir_.c_str());
}

void FakeDaemon::refuse_port(uint32_t port) {
	std::lock_guard<std::mutex> g(mu_);
	refused_.insert(port);
}

void FakeDaemon::set_kernel_silent(bool silent) {
	std::lock_guard<std::mutex> g(mu_);
	kernel_silent_ = silent;
}

// Any status but 0 is returned to the sender and nothing is delivered, though the message is still
// recorded in sent_.
void FakeDaemon::set_send_status(int32_t status) {
	std::lock_guard<std::mutex> g(mu_);
	send_status_ = status;
}

// The bytes go out as they are, with no header added. The result is false if nobody has bound the
// port or the socket cannot take the packet at once.
bool FakeDaemon::inject(uint32_t port, const void *data, size_t len) {
	std::lock_guard<std::mutex> g(mu_);
	for (Client &c : clients_)
		if (c.bound && c.port == port)
			return send(c.delivery, data, len, MSG_DONTWAIT | MSG_NOSIGNAL) ==
			       static_cast<ssize_t>(len);
	return false;
}

std::vector<FakeDaemon::Sent> FakeDaemon::sent() {
	std::lock_guard<std::mutex> g(mu_);
	return sent_;
}

std::vector<uint32_t> FakeDaemon::bound_ports() {
	std::lock_guard<std::mutex> g(mu_);
	std::vector<uint32_t> v;
	for (Client &c : clients_)
		if (c.bound)
			v.push_back(c.port);
	return v;
}

size_t FakeDaemon::connections() {
	std::lock_guard<std::mutex> g(mu_);
	size_t n = 0;
	for (Client &c : clients_)
		n += c.conn >= 0;
	return n;
}

void FakeDaemon::drop(Client &c) {
	if (c.conn >= 0)
		close(c.conn);
	if (c.delivery >= 0)
		close(c.delivery);
	// The entry is only marked here. run() is still walking clients_ when it calls handle(), and
	// erases the marked ones after its loop.
	c.conn = c.delivery = -1;
	c.bound = false;
}

void FakeDaemon::run() {
	for (;;) {
		std::vector<pollfd> fds;
		{
			std::lock_guard<std::mutex> g(mu_);
			fds.push_back({wake_[0], POLLIN, 0});
			fds.push_back({listen_fd_, POLLIN, 0});
			for (Client &c : clients_)
				fds.push_back({c.conn, POLLIN, 0});
		}
		// After EINTR all revents are still 0, so the round does nothing and the loop polls again.
		if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
			return;
		if (fds[0].revents)
			return;
		std::lock_guard<std::mutex> g(mu_);
		if (fds[1].revents & POLLIN) {
			int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd >= 0) {
				Client c;
				c.conn = fd;
				clients_.push_back(c);
			}
		}
		// Entries 0 and 1 are the pipe and the listener. A client accepted in this round is not in
		// fds yet and is served in the next.
		for (size_t i = 2; i < fds.size(); ++i) {
			if (!fds[i].revents)
				continue;
			for (Client &c : clients_)
				if (c.conn == fds[i].fd)
					handle(c);
		}
		std::erase_if(clients_, [](const Client &c) { return c.conn < 0; });
	}
}

void FakeDaemon::handle(Client &c) {
	uint8_t buf[KLUMO_SIM_MAX_PACKET + 64];
	alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
	iovec iov{buf, sizeof buf};
	msghdr m{};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = ctl;
	m.msg_controllen = sizeof ctl;
	ssize_t n = recvmsg(c.conn, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
	if (n <= 0) {
		drop(c);
		return;
	}
	int passed = -1;
	for (cmsghdr *h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h))
		if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
			memcpy(&passed, CMSG_DATA(h), sizeof passed);
	klumo_sim_msg req{};
	if (static_cast<size_t>(n) < sizeof req) {
		drop(c);
		return;
	}
	memcpy(&req, buf, sizeof req);
	klumo_sim_msg ans{};
	if (req.op == KLUMO_SIM_BIND) {
		ans.op = KLUMO_SIM_BOUND;
		ans.port = req.port;
		bool taken = refused_.count(req.port) != 0;
		for (Client &o : clients_)
			taken = taken || (o.bound && o.port == req.port);
		// A bind must bring the delivery socket with it, and a client can bind only once.
		if (c.bound || passed < 0) {
			ans.status = -EINVAL;
		} else if (taken || req.port == 0) {
			ans.status = req.port == 0 ? -EINVAL : -EADDRINUSE;
		} else {
			c.bound = true;
			c.port = req.port;
			c.groups = req.group;
			c.delivery = passed;
			// The client now owns the descriptor; without this the check below would close it.
			passed = -1;
		}
		if (passed >= 0)
			close(passed);
	} else if (req.op == KLUMO_SIM_SEND) {
		if (passed >= 0)
			close(passed);
		ans.op = KLUMO_SIM_SENT;
		Sent s{c.port, req.port, req.group,
		       std::vector<uint8_t>(buf + sizeof req, buf + n)};
		sent_.push_back(s);
		ans.status = send_status_;
		if (ans.status == 0 && c.bound) {
			std::vector<uint8_t> out(sizeof(klumo_sim_msg) + s.body.size());
			klumo_sim_msg d{KLUMO_SIM_DELIVER, c.port, req.group, 0};
			memcpy(out.data(), &d, sizeof d);
			memcpy(out.data() + sizeof d, s.body.data(), s.body.size());
			bool any = false;
			for (Client &o : clients_) {
				if (!o.bound)
					continue;
				// Group 1 is bit 0 of the mask, so group 3 tests groups >> 2. A group message
				// skips its sender, while one to a port may go back to it.
				bool to = req.group != 0
						  ? (&o != &c && (o.groups >> (req.group - 1)) & 1)
						  : o.port == req.port;
				if (to) {
					any = true;
					if (send(o.delivery, out.data(), out.size(),
						 MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
						ans.status = -errno;
				}
			}
			// Only a message to a port needs a receiver; a group without members is no error.
			if (!any && req.group == 0 && req.port != 0)
				ans.status = -ECONNREFUSED;
		}
		if (kernel_silent_ && req.group == 0 && req.port == 0)
			return;
	} else {
		if (passed >= 0)
			close(passed);
		drop(c);
		return;
	}
	// Deliveries were queued before this answer, so a sender that has its status knows the message
	// already waits at its receivers.
	send(c.conn, &ans, sizeof ans, MSG_NOSIGNAL);
}

void make_socket_file(const std::string &path) {
	int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	// Closing the socket leaves its file in place, with nobody listening behind it.
	close(fd);
}

}  // namespace klumo::testing
