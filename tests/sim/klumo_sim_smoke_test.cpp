// klumo-sim as a program: started on a private socket, spoken to by a raw
// client of sim/protocol.h, stopped with SIGTERM.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "protocol.h"
#include "support.h"

using namespace test;

// Runs the daemon as a child process and checks it from outside, over its Unix socket. Daemon
// forks and execs the binary, takes the first line on its stdout as the sign that it accepts
// clients, and stops it with SIGTERM. A Client owns one connection, on which requests and replies
// alternate, plus a second socket, handed over at bind, on which delivered packets arrive. A
// client has to bind before it sends frames, and set_port must then record the port it was given,
// because frames are built from that value. The fixture gives each test a directory of its own, so
// socket paths never collide.
extern char **environ;

namespace {

constexpr int kWaitMs = 10000;

class Daemon {
public:
	// Starts klumo-sim with these arguments and extra environment, and
	// waits for its ready line.
	bool start(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
		int out[2];
		// Both pipe ends close on exec, but the copy dup2 puts on stdout does not inherit that
		// flag, so the daemon keeps just its stdout.
		if (pipe2(out, O_CLOEXEC) != 0)
			return false;
		pid_ = fork();
		if (pid_ == 0) {
			dup2(out[1], STDOUT_FILENO);
			std::vector<std::string> all = {KLUMO_SIM_BINARY};
			all.insert(all.end(), args.begin(), args.end());
			std::vector<char *> argv;
			// argv points into the strings of `all`, so `all` must be complete before this loop
			// and stay unchanged until execv.
			for (auto &a : all)
				argv.push_back(a.data());
			argv.push_back(nullptr);
			// putenv stores the pointer rather than a copy; the strings in env outlive the call
			// because execv or _exit follows at once.
			for (const std::string &e : env)
				putenv(const_cast<char *>(e.c_str()));
			execv(KLUMO_SIM_BINARY, argv.data());
			// _exit skips the exit handlers and stdio buffers inherited from the test process. The
			// pipe then closes without a line, and start() returns false.
			_exit(127);
		}
		// While the parent held this write end, a child that died early would never show as end of
		// file, and the loop below would wait out its timeout.
		close(out[1]);
		out_ = out[0];
		std::string line;
		// The line may arrive in pieces, so reads accumulate until a newline. The time limit
		// applies to each wait, not to the whole line.
		while (line.find('\n') == std::string::npos) {
			pollfd p{out_, POLLIN, 0};
			char c[256];
			if (poll(&p, 1, kWaitMs) != 1)
				return false;
			const ssize_t n = read(out_, c, sizeof c);
			if (n <= 0)
				return false;
			line.append(c, static_cast<std::size_t>(n));
		}
		ready_line_ = line.substr(0, line.find('\n'));
		return true;
	}

	// SIGTERM, and the exit status.
	int stop() {
		// Makes a second call harmless: the destructor calls stop() again after a test has done
		// so. After a failed start() pid_ is still set, so the child is reaped here as well.
		if (pid_ <= 0)
			return -1;
		kill(pid_, SIGTERM);
		int status = 0;
		waitpid(pid_, &status, 0);
		pid_ = -1;
		close(out_);
		// Death by signal maps to 128 plus its number, as in a shell: SIGTERM (15) gives 143, so a
		// result of 0 proves an orderly exit.
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}

	~Daemon() { stop(); }

	const std::string &ready_line() const { return ready_line_; }
	pid_t pid() const { return pid_; }

private:
	pid_t pid_ = -1;
	int out_ = -1;
	std::string ready_line_;
};

struct Reply {
	klumo_sim_msg hdr{};
	Bytes body;
};

// One connection: one netlink socket of the emulated family.
class Client {
public:
	explicit Client(const std::string &path) {
		fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
		connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
	}
	~Client() {
		close(fd_);
		if (deliver_ >= 0)
			close(deliver_);
	}
	bool connected() const { return connected_; }

