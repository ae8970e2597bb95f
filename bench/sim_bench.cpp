// Round trips and publishes through klumo-sim, each beside the same work
// done with raw SOCK_SEQPACKET sockets in the same run:
//   sim_bench KLUMO_SIM BENCH_ECHO_SO [seconds]
// - round trip: a request to endpoint 0, which echoes it (bench_echo.c),
//   against a raw echo server with one thread per connection; 1, 4 and 16
//   client processes at once, 16 B and 8 KiB;
// - publish: one endpoint publishing to N subscribed endpoints, against N
//   raw writes to N sockets; the publisher's own time per message.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <klumo/klumo.h>

#include "bench_util.h"
#include "core/context.h"

namespace {

double g_seconds = 1.0;
std::string g_dir;
// The daemon and the raw echo, which must not outlive a run that fails:
// they would hold the output pipe of whoever reads the rows.
pid_t g_sim = -1, g_echo = -1;

[[noreturn]] void die(const char *what) {
	std::fprintf(stderr, "sim_bench: %s: %s\n", what, std::strerror(errno));
	if (g_echo > 0)
		kill(g_echo, SIGKILL);
	if (g_sim > 0)
		kill(g_sim, SIGTERM);
	std::exit(1);
}

sockaddr_un addr_of(const std::string &path) {
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
	return a;
}

// ---- raw echo ------------------------------------------------------------

pid_t start_raw_echo(const std::string &path) {
	int l = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	sockaddr_un a = addr_of(path);
	unlink(path.c_str());
	if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 64) != 0)
		die("raw echo listen");
	pid_t pid = fork();
	if (pid != 0) {
		close(l);
		return pid;
	}
	for (;;) {
		int c = accept(l, nullptr, nullptr);
		if (c < 0)
			continue;
		std::thread([c] {
			std::vector<char> buf(9000);
			for (;;) {
				ssize_t n = recv(c, buf.data(), buf.size(), 0);
				if (n <= 0 ||
				    send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n)
					break;
			}
			close(c);
		}).detach();
	}
}

// Each client process: set up, wait for the start, count round trips until
// the time is up, write the count to `out`.
template <typename Setup, typename Trip> double run_clients(int clients, Setup setup, Trip trip) {
	int start[2], done[2];
	if (pipe(start) != 0 || pipe(done) != 0)
		die("pipe");
	std::vector<pid_t> kids;
	for (int i = 0; i < clients; ++i) {
		pid_t pid = fork();
		if (pid == 0) {
			close(start[1]);
			auto state = setup();
			char go;
			if (read(start[0], &go, 1) != 1)
				_exit(1);
			long count = 0;
			double end = bench::now_seconds() + g_seconds;
			while (bench::now_seconds() < end) {
				if (!trip(state))
					_exit(2);
				++count;
			}
			if (write(done[1], &count, sizeof count) != sizeof count)
				_exit(1);
			_exit(0);
		}
		kids.push_back(pid);
	}
	close(start[0]);
	usleep(300000);  // every client connected and waiting
	std::vector<char> go(static_cast<size_t>(clients), 'g');
	if (write(start[1], go.data(), go.size()) != static_cast<ssize_t>(go.size()))
		die("start");
	long total = 0;
	for (int i = 0; i < clients; ++i) {
		long c = 0;
		if (read(done[0], &c, sizeof c) != sizeof c) {
			std::fprintf(stderr, "sim_bench: a client failed\n");
			std::exit(1);
		}
		total += c;
	}
	for (pid_t p : kids)
		waitpid(p, nullptr, 0);
	close(start[1]);
	close(done[0]);
	close(done[1]);
	return static_cast<double>(total) / g_seconds;
}

struct RawClient {
	int fd;
	std::vector<char> buf;
	size_t n;
};

