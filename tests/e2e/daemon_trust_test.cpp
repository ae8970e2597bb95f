/*
 * klumo-sim against clients that would crowd others out or read what is not
 * theirs: its descriptor limit, its cap per user, and who may be the log
 * service. Users other than the daemon's own are made by dropping to uid
 * 65534 in a forked child, so those cases need root (as in CI).
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <klumo/klumo.h>

#include "core/transport.h"
#include "e2e_ids.h"
#include "harness.h"
#include "sim/protocol.h"
#include "userspace/socket.h"
#include "userspace/testing.h"

using namespace klumo::e2e;

namespace {

constexpr uid_t kNobody = 65534;

/* klumo-sim with its own arguments, started through the shell so that a
 * descriptor limit can be set for it alone. */
class Daemon {
public:
	Daemon(const std::vector<std::string> &args, int nofile = 0) {
		char tmpl[] = "/tmp/klumo-trust-XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			throw std::runtime_error("mkdtemp");
		dir_ = tmpl;
		chmod(dir_.c_str(), 0755); /* other users reach a --world socket */
		sock_ = dir_ + "/klumo-sim.sock";
		err_ = dir_ + "/klumo-sim.err";
		/* Negative: the soft limit alone, as systemd's default is. */
		std::string limit = nofile > 0   ? "ulimit -n " + std::to_string(nofile) + " && "
				    : nofile < 0 ? "ulimit -Sn " + std::to_string(-nofile) + " && "
						 : "";
		std::vector<std::string> argv = {"/bin/sh",
						 "-c",
						 limit + "exec \"$0\" \"$@\"",
						 KLUMO_SIM_BIN,
						 "--socket",
						 sock_,
						 "--load",
						 KLUMO_E2E_KERNEL};
		argv.insert(argv.end(), args.begin(), args.end());
		child_ = std::make_unique<Child>(argv, err_);
		if (!child_->wait_for_line("listening on"))
			throw std::runtime_error("klumo-sim did not start");
		setenv("KLUMO_SIM_SOCKET", sock_.c_str(), 1);
		unsetenv("KLUMO_BACKEND");
		klumo_testing_set_sim_timeout(5);
	}
	~Daemon() {
		child_->signal(SIGTERM);
		child_->wait();
		child_.reset();
		unlink(sock_.c_str());
		unlink(err_.c_str());
		rmdir(dir_.c_str());
		unsetenv("KLUMO_SIM_SOCKET");
	}
	/* User and system CPU time the daemon has used, in clock ticks. */
	long cpu_ticks() const {
		std::ifstream f("/proc/" + std::to_string(child_->pid()) + "/stat");
		std::string all((std::istreambuf_iterator<char>(f)), {});
		std::istringstream rest(all.substr(all.rfind(')') + 2));
		std::string field;
		long utime = 0, stime = 0;
		for (int i = 3; i <= 15 && rest >> field; ++i) {
			if (i == 14)
				utime = std::stol(field);
			if (i == 15)
				stime = std::stol(field);
		}
		return utime + stime;
	}
	const std::string &socket_path() const { return sock_; }
	pid_t pid() const { return child_->pid(); }

private:
	std::string dir_, sock_, err_;
	std::unique_ptr<Child> child_;
};

/* Opens an endpoint; on failure, what errno and stderr said. */
struct Opened {
	std::unique_ptr<Peer> peer;
	int err = 0;
	std::string said;
};
Opened open_peer(uint32_t id = klumo::kAutoId) {
	Opened o;
	::testing::internal::CaptureStderr();
	errno = 0;
	auto p = std::make_unique<Peer>(id);
	o.err = errno;
	o.said = ::testing::internal::GetCapturedStderr();
	if (*p)
		o.peer = std::move(p);
	return o;
}

/* Runs `body` in a child as uid 65534 (or as we are) and returns its exit
 * status, or -1. */
int as_user(bool drop, const std::function<int()> &body) {
	pid_t pid = fork();
	if (pid == 0) {
		if (drop && (setresgid(kNobody, kNobody, kNobody) != 0 ||
			     setresuid(kNobody, kNobody, kNobody) != 0))
			_exit(100);
		_exit(body());
	}
	int st = 0;
	if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
		return -1;
	return WEXITSTATUS(st);
}

bool echo_works(Peer &p) {
	if (!p.handle(E2E_ECHO_REPLY))
		return false;
	size_t before = p.count(E2E_ECHO_REPLY);
	const char text[] = "still here";
	if (msg_ctx_sendto(p.ctx(), E2E_ECHO, text, sizeof text, MSG_KERNEL_ID) != 0)
		return false;
	return pump({&p}, [&] { return p.count(E2E_ECHO_REPLY) > before; });
}