	// BIND with a delivery socket (or with the descriptor given, or none).
	Reply bind(uint32_t port, uint32_t groups, int pass_fd = -2) {
		int pair[2] = {-1, -1};
		// -2 creates a fresh socket pair and passes one end; -1 sends the request with no
		// descriptor attached; any value from 0 up is passed as it is and stays the caller's to
		// close.
		if (pass_fd == -2) {
			socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
			pass_fd = pair[1];
		}
		klumo_sim_msg m{KLUMO_SIM_BIND, port, groups, 0};
		iovec iov{&m, sizeof m};
		msghdr mh{};
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
		if (pass_fd >= 0) {
			mh.msg_control = control;
			mh.msg_controllen = sizeof control;
			cmsghdr *c = CMSG_FIRSTHDR(&mh);
			c->cmsg_level = SOL_SOCKET;
			c->cmsg_type = SCM_RIGHTS;
			c->cmsg_len = CMSG_LEN(sizeof(int));
			std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
		}
		EXPECT_EQ(sendmsg(fd_, &mh, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof m));
		// The message in flight holds its own reference to the passed descriptor, so this copy can
		// go as soon as sendmsg returns.
		if (pair[1] >= 0)
			close(pair[1]);
		Reply r = reply();
		if (pair[0] >= 0) {
			// Only the first successful bind keeps its delivery socket. A refused bind, or one
			// made later, closes the new end and leaves deliver_ as it was.
			if (r.hdr.status == 0 && deliver_ < 0)
				deliver_ = pair[0];
			else
				close(pair[0]);
		}
		return r;
	}

	// Returns a negative errno if the local send fails, otherwise the status in the daemon's
	// reply. Reading that reply every time keeps the next request from picking up a stale one.
	int32_t send_packet(const Bytes &packet) {
		if (::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) < 0)
			return -errno;
		return reply().hdr.status;
	}

	int32_t send(uint32_t port, uint32_t group, const Bytes &body) {
		// The group here is a number, while bind() takes a bit mask: group 3 is heard by clients
		// whose mask contains 0x4.
		klumo_sim_msg m{KLUMO_SIM_SEND, port, group, 0};
		Bytes p(sizeof m);
		std::memcpy(p.data(), &m, sizeof m);
		p.insert(p.end(), body.begin(), body.end());
		return send_packet(p);
	}

	// A frame from us, as libklumo would send it.
	int32_t send_frame(uint32_t port, uint32_t group, uint32_t msg_id,
			   const Bytes &payload = {}) {
		return send(port, group, nl_message(frame(me_, port, msg_id, payload), me_));
	}

	// The next packet on the delivery socket, as a frame.
	std::optional<Frame> next(int wait_ms = kWaitMs) {
		pollfd p{deliver_, POLLIN, 0};
		if (deliver_ < 0 || poll(&p, 1, wait_ms) != 1)
			return std::nullopt;
		Bytes buf(KLUMO_SIM_MAX_PACKET);
		// On a SEQPACKET socket one recv returns exactly one packet, so the header and the netlink
		// message after it arrive together.
		const ssize_t n = recv(deliver_, buf.data(), buf.size(), 0);
		if (n < static_cast<ssize_t>(sizeof(klumo_sim_msg)))
			return std::nullopt;
		klumo_sim_msg h;
		std::memcpy(&h, buf.data(), sizeof h);
		EXPECT_EQ(h.op, KLUMO_SIM_DELIVER);
		sim::Packet pk{h.port, h.group, Bytes(buf.begin() + sizeof h, buf.begin() + n)};
		return frame_of(pk);
	}

	// Frames with other ids are discarded on the way, so ask for ids in the order they are
	// expected. Each skipped frame restarts the wait.
	std::optional<Frame> next_of(uint32_t msg_id) {
		while (auto f = next())
			if (f->hdr.msg_id == msg_id)
				return f;
		return std::nullopt;
	}

	// True once the daemon has closed the connection.
	bool closed_by_daemon() {
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, kWaitMs) != 1)
			return false;
		char c;
		// Zero bytes means end of file; an unread reply would return 1 here and count as still
		// open.
		return recv(fd_, &c, 1, 0) == 0;
	}

	void set_port(uint32_t port) { me_ = port; }
	uint32_t port() const { return me_; }
	int fd() const { return fd_; }

private:
	Reply reply() {
		Reply r;
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, kWaitMs) != 1) {
			// The caller then sees a zeroed header, whose status reads as 0; the recorded failure
			// is what fails the test.
			ADD_FAILURE() << "no reply";
			return r;
		}
		Bytes buf(KLUMO_SIM_MAX_PACKET);
		const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
		if (n >= static_cast<ssize_t>(sizeof r.hdr))
			std::memcpy(&r.hdr, buf.data(), sizeof r.hdr);
		else
			ADD_FAILURE() << "short reply " << n;
		return r;
	}

	int fd_ = -1;
	int deliver_ = -1;
	bool connected_ = false;
	uint32_t me_ = 0;
};