double raw_round_trips(const std::string &path, int clients, size_t n) {
	return run_clients(
		clients,
		[&] {
			RawClient c{socket(AF_UNIX, SOCK_SEQPACKET, 0),
				    std::vector<char>(9000, 'x'), n};
			sockaddr_un a = addr_of(path);
			if (connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
				_exit(3);
			return c;
		},
		[](RawClient &c) {
			return send(c.fd, c.buf.data(), c.n, 0) == static_cast<ssize_t>(c.n) &&
			       recv(c.fd, c.buf.data(), c.buf.size(), 0) ==
				       static_cast<ssize_t>(c.n);
		});
}

// ---- klumo round trips -----------------------------------------------------

struct KlumoClient {
	msg_ctx *ep;
	std::vector<char> buf;
	uint32_t n;
	int got;
};

void on_reply(void *arg, msg_ctx *, uint32_t, const void *, uint32_t, uint32_t) {
	++*static_cast<int *>(arg);
}

double klumo_round_trips(int clients, uint32_t n) {
	return run_clients(
		clients,
		[&] {
			KlumoClient *c = new KlumoClient{klumo_open(KLUMO_ID_AUTO),
							 std::vector<char>(n, 'x'), n, 0};
			if (!c->ep || klumo_attach(c->ep, 101, on_reply, &c->got, nullptr) != 0)
				_exit(3);
			return c;
		},
		[](KlumoClient *c) {
			c->got = 0;
			if (msg_ctx_sendto(c->ep, 100, c->buf.data(), c->n, 0) != 0)
				return false;
			while (c->got == 0)
				if (klumo_poll(c->ep, 5000) <= 0)
					return false;
			return true;
		});
}

// ---- publish -----------------------------------------------------------------

// Subscribers in a process of their own, one thread each, so that they keep
// up with the publisher (as the raw readers below do) until the parent
// closes `stop`.
pid_t start_subscribers(int n, int ready_fd, int stop_fd, int stop_writer) {
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	close(stop_writer);
	std::vector<msg_ctx *> eps;
	static int sink;
	for (int i = 0; i < n; ++i) {
		msg_ctx *e = klumo_open(KLUMO_ID_AUTO);
		if (!e || klumo_attach(e, 200, on_reply, &sink, nullptr) != 0)
			_exit(3);
		eps.push_back(e);
	}
	std::vector<std::thread> threads;
	for (msg_ctx *e : eps)
		threads.emplace_back([e, stop_fd] {
			pollfd p[2] = {{klumo_fd(e), POLLIN, 0}, {stop_fd, POLLIN, 0}};
			for (;;) {
				if (poll(p, 2, -1) < 0 && errno != EINTR)
					_exit(1);
				if (p[1].revents)
					return;
				if (p[0].revents & POLLIN)
					klumo_dispatch(e);
			}
		});
	char r = 'r';
	if (write(ready_fd, &r, 1) != 1)
		_exit(1);
	for (std::thread &t : threads)
		t.join();
	for (msg_ctx *e : eps)
		klumo_close(e);
	_exit(0);
}

// Seconds per message the publisher spends.
template <typename F> double per_call(F &&f) {
	for (int i = 0; i < 20; ++i)
		if (!f())
			die("warm-up");
	long calls = 0;
	double t0 = bench::now_seconds(), t;
	while ((t = bench::now_seconds()) - t0 < g_seconds / 3) {
		for (int i = 0; i < 10; ++i)
			if (!f())
				die("publish");
		calls += 10;
	}
	return (t - t0) / static_cast<double>(calls);
}

double klumo_publish(int subs, uint32_t n) {
	int ready[2], stop[2];
	if (pipe(ready) != 0 || pipe(stop) != 0)
		die("pipe");
	pid_t kid = start_subscribers(subs, ready[1], stop[0], stop[1]);
	char r;
	if (read(ready[0], &r, 1) != 1)
		die("subscribers");
	msg_ctx *pub = klumo_open(KLUMO_ID_AUTO);
	if (!pub)
		die("klumo_open");
	// Learn the subscribers: query answers and announces arrive here.
	double give_up = bench::now_seconds() + 10;
	while (pub->peer_count < static_cast<uint32_t>(subs) && bench::now_seconds() < give_up)
		klumo_poll(pub, 100);
	std::vector<char> buf(n, 'p');
	double t = per_call([&] {
		// A subscriber whose queue is full refuses at once, where a raw
		// write would block until it has room: wait and publish again
		// (to every subscriber, so the figure errs against us).
		while (msg_ctx_send(pub, 200, buf.data(), n) != 0) {
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				return false;
			std::this_thread::yield();
		}
		klumo_dispatch(pub);  // keep our own queue drained
		return true;
	});
	klumo_close(pub);
	close(stop[1]);
	waitpid(kid, nullptr, 0);
	close(ready[0]);
	close(ready[1]);
	close(stop[0]);
	return t;
}

double raw_publish(int subs, size_t n) {
	int stop[2];
	if (pipe(stop) != 0)
		die("pipe");
	std::vector<int> ours, theirs;
	for (int i = 0; i < subs; ++i) {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
			die("socketpair");
		ours.push_back(sv[0]);
		theirs.push_back(sv[1]);
	}
	pid_t kid = fork();
	if (kid == 0) {
		close(stop[1]);
		std::vector<std::thread> threads;
		for (int fd : theirs)
			threads.emplace_back([fd, &stop] {
				std::vector<char> buf(9000);
				pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
				for (;;) {
					poll(p, 2, -1);
					if (p[1].revents)
						return;
					while (recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
					}
				}
			});
		for (std::thread &t : threads)
			t.join();
		_exit(0);
	}
	for (int fd : theirs)
		close(fd);
	std::vector<char> buf(n + 40, 'p');  // a frame's size with its headers
	double t = per_call([&] {
		for (int fd : ours)
			if (send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) < 0)
				return false;
		return true;
	});
	close(stop[1]);
	waitpid(kid, nullptr, 0);
	for (int fd : ours)
		close(fd);
	close(stop[0]);
	return t;
}

