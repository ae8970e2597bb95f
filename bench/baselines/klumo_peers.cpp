// klumo's side of the peer benchmarks, through libklumo and klumo-sim, the
// same clients' work as ubus_peers and dbus_peers: request/response between
// two user endpoints in two processes (one client, then 16 pairs at once),
// one-way sends to one receiver, and the daemon's memory per idle
// connection. Run by bench/baselines/run.sh:
//   klumo_peers KLUMO_SIM SECONDS
// Prints "BASE\tklumo-sim\t<figure>\t<value>" lines.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <klumo/klumo.h>

#include "peers_common.h"

namespace {

// Forks peers that exchange 16-byte messages through the daemon, each process on an endpoint it
// opens after the fork. Handlers attached per message id do the work: a server sends the payload
// back to its sender, while clients and the receiver only bump a counter that their polling loops
// watch. Pipes carry the ready bytes, the common start and the final counts. Server i listens on
// 1000 + i, so 1000 to 1015 for 16 pairs, clear of the receiver's 2000.
constexpr uint32_t kCall = 300, kAnswer = 301, kTick = 302;
constexpr uint32_t kServerBase = 1000, kReceiver = 2000;
const char g_data[16] = "xxxxxxxxxxxxxxx";

msg_ctx *open_or_die(uint32_t id) {
	msg_ctx *ep = klumo_open(id);
	if (!ep)
		peers_die("klumo_open");
	return ep;
}

void on_call(void *, msg_ctx *ctx, uint32_t, const void *payload, uint32_t len, uint32_t sender) {
	msg_ctx_sendto(ctx, kAnswer, payload, len, sender);
}

// The attach argument is the long to increment, so clients and the receiver use the same handler
// with counters of their own.
void on_count(void *arg, msg_ctx *, uint32_t, const void *, uint32_t, uint32_t) {
	++*static_cast<long *>(arg);
}

// Does not return, so the forked child in start_server needs no exit after it. An interrupted or
// failed poll is simply tried again.
[[noreturn]] void serve(msg_ctx *ep) {
	pollfd p{klumo_fd(ep), POLLIN, 0};
	for (;;)
		if (poll(&p, 1, -1) > 0)
			klumo_dispatch(ep);
}

pid_t start_server(int i, int ready) {
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	msg_ctx *ep = open_or_die(kServerBase + i);
	// Attached before ready is signalled, so no client can send a call that finds no handler.
	if (klumo_attach(ep, kCall, on_call, nullptr, nullptr) != 0)
		peers_die("klumo_attach");
	peers_signal(ready);
	serve(ep);
}

pid_t start_client(int i, int go, int go_writer, int out) {
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	close(go_writer);
	msg_ctx *ep = open_or_die(KLUMO_ID_AUTO);
	// The handler writes here through the pointer given to klumo_attach. The variable stays valid
	// because the child leaves by _exit and never returns from this frame.
	long got = 0;
	if (klumo_attach(ep, kAnswer, on_count, &got, nullptr) != 0)
		peers_die("klumo_attach");
	peers_wait(go);
	long n = 0;
	const double end = peers_now() + peers_seconds;
	while (peers_now() < end) {
		// Keeps one request in flight: with got at 7, the next call goes out only after polling
		// has brought it to 8. A poll result of zero or less within that wait ends the client.
		const long want = got + 1;
		if (msg_ctx_sendto(ep, kCall, g_data, sizeof g_data, kServerBase + i) != 0)
			peers_die("call");
		while (got < want)
			if (klumo_poll(ep, 2000) <= 0)
				peers_die("answer");
		++n;
	}
	peers_report(out, n);
	_exit(0);
}

pid_t start_receiver(int ready, int out) {
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	msg_ctx *ep = open_or_die(kReceiver);
	static long got;
	if (klumo_attach(ep, kTick, on_count, &got, nullptr) != 0)
		peers_die("klumo_attach");
	peers_signal(ready);
	const double end = peers_now() + peers_seconds + 1.5;
	// The poll's result is ignored on purpose: an empty 100 ms slice must not end the count, only
	// the deadline may.
	while (peers_now() < end)
		klumo_poll(ep, 100);
	peers_report(out, got);
	_exit(0);
}

// The sender sends as fast as the receiver's queue takes: a full queue
// refuses at once, and it tries again.
void one_way() {
	int ready[2], out[2];
	if (pipe(ready) != 0 || pipe(out) != 0)
		peers_die("pipe");
	pid_t kid = start_receiver(ready[1], out[1]);
	peers_wait_signal(ready[0]);
	msg_ctx *ep = open_or_die(KLUMO_ID_AUTO);
	long sent = 0;
	const double end = peers_now() + peers_seconds;
	while (peers_now() < end)
		for (int k = 0; k < 64; ++k) {
			// A refused send is not added to sent, so the loss figure covers accepted messages
			// only. It still uses up a turn of k, so the clock is read again after 64 attempts at
			// most.
			if (msg_ctx_sendto(ep, kTick, g_data, sizeof g_data, kReceiver) == 0)
				++sent;
			else
				usleep(50);
		}
	const long got = peers_collect(out[0], 1);
	waitpid(kid, nullptr, 0);
	peers_print("klumo-sim", "oneway_kmsgs", static_cast<double>(got) / peers_seconds / 1e3);
	peers_print("klumo-sim", "oneway_lost_pct",
		    sent ? 100.0 * static_cast<double>(sent - got) / static_cast<double>(sent) : 0);
	klumo_close(ep);
}

void idle_memory(pid_t daemon) {
	msg_ctx *eps[PEERS_IDLE];
	const long before = peers_rss_kib(daemon);
	for (msg_ctx *&e : eps)
		e = open_or_die(KLUMO_ID_AUTO);
	usleep(200000);
	const long after = peers_rss_kib(daemon);
	peers_print("klumo-sim", "idle_kib", static_cast<double>(after - before) / PEERS_IDLE);
	for (msg_ctx *e : eps)
		klumo_close(e);
}

}  // namespace