TEST(DaemonTrust, AtItsDescriptorLimitItRefusesNewcomersWithoutSpinning) {
	Daemon d({}, 48);
	std::vector<std::unique_ptr<Peer>> peers;
	Opened refused;
	/* Ids of their own: a picked id already in use would cost a connection
	 * that the daemon closes only when it gets round to it, leaving room
	 * behind at a moment nobody can wait for. */
	for (uint32_t i = 0; i < 48 && !refused.err; ++i) {
		Opened o = open_peer(7000 + i);
		if (o.peer)
			peers.push_back(std::move(o.peer));
		else
			refused = std::move(o);
	}
	ASSERT_GE(peers.size(), 2u);
	EXPECT_EQ(refused.err, EMFILE) << refused.said;
	EXPECT_NE(refused.said.find("klumo: klumo-sim refused the connection: klumo-sim is "
				    "out of descriptors (limit 48)"),
		  std::string::npos)
		<< refused.said;

	/* What room is left (the refused endpoint's own connection, closed on
	 * the daemon's side when it gets to it) newcomers that say nothing
	 * take, until one is turned away: any of them may be the one told, and
	 * the word may come late. */
	std::vector<int> silent;
	auto connect_silent = [&] {
		int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		strncpy(a.sun_path, d.socket_path().c_str(), sizeof a.sun_path - 1);
		EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
		silent.push_back(fd);
		return fd;
	};
	auto refusal_of = [](int fd, int wait_ms) {
		klumo_sim_msg m{};
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, wait_ms) != 1 || recv(fd, &m, sizeof m, MSG_DONTWAIT) < 0)
			return false;
		return m.op == static_cast<uint32_t>(KLUMO_SIM_REFUSED) && m.status == -EMFILE;
	};
	auto any_refused = [&](int wait_ms) {
		std::vector<pollfd> p;
		for (int fd : silent)
			p.push_back({fd, POLLIN, 0});
		if (poll(p.data(), p.size(), wait_ms) <= 0)
			return false;
		for (const pollfd &x : p)
			if ((x.revents & (POLLIN | POLLHUP)) && refusal_of(x.fd, 0))
				return true;
		return false;
	};
	bool full = false;
	for (int i = 0; i < 48 && !full; ++i) {
		connect_silent();
		full = any_refused(500);
	}
	ASSERT_TRUE(full) << "no newcomer was turned away at the limit";

	/* Full: newcomers left queued would keep the daemon's accept loop
	 * spinning for as long as they wait. */
	std::vector<int> late;
	for (int i = 0; i < 3; ++i)
		late.push_back(connect_silent());
	const long before = d.cpu_ticks();
	std::this_thread::sleep_for(std::chrono::seconds(1));
	const long used = d.cpu_ticks() - before;
	EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in one idle second";
	for (int fd : late)
		EXPECT_TRUE(refusal_of(
			fd, static_cast<int>(std::chrono::milliseconds(kDeadline).count())))
			<< "told why";
	for (int fd : silent)
		close(fd);

	for (auto &p : peers)
		EXPECT_TRUE(echo_works(*p)) << "an existing client stopped working";
	/* Room again once a client leaves. */
	peers.pop_back();
	bool admitted = pump({}, [&] { return open_peer().peer != nullptr; });
	EXPECT_TRUE(admitted);
}

TEST(DaemonTrust, OneUserCannotTakeEveryConnection) {
	Daemon d({"--world", "--max-per-user", "3"});
	std::vector<std::unique_ptr<Peer>> mine;
	for (int i = 0; i < 3; ++i) {
		Opened o = open_peer();
		ASSERT_TRUE(o.peer) << o.said;
		mine.push_back(std::move(o.peer));
	}
	Opened fourth = open_peer();
	EXPECT_FALSE(fourth.peer);
	EXPECT_EQ(fourth.err, EUSERS);
	EXPECT_NE(fourth.said.find("klumo-sim refused the connection: uid " +
				   std::to_string(geteuid()) +
				   " has 3 connections, as many as klumo-sim allows one user"),
		  std::string::npos)
		<< fourth.said;
	for (auto &p : mine)
		EXPECT_TRUE(echo_works(*p));

	if (geteuid() == 0) {
		int other = as_user(true, [] {
			msg_ctx *ep = klumo_open(KLUMO_ID_AUTO);
			int r = ep ? 0 : 1;
			klumo_close(ep);
			return r;
		});
		EXPECT_EQ(other, 0) << "another user still gets in";
	}
	mine.pop_back();
	EXPECT_TRUE(pump({}, [&] { return open_peer().peer != nullptr; }))
		<< "a connection that ends gives its place back";
}