class KlumoSim : public ::testing::Test {
protected:
	void SetUp() override {
		char tmpl[] = "/tmp/klumo-sim-test-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		path_ = dir_ + "/bus.sock";
	}
	void TearDown() override {
		// rmdir succeeds only on an empty directory, so the socket file has to go first. daemon_
		// is destroyed after TearDown, so the daemon may still be running here.
		unlink(path_.c_str());
		rmdir(dir_.c_str());
	}

	bool start(std::vector<std::string> extra = {}) {
		std::vector<std::string> args = {"--socket", path_, "--load", KERNEL_ECHO_SO};
		args.insert(args.end(), extra.begin(), extra.end());
		return daemon_.start(args);
	}

	// A bound client at `port` (0: autobind) in the control groups.
	std::unique_ptr<Client> client(uint32_t port = 0, uint32_t groups = 0x7) {
		auto c = std::make_unique<Client>(path_);
		EXPECT_TRUE(c->connected());
		Reply r = c->bind(port, groups);
		EXPECT_EQ(r.hdr.op, KLUMO_SIM_BOUND);
		EXPECT_EQ(r.hdr.status, 0);
		c->set_port(r.hdr.port);
		return c;
	}

	int32_t bind_status(uint32_t port) {
		Client c(path_);
		return c.bind(port, 0).hdr.status;
	}

	std::string dir_, path_;
	Daemon daemon_;
};

// Counts the entries of /proc/<pid>/task, one per thread, leaving out "." and "..". An unreadable
// directory gives 0.
std::size_t threads_of(pid_t pid) {
	std::size_t n = 0;
	DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
	while (dirent *e = d ? readdir(d) : nullptr)
		n += e->d_name[0] != '.';
	if (d)
		closedir(d);
	return n;
}

TEST_F(KlumoSim, IdleClientsTakeNoThreadEach) {
	ASSERT_TRUE(start());
	auto first = client();
	const std::size_t before = threads_of(daemon_.pid());
	std::vector<std::unique_ptr<Client>> idle;
	for (int i = 0; i < 100; ++i)
		idle.push_back(client());
	// One thread per client would add 100; the margin of 2 tolerates a few helper threads without
	// hiding that.
	EXPECT_LE(threads_of(daemon_.pid()), before + 2);
	// Each is served still, the oldest and the newest.
	EXPECT_EQ(first->send_frame(idle.back()->port(), 0, 1), 0);
	ASSERT_TRUE(idle.back()->next());
	EXPECT_EQ(idle.back()->send_frame(first->port(), 0, 2), 0);
	ASSERT_TRUE(first->next());
}