int main(int argc, char **argv) {
	if (argc < 3) {
		std::fprintf(stderr, "usage: klumo_peers KLUMO_SIM SECONDS\n");
		return 2;
	}
	peers_seconds = std::atof(argv[2]);
	std::signal(SIGPIPE, SIG_IGN);
	char sock[128];
	std::snprintf(sock, sizeof sock, "/tmp/klumo-peers-bench-%d.sock",
		      static_cast<int>(getpid()));
	unlink(sock);
	// klumo_open is given only an id, so the socket path goes through the environment. It has to
	// be set before the first open here and before the forks, which inherit it.
	setenv("KLUMO_SIM_SOCKET", sock, 1);
	const char *args[] = {argv[1], "--socket", sock, nullptr};
	pid_t daemon = peers_spawn(args, sock);

	idle_memory(daemon);
	for (int pairs = 1; pairs <= 16; pairs += 15) {
		int ready[2], go[2], out[2];
		if (pipe(ready) != 0)
			peers_die("pipe");
		pid_t servers[16], clients[16];
		for (int i = 0; i < pairs; ++i)
			servers[i] = start_server(i, ready[1]);
		for (int i = 0; i < pairs; ++i)
			peers_wait_signal(ready[0]);
		if (pipe(go) != 0 || pipe(out) != 0)
			peers_die("pipe");
		for (int i = 0; i < pairs; ++i)
			clients[i] = start_client(i, go[0], go[1], out[1]);
		usleep(100000);
		close(go[1]);
		const long trips = peers_collect(out[0], pairs);
		for (int i = 0; i < pairs; ++i) {
			waitpid(clients[i], nullptr, 0);
			kill(servers[i], SIGKILL);
			waitpid(servers[i], nullptr, 0);
		}
		close(ready[0]), close(ready[1]), close(go[0]), close(out[0]), close(out[1]);
		if (pairs == 1)
			peers_print("klumo-sim", "rr_us",
				    peers_seconds * 1e6 / static_cast<double>(trips));
		else
			peers_print("klumo-sim", "rr16_ktrips",
				    static_cast<double>(trips) / peers_seconds / 1e3);
	}
	one_way();
	kill(daemon, SIGTERM);
	waitpid(daemon, nullptr, 0);
	unlink(sock);
	return 0;
}