/* Endpoint 5000 in a child: announces 34 and E2E_MARK, tells the parent it
 * is ready, and exits with 10 + the number of records that came before the
 * kernel's mark (or 1 when no mark came). */
int log_service_child(int ready_fd) {
	msg_ctx *ep = klumo_open(MSG_LOG_SERVICE_ID);
	if (!ep)
		return 2;
	static int records = 0;
	static bool marked = false;
	klumo_attach(
		ep, MSG_ID_LOG,
		[](void *, msg_ctx *, uint32_t, const void *, uint32_t, uint32_t) { ++records; },
		nullptr, nullptr);
	klumo_attach(
		ep, E2E_MARK,
		[](void *, msg_ctx *, uint32_t, const void *, uint32_t, uint32_t) {
			marked = true;
		},
		nullptr, nullptr);
	char b = 1;
	(void)!write(ready_fd, &b, 1);
	for (int i = 0; i < 600 && !marked; ++i)
		klumo_poll(ep, 50);
	klumo_close(ep);
	return marked ? 10 + records : 1;
}

TEST(DaemonTrust, AnUnprivilegedProcessIsNotTheLogService) {
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run a process as another user";
	Daemon d({"--world"});
	for (bool privileged : {false, true}) {
		SCOPED_TRACE(privileged ? "as root" : "as uid 65534");
		int ready[2];
		ASSERT_EQ(pipe(ready), 0);
		pid_t pid = fork();
		if (pid == 0) {
			close(ready[0]);
			if (!privileged && (setresgid(kNobody, kNobody, kNobody) != 0 ||
					    setresuid(kNobody, kNobody, kNobody) != 0))
				_exit(100);
			_exit(log_service_child(ready[1]));
		}
		close(ready[1]);
		char b = 0;
		ASSERT_EQ(read(ready[0], &b, 1), 1) << "the service did not start";
		close(ready[0]);
		Peer asker;
		ASSERT_TRUE(asker);
		EXPECT_EQ(asker.kernel(E2E_LOG, u32s({1}, "for the service only")), 0);
		int st = 0;
		ASSERT_EQ(waitpid(pid, &st, 0), pid);
		ASSERT_TRUE(WIFEXITED(st));
		EXPECT_EQ(WEXITSTATUS(st), privileged ? 11 : 10)
			<< "10 + records received; 1: no mark came, 2: no endpoint";
	}
}