TEST_F(KlumoSim, ServesTheKernelEndpointAndItsLoadedModule) {
	ASSERT_TRUE(start());
	EXPECT_EQ(daemon_.ready_line(), "klumo-sim: listening on " + path_);
	struct stat st {};
	ASSERT_EQ(stat(path_.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	auto c = std::make_unique<Client>(path_);
	Reply bound = c->bind(0, 0x7);
	ASSERT_EQ(bound.hdr.status, 0);
	EXPECT_EQ(bound.hdr.port, static_cast<uint32_t>(getpid())) << "autobind takes the pid";
	c->set_port(bound.hdr.port);

	// The kernel answers a query with the public ids it handles.
	ASSERT_EQ(c->send_frame(0, 3, MSG_ID_QUERY), 0);
	auto answer = c->next_of(MSG_ID_ANNOUNCE);
	ASSERT_TRUE(answer);
	EXPECT_EQ(answer->sender, 0u);
	EXPECT_EQ(answer->group, 0u);
	EXPECT_EQ(ids_of(answer->payload), std::vector<uint32_t>{100});

	// Announce the echo's answers, then ask.
	ASSERT_EQ(c->send_frame(0, 1, MSG_ID_ANNOUNCE, id_payload({101, 102})), 0);
	ASSERT_EQ(c->send_frame(0, 0, 100, Bytes{'h', 'i'}), 0);
	auto reply = c->next_of(101);
	ASSERT_TRUE(reply);
	EXPECT_EQ(reply->payload, (Bytes{'h', 'i'}));
	EXPECT_EQ(reply->hdr.dst_id, bound.hdr.port);
	auto served = c->next_of(102);
	ASSERT_TRUE(served);
	EXPECT_EQ(ids_of(served->payload), std::vector<uint32_t>{1});

	c.reset();
	EXPECT_EQ(daemon_.stop(), 0);
	EXPECT_NE(access(path_.c_str(), F_OK), 0) << "the socket is removed at exit";
}

TEST_F(KlumoSim, UsersReachEachOtherAndGroupsWithTheirRealPort) {
	ASSERT_TRUE(start());
	// a joins no group and b joins group 1 alone, so what b receives below came either to port 555
	// or through that group.
	auto a = client(0, 0);
	auto b = client(555, 0x1);
	EXPECT_EQ(bind_status(555), -EADDRINUSE);

	// The header claims port 999; the daemon stamps the connection's.
	const Bytes lying = nl_message(frame(999, 555, 200), 999);
	ASSERT_EQ(a->send(555, 0, lying), 0);
	auto f = b->next();
	ASSERT_TRUE(f);
	EXPECT_NE(f->sender, 999u);
	EXPECT_EQ(u32_at(f->raw, 12), 999u) << "the header itself travels untouched";

	ASSERT_EQ(a->send(0, 1, lying), 0);  // group 1, and the kernel
	f = b->next();
	ASSERT_TRUE(f);
	EXPECT_EQ(f->group, 1u);
	EXPECT_EQ(a->send(556, 0, lying), -ECONNREFUSED);
	EXPECT_EQ(a->send(0, 33, lying), -EINVAL);
}

TEST_F(KlumoSim, HostileClientsGetErrorsAndCannotHurtIt) {
	ASSERT_TRUE(start());
	{
		// One connection goes through all these steps in order: the refused binds must leave it
		// unbound, or the valid bind further down would fail.
		Client c(path_);
		EXPECT_EQ(c.send(0, 0, nl_message(frame(1, 0, 100), 1)), -ENOTCONN);
		EXPECT_EQ(c.bind(0, 0, -1).hdr.status, -EINVAL) << "no descriptor";
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		EXPECT_EQ(c.bind(0, 0, p[0]).hdr.status, -EINVAL) << "not a socket";
		close(p[0]);
		close(p[1]);
		ASSERT_EQ(c.bind(0, 0).hdr.status, 0);
		EXPECT_EQ(c.bind(0, 0).hdr.status, -EINVAL) << "a second bind";
		// The body alone is already the maximum size, so the request header in front pushes the
		// packet over it.
		EXPECT_EQ(c.send(0, 0, Bytes(KLUMO_SIM_MAX_PACKET, 0)), -EMSGSIZE);
		// One byte short of the 16-byte netlink header. Status 0 says the packet was passed on,
		// not that anything accepted it.
		EXPECT_EQ(c.send(0, 0, Bytes(15, 0xff)), 0) << "the kernel ignores it";
		EXPECT_EQ(c.send(0, 0, nl_message(Bytes(50), 1, 9000)), 0) << "and drops this";
	}
	for (const Bytes &bad :
	     {Bytes(8, 0), Bytes{0x63, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
		Client c(path_);
		// Sent directly, because send_packet() would wait for a reply where the daemon just
		// closes. The first packet is shorter than a request header; the second has full length
		// but an op of 0x63.
		ASSERT_EQ(::send(c.fd(), bad.data(), bad.size(), MSG_NOSIGNAL),
			  static_cast<ssize_t>(bad.size()));
		EXPECT_TRUE(c.closed_by_daemon());
	}
	// Still serving.
	auto ok = client();
	ASSERT_EQ(ok->send_frame(0, 3, MSG_ID_QUERY), 0);
	EXPECT_TRUE(ok->next_of(MSG_ID_ANNOUNCE));
	EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(KlumoSim, TheEnvironmentChoosesTheSocketAndWorldWidensIt) {
	Daemon d;
	ASSERT_TRUE(d.start({"--world"}, {std::string(KLUMO_SIM_SOCKET_ENV) + "=" + path_}));
	EXPECT_EQ(d.ready_line(), "klumo-sim: listening on " + path_);
	struct stat st {};
	ASSERT_EQ(stat(path_.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0666u);
	Daemon second;
	// The second daemon exits without printing a ready line, so start() sees end of file and
	// returns false; stop() then collects its nonzero status. d has to be running still for this
	// to happen.
	EXPECT_FALSE(second.start({"--socket", path_})) << "one daemon per socket";
	EXPECT_NE(second.stop(), 0);
	EXPECT_EQ(d.stop(), 0);
}

}  // namespace
