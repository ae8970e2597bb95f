// klumo-sim: the kernel module's code on the user-mode kernel, serving
// user-space endpoints over a Unix SOCK_SEQPACKET socket (sim/protocol.h).
// One connection is one netlink socket of protocol 30; one thread serves
// each, so user senders enter the kernel's input path concurrently, as
// processes do.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <list>
#include <system_error>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <klumo/msg.h>
#include <klumo/sim_module.h>

#include "binding.h"
#include "clidoc.h"
#include "peer_credentials.h"
#include "protocol.h"
#include "sim.h"
#include "userspace/policy.h"

namespace {

namespace sim = klumo::sim;

constexpr std::size_t kMaxConnections = 1024;
// A quarter of all: one local user cannot take every connection.
constexpr std::size_t kDefaultMaxPerUser = 256;
// How long the listener rests when even the kept descriptor is gone.
constexpr int kBackoffMs = 100;
constexpr std::size_t kHeader = sizeof(klumo_sim_msg);
static_assert(kHeader == 16);

[[noreturn]] void die(const std::string &what) {
	std::fprintf(stderr, "klumo-sim: %s\n", what.c_str());
	std::exit(1);
}

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

// The per-user directory for the socket when no runtime directory is set:
// ours, a real directory, and closed to everybody else.
std::string private_tmp_dir() {
	const uid_t uid = getuid();
	const std::string dir = "/tmp/klumo-sim-" + std::to_string(uid);
	if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
		die(errno_text("cannot create " + dir));
	const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		die(errno_text(dir + " is not a usable directory (a symlink?)"));
	struct stat st {};
	if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
		die(dir + " is not a directory");
	if (st.st_uid != uid)
		die(dir + " belongs to another user");
	if ((st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0)
		die(errno_text("cannot make " + dir + " private"));
	close(fd);
	return dir;
}

std::string default_socket_path() {
	if (const char *env = std::getenv(KLUMO_SIM_SOCKET_ENV); env && *env)
		return env;
	if (const char *xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/')
		return std::string(xdg) + "/" + KLUMO_SIM_SOCKET_NAME;
	return private_tmp_dir() + "/" + KLUMO_SIM_SOCKET_NAME;
}

sockaddr_un address_of(const std::string &path) {
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	if (path.empty() || path.size() >= sizeof addr.sun_path)
		die("socket path too long or empty: " + path);
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	return addr;
}

// Binds the listening socket, replacing a stale one but never a live daemon
// or anything that is not a socket.
int listen_on(const std::string &path, bool world) {
	const sockaddr_un addr = address_of(path);
	struct stat st {};
	if (lstat(path.c_str(), &st) == 0) {
		if (!S_ISSOCK(st.st_mode))
			die(path + " exists and is not a socket");
		const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		if (probe >= 0 && connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
			die("another klumo-sim is listening on " + path);
		if (probe >= 0)
			close(probe);
		unlink(path.c_str());
	}
	// Non-blocking: a client that gave up between poll and accept must not
	// stall the loop that admits everybody else.
	const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		die(errno_text("socket"));
	// Created closed to others, widened afterwards only when asked.
	const mode_t old = umask(0177);
	const int r = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
	umask(old);
	if (r != 0)
		die(errno_text("cannot bind " + path));
	if (chmod(path.c_str(), world ? 0666 : 0600) != 0)
		die(errno_text("chmod " + path));
	if (listen(fd, 64) != 0)
		die(errno_text("listen"));
	return fd;
}

void send_reply(int fd, uint32_t op, uint32_t port, int32_t status) {
	const klumo_sim_msg m{op, port, 0, status};
	// Blocks only this connection's thread if its client stops reading.
	while (send(fd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
	}
}

// Tells a client why it will not be served; the caller then closes it. A
// fresh connection's buffer is empty, so this never waits.
void send_refusal(int fd, int32_t status, const std::string &reason) {
	const std::size_t len = std::min<std::size_t>(reason.size(), KLUMO_SIM_MAX_REASON);
	klumo_sim_msg m{KLUMO_SIM_REFUSED, 0, static_cast<uint32_t>(len), status};
	iovec iov[2] = {{&m, sizeof m}, {const_cast<char *>(reason.data()), len}};
	msghdr mh{};
	mh.msg_iov = iov;
	mh.msg_iovlen = 2;
	while (sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
	}
}

// Delivery to a client: a DELIVER packet on the socket it handed over,
// never waiting, so that a full client fails the sender's unicast.
int deliver(int fd, const sim::Packet &p, bool creds) {
	klumo_sim_msg m{KLUMO_SIM_DELIVER, p.sender, p.group, 0};
	klumo_sim_creds c{p.pid, p.uid, p.gid, 0};
	iovec iov[3] = {{&m, sizeof m}, {&c, creds ? sizeof c : 0},
	                {const_cast<uint8_t *>(p.bytes.data()), p.bytes.size()}};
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

// Everybody who taps the traffic. The family's tap is installed only while
// somebody taps, so an untapped bus pays nothing for it.
class TapHub {
public:
	void add(int fd) {
		std::lock_guard admin(admin_mu_);
		bool first;
		{
			std::lock_guard g(mu_);
			first = taps_.empty();
			taps_.push_back({fd, 0});
		}
		if (first)
			sim::set_tap([this](const sim::TapRecord &r) { publish(r); });
	}

	void remove(int fd) {
		std::lock_guard admin(admin_mu_);
		bool last;
		{
			std::lock_guard g(mu_);
			taps_.remove_if([fd](const Tap &t) { return t.fd == fd; });
			last = taps_.empty();
		}
		if (last)
			sim::set_tap({});
	}

private:
	struct Tap {
		int fd;
		uint32_t dropped;
	};

	// With the family's lock held: one non-blocking write per tap, so a
	// slow tap loses records rather than holding up the bus.
	void publish(const sim::TapRecord &r) {
		timespec now{};
		clock_gettime(CLOCK_REALTIME, &now);
		std::lock_guard g(mu_);
		for (Tap &t : taps_) {
			klumo_sim_msg m{KLUMO_SIM_FRAME, r.sender, r.group, r.status};
			klumo_sim_tap x{r.dest, t.dropped,
			                static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec};
			iovec iov[3] = {{&m, sizeof m}, {&x, sizeof x},
			                {const_cast<uint8_t *>(r.bytes), r.len}};
			msghdr mh{};
			mh.msg_iov = iov;
			mh.msg_iovlen = r.len ? 3 : 2;
			if (sendmsg(t.fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
				t.dropped = 0;
			else if (t.dropped != UINT32_MAX)
				++t.dropped;
		}
	}

	std::mutex admin_mu_;  // orders installing and removing the family's tap
	std::mutex mu_;        // taps_
	std::list<Tap> taps_;
};

TapHub g_taps;

// The bound ports, shared read-only with the clients that send without
// waiting (protocol.h): a port is in the map from before its BOUND until
// just before its release.
class PortMap {
public:
	// A file beside the socket, as open to others as the socket is (but
	// never writable by them); whoever may connect may read it.
	bool open(const std::string &path, bool world) {
		path_ = path;
		unlink(path.c_str());
		const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
		                      world ? 0644 : 0600);
		if (fd < 0)
			return false;
		void *m = MAP_FAILED;
		if (fchmod(fd, world ? 0644 : 0600) == 0 && ftruncate(fd, sizeof(klumo_sim_ports)) == 0)
			m = mmap(nullptr, sizeof(klumo_sim_ports), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		close(fd);
		if (m == MAP_FAILED) {
			unlink(path.c_str());
			return false;
		}
		map_ = static_cast<klumo_sim_ports *>(m);
		map_->slots_count = KLUMO_SIM_PORT_SLOTS;
		return true;
	}
	bool ready() const { return map_ != nullptr; }
	void close_file() {
		if (map_)
			unlink(path_.c_str());
	}

	void add(uint32_t port) {
		if (!map_)
			return;
		std::lock_guard g(mu_);
		begin();
		if (gone_ > KLUMO_SIM_PORT_SLOTS / 4)
			compact();
		put(port);
		end();
	}

	void remove(uint32_t port) {
		if (!map_)
			return;
		std::lock_guard g(mu_);
		begin();
		for (uint32_t i = 0, h = klumo_sim_port_hash(port); i < KLUMO_SIM_PORT_SLOTS; ++i) {
			klumo_sim_port_slot &s = map_->slots[(h + i) % KLUMO_SIM_PORT_SLOTS];
			const uint32_t st = __atomic_load_n(&s.state, __ATOMIC_RELAXED);
			if (st == KLUMO_SIM_PORT_EMPTY)
				break;
			if (st == KLUMO_SIM_PORT_BOUND && __atomic_load_n(&s.port, __ATOMIC_RELAXED) == port) {
				__atomic_store_n(&s.state, KLUMO_SIM_PORT_GONE, __ATOMIC_RELEASE);
				++gone_;
				break;
			}
		}
		end();
	}

private:
	// The odd count goes out before any change: every change below is a
	// release store, which keeps this store ahead of it.
	void begin() { __atomic_store_n(&map_->seq, map_->seq + 1, __ATOMIC_RELAXED); }
	void end() { __atomic_store_n(&map_->seq, map_->seq + 1, __ATOMIC_RELEASE); }

	void put(uint32_t port) {
		for (uint32_t i = 0, h = klumo_sim_port_hash(port); i < KLUMO_SIM_PORT_SLOTS; ++i) {
			klumo_sim_port_slot &s = map_->slots[(h + i) % KLUMO_SIM_PORT_SLOTS];
			const uint32_t st = __atomic_load_n(&s.state, __ATOMIC_RELAXED);
			if (st == KLUMO_SIM_PORT_BOUND)
				continue;
			if (st == KLUMO_SIM_PORT_GONE)
				--gone_;
			__atomic_store_n(&s.port, port, __ATOMIC_RELEASE);
			__atomic_store_n(&s.state, KLUMO_SIM_PORT_BOUND, __ATOMIC_RELEASE);
			return;
		}
	}

	// Released ports lengthen every probe: start the map afresh.
	void compact() {
		std::vector<uint32_t> live;
		for (klumo_sim_port_slot &s : map_->slots) {
			if (s.state == KLUMO_SIM_PORT_BOUND)
				live.push_back(s.port);
			__atomic_store_n(&s.state, KLUMO_SIM_PORT_EMPTY, __ATOMIC_RELEASE);
		}
		gone_ = 0;
		for (uint32_t p : live)
			put(p);
	}

	std::mutex mu_;
	klumo_sim_ports *map_ = nullptr;
	std::string path_;
	uint32_t gone_ = 0;
};

PortMap g_ports;

// BOUND; with KLUMO_SIM_F_QUIET when the client may send without waiting.
void send_bound(int fd, uint32_t port, int32_t status, bool quiet, bool creds) {
	const klumo_sim_msg m{KLUMO_SIM_BOUND, port,
	                      (quiet ? KLUMO_SIM_F_QUIET : 0u) | (creds ? KLUMO_SIM_F_CREDS : 0u),
	                      status};
	while (send(fd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
	}
}

class Connection {
public:
	Connection(int fd, uid_t uid) : fd_(fd), uid_(uid) {}
	~Connection() {
		if (thread_.joinable())
			thread_.join();
	}

	void start() { thread_ = std::thread([this] { serve(); }); }
	// Wakes the serving thread; its descriptor may already be closed.
	void stop() {
		std::lock_guard g(fd_mu_);
		if (fd_ >= 0)
			shutdown(fd_, SHUT_RDWR);
	}
	bool done() const { return done_.load(); }
	uid_t uid() const { return uid_; }
	// True once the client has hung up, even before the serving thread
	// has seen it: such a connection holds no place any more.
	bool gone() {
		std::lock_guard g(fd_mu_);
		if (fd_ < 0)
			return true;
		pollfd p{fd_, POLLRDHUP, 0};
		return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
	}

private:
	void serve() {
		// The kernel's input path runs on this thread as the client's: its
		// privilege is what a kernel check of the sender would find. Root
		// and the daemon's own user stand for the sim's administrators.
		sim::set_thread_credentials({static_cast<uint32_t>(uid_), uid_ == 0 || uid_ == geteuid()});
		{
			ucred u{};
			socklen_t len = sizeof u;
			if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &u, &len) == 0) {
				sender_ = u;
				sim::set_thread_credentials(sim::peer_credentials(u.pid, u.uid, u.gid));
			}
		}
		Batch batch;
		while (handle_batch(batch)) {
		}
		if (socket_)
			g_ports.remove(socket_->port());  // no new quiet sends to it
		socket_.reset();  // releases the port: no delivery after this
		if (tap_fd_ >= 0) {
			g_taps.remove(tap_fd_);
			close(tap_fd_);
		}
		if (deliver_fd_ >= 0)
			close(deliver_fd_);
		{
			std::lock_guard g(fd_mu_);
			close(fd_);
			fd_ = -1;
		}
		done_.store(true);
	}

	// Room for the packets one receive takes: a client that sends without
	// waiting has several queued, and one system call takes them all.
	static constexpr unsigned kBatch = 8;
	struct Batch {
		// Left uninitialised: an idle connection's pages are never touched.
		std::unique_ptr<uint8_t[]> bufs{new uint8_t[kBatch * KLUMO_SIM_MAX_PACKET]};
		struct alignas(cmsghdr) Control {
			char bytes[CMSG_SPACE(4 * sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
		};
		Control controls[kBatch];
		iovec iovs[kBatch];
		mmsghdr msgs[kBatch];
	};

	// What the client sent, in order. False ends the connection.
	bool handle_batch(Batch &b) {
		for (unsigned i = 0; i < kBatch; ++i) {
			b.iovs[i] = {b.bufs.get() + i * KLUMO_SIM_MAX_PACKET, KLUMO_SIM_MAX_PACKET};
			b.msgs[i] = {};
			b.msgs[i].msg_hdr.msg_iov = &b.iovs[i];
			b.msgs[i].msg_hdr.msg_iovlen = 1;
			b.msgs[i].msg_hdr.msg_control = b.controls[i].bytes;
			b.msgs[i].msg_hdr.msg_controllen = sizeof b.controls[i].bytes;
		}
		const int got = recvmmsg(fd_, b.msgs, kBatch, MSG_CMSG_CLOEXEC | MSG_WAITFORONE, nullptr);
		if (got < 0 && errno == EINTR)
			return true;
		if (got <= 0)
			return false;
		for (int i = 0; i < got; ++i)
			if (!handle_one(b.bufs.get() + i * KLUMO_SIM_MAX_PACKET, b.msgs[i].msg_hdr,
			                b.msgs[i].msg_len)) {
				// What came after the end is not looked at: close what it carried.
				for (int j = i + 1; j < got; ++j)
					close_descriptors(b.msgs[j].msg_hdr);
				return false;
			}
		return true;
	}

	// Calls fn with every descriptor a packet carried.
	template <class Fn>
	static void for_each_descriptor(msghdr &mh, Fn fn) {
		for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
			if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
				continue;
			const std::size_t bytes = c->cmsg_len - CMSG_LEN(0);
			for (std::size_t k = 0; k + sizeof(int) <= bytes; k += sizeof(int)) {
				int fd;
				std::memcpy(&fd, CMSG_DATA(c) + k, sizeof fd);
				fn(fd);
			}
		}
	}

	static void close_descriptors(msghdr &mh) {
		for_each_descriptor(mh, [](int fd) { close(fd); });
	}

	// One packet from the client. False ends the connection.
	bool handle_one(uint8_t *data, msghdr &mh, unsigned len) {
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
			// Sent a descriptor that the kernel could not install: the
			// daemon is at its limit, not the client in error.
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
				status == 0 && (m.status & KLUMO_SIM_F_QUIET) && g_ports.ready();
			send_bound(fd_, socket_ ? socket_->port() : 0, status, quiet,
			           status == 0 && (m.status & KLUMO_SIM_F_CREDS));
			return true;
		}
		case KLUMO_SIM_SEND: {
			close_fds();
			int32_t status;
			if (truncated)
				status = -EMSGSIZE;
			else if (!socket_)
				status = -ENOTCONN;
			else if (!klumo_policy_user_send(socket_->port(), m.port, data + kHeader,
			                                 static_cast<uint32_t>(n - kHeader)))
				status = -EACCES;  // the module's "send" rules, which netlink never asks
			else
				status = socket_->send(m.port, m.group, data + kHeader,
				                       static_cast<std::size_t>(n) - kHeader);
			// A quiet send's client has counted it a success already, so a
			// full receiver is waited for rather than reported: the sender
			// is held back instead, as a blocking netlink sender is.
			if (m.status & KLUMO_SIM_F_QUIET) {
				if (status == -EAGAIN && socket_)
					retry_while_full(m, data + kHeader, static_cast<std::size_t>(n) - kHeader);
				return true;
			}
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

	// The kernel's input runs on this thread as the process that sent the
	// packet, as netlink stamps each message with its sender's credentials:
	// a connection handed to another process speaks as that process.
	void stand_for_sender(msghdr &mh) {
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
				sim::set_thread_credentials(sim::peer_credentials(u.pid, u.uid, u.gid));
			}
			return;
		}
	}

	// Delivers a quiet send once its receiver has room, for as long as a
	// client's wait for an answer may last; a receiver that goes away or
	// never reads loses the message, as one that closes just after a
	// delivery would.
	void retry_while_full(const klumo_sim_msg &m, const uint8_t *body, std::size_t len) {
		using clock = std::chrono::steady_clock;
		const auto give_up = clock::now() + std::chrono::seconds(10);
		auto pause = std::chrono::microseconds(20);
		while (clock::now() < give_up) {
			std::this_thread::sleep_for(pause);
			if (socket_->send(m.port, m.group, body, len) != -EAGAIN)
				return;
			if (pause < std::chrono::milliseconds(2))
				pause *= 2;
		}
	}

	// The tap shows every user's traffic: only for the daemon's own user and
	// root, however wide the socket is open.
	int32_t start_tap(int fd, std::size_t n, bool truncated) {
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
		g_taps.add(fd);
		return 0;
	}

	int32_t bind(const klumo_sim_msg &m, int fd, std::size_t n, bool truncated) {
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
		int err = 0;
		auto s = sim::Socket::open(
			KLUMO_NL_PROTOCOL, m.port,
			[fd, creds = (m.status & KLUMO_SIM_F_CREDS) != 0](const sim::Packet &p) {
				return deliver(fd, p, creds);
			},
			hint, &err);
		if (!s)
			return err;
		if (int r = s->bind_groups(m.group); r != 0)
			return r;  // s goes, and with it the port
		socket_ = std::move(s);
		deliver_fd_ = fd;
		g_ports.add(socket_->port());
		return 0;
	}

	std::mutex fd_mu_;  // fd_ is closed by the serving thread, shut down by stop()
	int fd_;
	int deliver_fd_ = -1;
	int tap_fd_ = -1;
	uid_t uid_;
	ucred sender_{};  // whom the thread stands for now
	std::unique_ptr<sim::Socket> socket_;
	std::thread thread_;
	std::atomic<bool> done_{false};
};

struct LoadedModule {
	std::string path;
	void *handle = nullptr;
	void (*exit_fn)() = nullptr;
};

// Admission of new connections: caps in all and per user, and the
// descriptor limit, each refused with a reason the client can show.
class Admission {
public:
	explicit Admission(std::size_t max_per_user) : max_per_user_(max_per_user) {
		keep_reserve();
	}
	~Admission() {
		if (reserve_ >= 0)
			close(reserve_);
	}

	// Accepts what is waiting on the listener. False when the listener
	// should rest a while: the daemon could not even turn the newcomer away.
	bool admit(int listen_fd, std::list<Connection> &conns) {
		const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno != EMFILE && errno != ENFILE)
				return true;  // gone already, or interrupted
			// Left queued, the newcomer would wake poll again at once, for
			// ever: take it with the descriptor kept for this, and say no.
			return refuse_with_reserve(listen_fd);
		}
		ucred cred{};
		socklen_t len = sizeof cred;
		const uid_t uid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0
		                          ? cred.uid
		                          : static_cast<uid_t>(-1);
		std::size_t mine = 0;
		for (Connection &c : conns)
			mine += c.uid() == uid && !c.gone() ? 1 : 0;
		if (conns.size() >= kMaxConnections)
			return refuse(fd, -EUSERS,
			              "klumo-sim serves " + std::to_string(kMaxConnections) +
			                      " connections already");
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
			conns.emplace_back(fd, uid).start();
		} catch (const std::system_error &) {
			conns.pop_back();  // never started: its descriptor is still ours
			return refuse(fd, -EAGAIN, "klumo-sim cannot start a thread for it");
		}
		return true;
	}

private:
	void keep_reserve() { reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC); }

	bool refuse(int fd, int32_t status, const std::string &reason) {
		send_refusal(fd, status, reason);
		close(fd);
		return true;
	}

	bool refuse_with_reserve(int listen_fd) {
		if (reserve_ < 0) {
			keep_reserve();
			return false;
		}
		close(reserve_);
		reserve_ = -1;
		const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd >= 0)
			refuse(fd, -EMFILE, out_of_descriptors());
		keep_reserve();
		return fd >= 0 && reserve_ >= 0;
	}

	static std::string out_of_descriptors() {
		rlimit lim{};
		getrlimit(RLIMIT_NOFILE, &lim);
		return "klumo-sim is out of descriptors (limit " + std::to_string(lim.rlim_cur) + ")";
	}

	std::size_t max_per_user_;
	int reserve_ = -1;
};

void unload_modules(std::vector<LoadedModule> &mods) {
	for (auto it = mods.rbegin(); it != mods.rend(); ++it)
		if (it->exit_fn)
			it->exit_fn();
}

void close_modules(std::vector<LoadedModule> &mods) {
	for (auto &m : mods)
		dlclose(m.handle);
	mods.clear();
}

void dump_printk() {
	for (const std::string &line : sim::printk_lines())
		std::fprintf(stderr, "klumo: %s", line.c_str());
}

}  // namespace

int main(int argc, char **argv) {
	CLI::App app{"the klumo kernel endpoint on a user-mode kernel", "klumo-sim"};
	app.set_version_flag("--version", "klumo-sim " KLUMO_VERSION);
	app.footer("Stops on SIGINT or SIGTERM. Exit status: 0 stopped cleanly, 1 it could not start "
	           "(socket, klumo_init, a --load), 2 a usage error.");
	bool man = false;
	bool completion = false;
	klumo::tools::add_doc_switches(app, &man, &completion);
	std::string socket_path;
	bool world = false;
	bool log_printk = false;
	std::vector<std::string> loads;
	std::size_t max_per_user = kDefaultMaxPerUser;
	int64_t log_service_uid = -1;
	bool log_service_any = false;
	app.add_option("--socket", socket_path,
	               "socket path (default: $" KLUMO_SIM_SOCKET_ENV ", else "
	               "$XDG_RUNTIME_DIR/" KLUMO_SIM_SOCKET_NAME ", else /tmp/klumo-sim-UID/" KLUMO_SIM_SOCKET_NAME ")")
		->type_name("PATH");
	app.add_flag("--world", world, "let every local user connect (mode 0666), not only the owner");
	// The check's own name would follow FILE in --help ("FILE:FILE").
	app.add_option("--load", loads, "kernel-side shared object to load after klumo (repeatable)")
		->check(CLI::Validator(CLI::ExistingFile).description(""))
		->type_name("FILE");
	app.add_flag("--log-printk", log_printk, "echo the kernel's printk lines to stderr");
	app.add_option("--max-per-user", max_per_user,
	               "connections one user may hold at once (default " +
	                       std::to_string(kDefaultMaxPerUser) + ")")
		->check(CLI::Range(std::size_t{1}, kMaxConnections))
		->type_name("N");
	app.add_option("--log-service-uid", log_service_uid,
	               "uid that may also be the log service (endpoint 5000) besides root "
	               "and the daemon's own user")
		->check(CLI::Range(int64_t{0}, int64_t{0x7fffffff}))
		->type_name("UID");
	app.add_flag("--log-service-any", log_service_any, "let any client be the log service");
	std::vector<std::string> policy_dirs;
	app.add_option("--policy", policy_dirs,
	               "put the access policy of the *.policy files of DIR in force at start "
	               "(repeatable, in order; klumo policy load replaces it later)")
		->type_name("DIR");
	if (const int r = klumo::tools::parse_or_exit(app, argc, argv); r >= 0)
		return r;
	if (man || completion) {
		const std::string text =
			man ? klumo::tools::man_page(app, "2026",
			                             ".SH ENVIRONMENT\n.TP\n\\fBKLUMO_SIM_SOCKET\\fR\n"
			                             "the socket path when \\-\\-socket is not given.\n"
			                             ".SH SEE ALSO\n\\fBklumo\\fR(1)\n")
			    : klumo::tools::bash_completion(app);
		std::fputs(text.c_str(), stdout);
		return std::fflush(stdout) == 0 ? 0 : 1;
	}

	if (socket_path.empty())
		socket_path = default_socket_path();

	sigset_t sigs;
	sigemptyset(&sigs);
	sigaddset(&sigs, SIGINT);
	sigaddset(&sigs, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // inherited by every thread
	std::signal(SIGPIPE, SIG_IGN);
	const int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);
	if (sigfd < 0)
		die(errno_text("signalfd"));

	sim::printk_echo(log_printk);
	// As module parameters: set before the module loads.
	klumo_log_service_uid = static_cast<int32_t>(log_service_uid);
	klumo_log_service_any = log_service_any;
	const int listen_fd = listen_on(socket_path, world);

	// Without the map clients simply wait for every answer.
	g_ports.open(socket_path + KLUMO_SIM_PORTS_SUFFIX, world);

	if (klumo_init() != 0) {
		if (!log_printk)
			dump_printk();
		unlink(socket_path.c_str());
		g_ports.close_file();
		die("klumo_init failed");
	}

	if (!policy_dirs.empty()) {
		std::string problem;
		try {
			const std::vector<uint8_t> m = klumo::policy::message(klumo::policy::compile_dirs(policy_dirs));
			if (klumo_policy_install(m.data(), static_cast<uint32_t>(m.size())) != 0)
				problem = "the module refused the table";
		} catch (const klumo::policy::Error &e) {
			problem = e.what();
		}
		if (!problem.empty()) {
			std::fprintf(stderr, "klumo-sim: policy: %s\n", problem.c_str());
			klumo_exit();
			unlink(socket_path.c_str());
			g_ports.close_file();
			return 1;
		}
	}

	std::vector<LoadedModule> mods;
	for (const std::string &path : loads) {
		LoadedModule m{path};
		// A name is a file here, never one dlopen looks for on the
		// library path: "echo.so" is ./echo.so.
		const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
		m.handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
		const char *problem = nullptr;
		int (*init_fn)() = nullptr;
		if (!m.handle)
			problem = dlerror();
		else if (!(init_fn = reinterpret_cast<int (*)()>(dlsym(m.handle, "klumo_module_init"))))
			problem = "no klumo_module_init";
		if (!problem) {
			m.exit_fn = reinterpret_cast<void (*)()>(dlsym(m.handle, "klumo_module_exit"));
			if (int r = init_fn(); r != 0)
				problem = "klumo_module_init refused the load";
		}
		if (problem) {
			std::fprintf(stderr, "klumo-sim: cannot load %s: %s\n", path.c_str(), problem);
			if (m.handle)
				dlclose(m.handle);
			unload_modules(mods);
			klumo_exit();
			close_modules(mods);
			unlink(socket_path.c_str());
			g_ports.close_file();
			return 1;
		}
		mods.push_back(m);
	}

	std::printf("klumo-sim: listening on %s\n", socket_path.c_str());
	std::fflush(stdout);

	std::list<Connection> conns;
	Admission admission(max_per_user);
	bool resting = false;
	for (;;) {
		// A negative descriptor is ignored by poll: the listener rests.
		pollfd pfd[2] = {{resting ? -1 : listen_fd, POLLIN, 0}, {sigfd, POLLIN, 0}};
		if (poll(pfd, 2, resting ? kBackoffMs : -1) < 0) {
			if (errno == EINTR)
				continue;
			die(errno_text("poll"));
		}
		if (pfd[1].revents & POLLIN)
			break;
		resting = false;
		conns.remove_if([](const Connection &c) { return c.done(); });
		if (pfd[0].revents & POLLIN)
			resting = !admission.admit(listen_fd, conns);
	}

	// As in a kernel: every user socket is gone before the modules unload,
	// the modules beside klumo unload before it, and klumo sends nothing.
	close(listen_fd);
	unlink(socket_path.c_str());
	g_ports.close_file();
	for (Connection &c : conns)
		c.stop();
	conns.clear();
	unload_modules(mods);
	klumo_exit();
	close_modules(mods);
	std::fprintf(stderr, "klumo-sim: stopped\n");
	return 0;
}