/* A raw connection that never says a word. */
int connect_raw(const std::string &path) {
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
	if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* Whether the daemon turned this connection away (it says so at once). */
bool turned_away(int fd, int wait_ms) {
	pollfd p{fd, POLLIN, 0};
	klumo_sim_msg m{};
	return poll(&p, 1, wait_ms) == 1 && recv(fd, &m, sizeof m, MSG_DONTWAIT) >= 0 &&
	       m.op == static_cast<uint32_t>(KLUMO_SIM_REFUSED);
}

TEST(DaemonTrust, OtherUsersTogetherCannotLockOutTheOwner) {
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run a process as another user";
	/* Under the soft limit most systems start services with: the daemon
	 * raises it to what its cap needs. */
	Daemon d({"--world", "--max-per-user", "1024"}, -1024);
	std::ifstream limits("/proc/" + std::to_string(d.pid()) + "/limits");
	std::string line;
	long soft = 0;
	while (std::getline(limits, line))
		if (line.rfind("Max open files", 0) == 0)
			soft = std::stol(line.substr(26));
	EXPECT_GE(soft, 2048) << "soft descriptor limit";

	int ready[2], done[2];
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(done), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		close(done[1]);
		if (setresgid(kNobody, kNobody, kNobody) != 0 ||
		    setresuid(kNobody, kNobody, kNobody) != 0)
			_exit(100);
		rlimit lim{4096, 4096};
		setrlimit(RLIMIT_NOFILE, &lim); /* as root still: kept */
		std::vector<int> held;
		for (int i = 0; i < 1024; ++i) {
			int fd = connect_raw(d.socket_path());
			if (fd < 0)
				break;
			held.push_back(fd);
		}
		int refused = 0;
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		for (int h : held)
			refused += turned_away(h, 0) ? 1 : 0;
		uint32_t n = static_cast<uint32_t>(held.size()) - static_cast<uint32_t>(refused);
		(void)!write(ready[1], &n, sizeof n);
		char b;
		(void)!read(done[0], &b, 1);
		_exit(0);
	}
	close(ready[1]);
	close(done[0]);
	uint32_t held = 0;
	ASSERT_EQ(read(ready[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
	EXPECT_LT(held, 1024u) << "another user took every place";
	EXPECT_GT(held, 900u);
	Opened o = open_peer();
	EXPECT_TRUE(o.peer) << "the owner was locked out: " << o.said;
	if (o.peer) {
		EXPECT_TRUE(echo_works(*o.peer));
	}
	close(done[1]);
	int st = 0;
	waitpid(pid, &st, 0);
	close(ready[0]);
}

/* The port map's old path: something planted there is never opened. */
TEST(DaemonTrust, NothingPlantedBesideTheSocketHoldsUpAClient) {
	Daemon d({});
	const std::string planted = d.socket_path() + ".ports";
	unlink(planted.c_str());
	ASSERT_EQ(mkfifo(planted.c_str(), 0644), 0);
	int st = as_user(false, [] {
		alarm(20); /* a client stuck in open(2) would hang here for good */
		Peer a, b;
		if (!a || !b || !b.handle(E2E_ECHO_REPLY))
			return 1;
		auto m = u32s({7});
		for (int i = 0; i < 100; ++i)
			if (msg_ctx_sendto(a.ctx(), E2E_ECHO_REPLY, m.data(), 4, b.id()) != 0)
				return 2;
		return pump({&b}, [&] { return b.count(E2E_ECHO_REPLY) == 100; }) ? 0 : 3;
	});
	EXPECT_EQ(st, 0) << "-1: killed (stuck), 1: no endpoint, 2: a send failed, 3: lost";
	unlink(planted.c_str());
}

/* A closed endpoint's id is free once klumo_close returns, as a netlink
 * socket's port is once close(2) returns: the next process may take it. */
TEST(DaemonTrust, AClosedEndpointsIdIsFreeAtOnce) {
	Daemon d({});
	for (int round = 0; round < 100; ++round) {
		int st = as_user(false, [] {
			msg_ctx *ep = klumo_open(7300);
			if (!ep)
				return 1;
			klumo_close(ep);
			return 0;
		});
		ASSERT_EQ(st, 0) << "round " << round << ": the id was still taken";
	}
}

/* A receiver that fell behind is told what it missed: a broadcast copy
 * the daemon could not deliver makes its next receive past the queued
 * frames fail once with ENOBUFS, as on netlink, and delivery then goes on. */
TEST(DaemonTrust, AReceiverThatFellBehindIsToldOfTheLossOnce) {
	Daemon d({});
	constexpr uint32_t kRxPort = 7400;
	int handles[3];
	for (int &h : handles)
		ASSERT_GT(h = msg_transport.open(), 2);
	ASSERT_EQ(msg_transport.bind(handles[0], kRxPort, MSG_GROUP_MASK_ALL), 0);
	Peer tx;
	ASSERT_TRUE(tx);
	std::vector<uint8_t> big(8000, 0x42);
	int sent = 0;
	while (sent < 10000 && msg_ctx_sendto(tx.ctx(), 7401, big.data(),
					      static_cast<uint32_t>(big.size()), kRxPort) == 0)
		++sent;
	ASSERT_GT(sent, 0);
	ASSERT_LT(sent, 10000) << "the receiver never filled";
	/* An announce goes to every member of the group: lost at the full one. */
	ASSERT_TRUE(tx.handle(7402));

	/* The transport takes the daemon's notice of the loss (the sim's
	 * ENOBUFS) and marks the socket for the peer table's repair. */
	klumo::transport::SocketRef s = klumo::transport::table_find(handles[0]);
	ASSERT_TRUE(s);
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE);
	uint32_t len = 0, sender = 0;
	int frames = 0, idle = 0;
	bool marked_early = false;
	while (idle < 20) {
		int r = msg_transport.recv(handles[0], buf.data(),
					   static_cast<uint32_t>(buf.size()), &len, &sender);
		if (r == 0) {
			if (frames < sent && s->overrun.load())
				marked_early = true;
			++frames;
			idle = 0;
		} else {
			++idle;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	}
	EXPECT_FALSE(marked_early) << "told before the frames queued ahead of the loss";
	EXPECT_TRUE(s->overrun.load());
	EXPECT_GE(frames, sent);
	s = nullptr;
	for (int h : handles)
		msg_transport.close(h);
}

}  // namespace