pid_t start_sim(const char *sim, const char *echo, const std::string &sock) {
	pid_t pid = fork();
	if (pid == 0) {
		int devnull = open("/dev/null", O_WRONLY);
		dup2(devnull, 1);
		dup2(devnull, 2);
		execl(sim, sim, "--socket", sock.c_str(), "--load", echo,
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	for (int i = 0; i < 200; ++i) {
		int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
		sockaddr_un a = addr_of(sock);
		bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
		close(fd);
		if (up)
			return pid;
		usleep(20000);
	}
	std::fprintf(stderr, "sim_bench: klumo-sim did not start\n");
	std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
	if (argc < 3) {
		std::fprintf(stderr, "usage: sim_bench KLUMO_SIM BENCH_ECHO_SO [seconds]\n");
		return 2;
	}
	if (argc > 3)
		g_seconds = std::atof(argv[3]);
	std::signal(SIGPIPE, SIG_IGN);
	char tmpl[] = "/tmp/klumo-bench-XXXXXX";
	if (!mkdtemp(tmpl))
		die("mkdtemp");
	g_dir = tmpl;
	const std::string sock = g_dir + "/sim.sock", raw = g_dir + "/raw.sock";
	setenv("KLUMO_SIM_SOCKET", sock.c_str(), 1);
	pid_t sim = g_sim = start_sim(argv[1], argv[2], sock);
	pid_t echo = g_echo = start_raw_echo(raw);

	double one_client[2] = {0, 0}, sixteen[2] = {0, 0};
	const uint32_t sizes[] = {16, 8192};
	const bool trips = !std::getenv("SIM_BENCH_ONLY_PUBLISH");
	for (int si = 0; si < 2 && trips; ++si)
		for (int clients : {1, 4, 16}) {
			const uint32_t n = sizes[si];
			// Best of three, each side: the machine's other load comes and
			// goes, and the best run is the one it disturbed least.
			double k = 0, r = 0;
			for (int run = 0; run < 3; ++run) {
				k = std::max(k, klumo_round_trips(clients, n));
				r = std::max(r, raw_round_trips(raw, clients, n));
			}
			char what[80];
			std::snprintf(what, sizeof what, "klumo-sim %u B, %d clients", n, clients);
			// Time per round trip: the ratio is how much longer ours takes.
			bench::row("round trip", what, 1e6 / k * clients, "raw seqpacket echo",
				   1e6 / r * clients, "us");
			if (clients == 1)
				one_client[si] = k;
			else if (clients == 16)
				sixteen[si] = k;
		}
	for (int si = 0; si < 2 && trips; ++si) {
		char what[80];
		std::snprintf(what, sizeof what, "klumo-sim %u B, 16 clients total", sizes[si]);
		bench::row("scaling", what, sixteen[si] / 1e3, "1 client", one_client[si] / 1e3,
			   "k trips/s");
	}
	for (uint32_t n : {16u, 8192u})
		for (int subs : {1, 4, 16, 64}) {
			if (n == 8192 && subs != 64)
				continue;
			double k = 1e30, r = 1e30;
			for (int run = 0; run < 3; ++run) {
				k = std::min(k, klumo_publish(subs, n));
				r = std::min(r, raw_publish(subs, n));
			}
			char what[80], base[80];
			std::snprintf(what, sizeof what, "klumo-sim publish %u B to %d", n, subs);
			std::snprintf(base, sizeof base, "%d raw writes", subs);
			bench::row("publish", what, k * 1e6, base, r * 1e6, "us");
		}
	kill(echo, SIGKILL);
	kill(sim, SIGTERM);
	waitpid(echo, nullptr, 0);
	waitpid(sim, nullptr, 0);
	unlink(sock.c_str());
	unlink(raw.c_str());
	rmdir(g_dir.c_str());
	return 0;
}
