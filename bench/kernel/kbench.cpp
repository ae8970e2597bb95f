// The benchmark's program inside the VM: round trips through klumo.ko
// against a raw netlink echo (raw_echo.ko, another protocol), and a kernel
// publish to 64 endpoints against 64 raw netlink sends, both timed in the
// kernel. Prints rows for scripts/bench.sh, each prefixed "KBENCH".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <klumo/klumo.h>
#include <klumo/msg.h>

#include "core/frame.h"

#include "bench_ids.h"
#include "core/user/crc_fast.h"

extern "C" uint32_t msg_crc32_platform(const void *data, uint32_t length);

namespace {

double g_seconds = 2.0;

// Counted, a guest nanosecond is meant to be one instruction, but a malta
// kernel calibrates its clock against the real-time clock at boot: against
// the host's, its nanoseconds are whatever the host ran meanwhile; against
// the counted one, the calibration polls the clock for two counted seconds,
// which takes qemu many minutes. So the guest calibrates against the host,
// and every figure is scaled here by a loop of known length: instructions
// per guest nanosecond, the same scale for both sides of every ratio.
double g_scale = 1.0;

#if defined(__mips__)
constexpr double kSpinInstructions = 3;  // addiu, bnez, the delay slot's nop
void spin(long n) {
	asm volatile(".set push\n.set noreorder\n1: addiu %0, %0, -1\nbnez %0, 1b\nnop\n.set pop"
		     : "+r"(n));
}
#elif defined(__x86_64__)
constexpr double kSpinInstructions = 2;  // dec, jnz
void spin(long n) { asm volatile("1: dec %0\njnz 1b" : "+r"(n)); }
#endif

double now() {
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double instructions_per_ns() {
#if defined(__mips__) || defined(__x86_64__)
	const long n = 20000000;
	const double t0 = now();
	spin(n);
	return static_cast<double>(n) * kSpinInstructions / ((now() - t0) * 1e9);
#else
	return 1.0;
#endif
}

// A guest time in ns as instructions, counted; as it is, timed.
double counted(double guest_ns) { return guest_ns * g_scale; }

void row(const char *group, const char *what, double v, const char *base, double b,
	 const char *unit) {
	v = counted(v);
	b = counted(b);
	std::printf("KBENCH\t%s\t%s\t%.3f\t%s\t%.3f\t%s\t%.2f\n", group, what, v, base, b, unit,
		    b > 0 ? v / b : 0.0);
	std::fflush(stdout);
}

[[noreturn]] void die(const char *what) {
	std::printf("KBENCH-FAIL %s: %s\n", what, std::strerror(errno));
	std::exit(1);
}

// ---- raw netlink -------------------------------------------------------

int raw_open() {
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, BENCH_RAW_PROTOCOL);
	sockaddr_nl a{};
	a.nl_family = AF_NETLINK;
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
		die("raw socket");
	return fd;
}

// The baseline does no more than it must: one buffer for every send, no
// allocation.
alignas(8) char g_raw_out[NLMSG_SPACE(MSG_FRAME_BUF_SIZE)];

bool raw_send(int fd, int type, const void *data, size_t len) {
	if (NLMSG_SPACE(len) > sizeof g_raw_out)
		return false;
	char *m = g_raw_out;
	auto *h = reinterpret_cast<nlmsghdr *>(m);
	h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(len));
	h->nlmsg_type = static_cast<uint16_t>(type);
	std::memcpy(NLMSG_DATA(h), data, len);
	sockaddr_nl k{};
	k.nl_family = AF_NETLINK;
	return sendto(fd, m, h->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&k), sizeof k) ==
	       static_cast<ssize_t>(h->nlmsg_len);
}

double raw_round_trip(uint32_t n) {
	int fd = raw_open();
	std::vector<char> buf(n, 'x'), in(n + 64);
	long count = 0;
	double t0 = now(), t;
	double in_send = 0;
	while ((t = now()) - t0 < g_seconds) {
		const double s0 = now();
		if (!raw_send(fd, BENCH_RAW_ECHO, buf.data(), n))
			die("raw echo");
		in_send += now() - s0;
		if (recv(fd, in.data(), in.size(), 0) <= 0)
			die("raw echo");
		++count;
	}
	close(fd);
	if (getenv("KBENCH_SECTIONS"))
		std::printf("KBENCH-NOTE raw %u B: send (with the kernel's echo) %.0f ns of %.0f\n",
			    n, counted(in_send * 1e9 / count), counted((t - t0) * 1e9 / count));
	return (t - t0) / static_cast<double>(count);
}

// ---- the checksum alone ------------------------------------------------

constexpr uint32_t kCrcReps = 200;

// ns of one crc32_be pass over `n` bytes, in the kernel.
double kernel_crc_pass(uint32_t n) {
	int fd = raw_open();
	uint32_t req[2] = {n, kCrcReps};
	std::vector<char> in(256);
	if (!raw_send(fd, BENCH_RAW_CRC, req, sizeof req) ||
	    recv(fd, in.data(), in.size(), 0) < static_cast<ssize_t>(NLMSG_HDRLEN + 8))
		die("kernel crc");
	uint32_t w[2];
	std::memcpy(w, in.data() + NLMSG_HDRLEN, 8);
	close(fd);
	return (static_cast<double>(w[0]) + 4294967296.0 * w[1]) / kCrcReps;
}

volatile uint32_t g_crc_sink;

// ns of one pass of the checksum libklumo seals and verifies with.
double user_crc_pass(uint32_t n) {
	std::vector<uint8_t> buf(n, 0x5a);
	double t0 = now();
	for (uint32_t i = 0; i < kCrcReps; ++i)
		g_crc_sink = msg_crc32_platform(buf.data(), n);
	return (now() - t0) * 1e9 / kCrcReps;
}

// ---- klumo ---------------------------------------------------------------

void on_count(void *arg, msg_ctx *, uint32_t, const void *payload, uint32_t len, uint32_t) {
	auto *c = static_cast<std::vector<uint32_t> *>(arg);
	uint32_t w[3] = {0, 0, 0};
	std::memcpy(w, payload, len < sizeof w ? len : sizeof w);
	c->assign(w, w + 3);
	c->push_back(1);
}

void on_any(void *arg, msg_ctx *, uint32_t, const void *, uint32_t, uint32_t) {
	++*static_cast<long *>(arg);
}

double klumo_round_trip(uint32_t n) {
	msg_ctx *ep = klumo_open(KLUMO_ID_AUTO);
	long got = 0;
	if (!ep || klumo_attach(ep, BENCH_ID_REPLY, on_any, &got, nullptr) != 0)
		die("klumo_open");
	std::vector<char> buf(n, 'x');
	long count = 0;
	double t0 = now(), t;
	double in_send = 0;
	while ((t = now()) - t0 < g_seconds) {
		long want = got + 1;
		const double s0 = now();
		if (msg_ctx_sendto(ep, BENCH_ID_ECHO, buf.data(), n, 0) != 0)
			die("klumo send");
		in_send += now() - s0;
		while (got < want)
			if (klumo_poll(ep, 2000) <= 0)
				die("klumo reply");
		++count;
	}
	klumo_close(ep);
	if (getenv("KBENCH_SECTIONS"))
		std::printf(
			"KBENCH-NOTE klumo %u B: send (with the module's answer) %.0f ns of %.0f\n",
			n, counted(in_send * 1e9 / count), counted((t - t0) * 1e9 / count));
	return (t - t0) / static_cast<double>(count);
}

// In-kernel ns of one publish of `size` bytes to 64 endpoints, median of
// the rounds, the subscribers drained between rounds.
double klumo_publish(uint32_t size, int rounds) {
	std::vector<msg_ctx *> subs;
	long sink = 0;
	for (int i = 0; i < BENCH_RAW_MAX_SUBS; ++i) {
		msg_ctx *e = klumo_open(KLUMO_ID_AUTO);
		if (!e || klumo_attach(e, BENCH_ID_TOPIC, on_any, &sink, nullptr) != 0)
			die("subscriber");
		subs.push_back(e);
	}
	msg_ctx *ctl = klumo_open(KLUMO_ID_AUTO);
	std::vector<uint32_t> answer;
	if (!ctl || klumo_attach(ctl, BENCH_ID_PUBLISHED, on_count, &answer, nullptr) != 0)
		die("control endpoint");
	std::vector<double> ns;
	for (int r = 0; r < rounds + 3; ++r) {
		answer.clear();
		if (msg_ctx_sendto(ctl, BENCH_ID_PUBLISH, &size, 4, 0) != 0)
			die("publish request");
		while (answer.size() < 4)
			if (klumo_poll(ctl, 2000) <= 0)
				die("publish answer");
		if (answer[2] != 0)
			std::printf("KBENCH-NOTE publish result %d\n", static_cast<int>(answer[2]));
		for (msg_ctx *e : subs)
			klumo_dispatch(e);
		if (r >= 3)  // the first rounds warm caches and the peer table
			ns.push_back(static_cast<double>(answer[0]) + 4294967296.0 * answer[1]);
	}
	if (sink < static_cast<long>(rounds) * BENCH_RAW_MAX_SUBS)
		std::printf("KBENCH-NOTE subscribers got %ld of %ld\n", sink,
			    static_cast<long>(rounds + 3) * BENCH_RAW_MAX_SUBS);
	for (msg_ctx *e : subs)
		klumo_close(e);
	klumo_close(ctl);
	std::sort(ns.begin(), ns.end());
	return ns[ns.size() / 2];
}

double raw_publish(uint32_t size, int rounds) {
	std::vector<int> subs;
	for (int i = 0; i < BENCH_RAW_MAX_SUBS; ++i) {
		int fd = raw_open();
		if (!raw_send(fd, BENCH_RAW_SUBSCRIBE, "", 0))
			die("raw subscribe");
		subs.push_back(fd);
	}
	int ctl = raw_open();
	std::vector<char> in(9000);
	std::vector<double> ns;
	for (int r = 0; r < rounds + 3; ++r) {
		if (!raw_send(ctl, BENCH_RAW_PUBLISH, &size, 4))
			die("raw publish");
		ssize_t n = recv(ctl, in.data(), in.size(), 0);
		if (n < static_cast<ssize_t>(NLMSG_HDRLEN + 8))
			die("raw publish answer");
		uint32_t w[2];
		std::memcpy(w, in.data() + NLMSG_HDRLEN, 8);
		for (int fd : subs)
			while (recv(fd, in.data(), in.size(), MSG_DONTWAIT) > 0) {
			}
		if (r >= 3)
			ns.push_back(static_cast<double>(w[0]) + 4294967296.0 * w[1]);
	}
	for (int fd : subs)
		close(fd);
	close(ctl);
	std::sort(ns.begin(), ns.end());
	return ns[ns.size() / 2];
}

// ---- an announce flood ---------------------------------------------------

// Round trips to a handler that answers and publishes a count, which the
// client takes: the publish reaches one subscriber among all the peers.
double serve_round_trip(msg_ctx *ep, long *got) {
	const uint32_t word = 7;
	long count = 0;
	double t0 = now(), t;
	while ((t = now()) - t0 < g_seconds) {
		long want = *got + 2;
		if (msg_ctx_sendto(ep, BENCH_ID_SERVE, &word, sizeof word, 0) != 0)
			die("serve request");
		while (*got < want)
			if (klumo_poll(ep, 2000) <= 0)
				die("serve answer");
		++count;
	}
	return (t - t0) / static_cast<double>(count);
}

// Peers of the kernel endpoint that each announce the most ids an announce
// carries, none the client's, and never read: plain sockets of the bus's
// protocol, as any unprivileged program could open.
std::vector<int> flood(int peers) {
	std::vector<uint32_t> ids(MSG_MAX_PAYLOAD / 4);
	for (uint32_t i = 0; i < ids.size(); ++i)
		ids[i] = BENCH_FLOOD_ID_BASE + 5 * i;
	std::vector<uint8_t> frame(MSG_FRAME_BUF_SIZE);
	std::vector<int> fds;
	for (int p = 0; p < peers; ++p) {
		int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, KLUMO_NL_PROTOCOL);
		sockaddr_nl a{};
		a.nl_family = AF_NETLINK;
		socklen_t alen = sizeof a;
		if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
		    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
			die("flood socket");
		msg_frame_build(frame.data(), a.nl_pid, MSG_ID_ANNOUNCE, ids.data(),
				MSG_MAX_PAYLOAD, 0);
		// The bus's header: the frame's length (not the message's), its
		// type, and the sender's own port.
		const uint32_t flen = MSG_MAX_PAYLOAD + MSG_FRAME_OVERHEAD;
		std::vector<char> m(NLMSG_HDRLEN + flen);
		auto *h = reinterpret_cast<nlmsghdr *>(m.data());
		h->nlmsg_len = flen;
		h->nlmsg_type = 30;
		h->nlmsg_pid = a.nl_pid;
		std::memcpy(m.data() + NLMSG_HDRLEN, frame.data(), flen);
		sockaddr_nl k{};
		k.nl_family = AF_NETLINK;
		if (sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&k), sizeof k) <
		    0)
			die("flood announce");
		fds.push_back(fd);
	}
	return fds;
}

void flood_rows(int peers) {
	msg_ctx *ep = klumo_open(KLUMO_ID_AUTO);
	long got = 0;
	if (!ep || klumo_attach(ep, BENCH_ID_SERVED, on_any, &got, nullptr) != 0 ||
	    klumo_attach(ep, BENCH_ID_COUNT, on_any, &got, nullptr) != 0)
		die("serve client");
	serve_round_trip(ep, &got);  // the kernel learns of the client
	const double clean = serve_round_trip(ep, &got);
	std::vector<int> fds = flood(peers);
	const double flooded = serve_round_trip(ep, &got);
	char what[96];
	std::snprintf(what, sizeof what, "answer and publish, %d peers of %u ids", peers,
		      MSG_MAX_PAYLOAD / 4);
	row("kernel publish under an announce flood", what, flooded * 1e6, "no other peer",
	    clean * 1e6, "us");
	for (int fd : fds)
		close(fd);
	klumo_close(ep);
}

}  // namespace

int main(int argc, char **argv) {
	if (argc > 1)
		g_seconds = std::atof(argv[1]);
	if (getenv("KBENCH_COUNTED")) {
		g_scale = instructions_per_ns();
		// Each figure runs for its share of counted seconds.
		g_seconds /= g_scale;
		std::printf("KBENCH-NOTE instructions per guest ns: %.4f\n", g_scale);
	}
	std::printf("KBENCH-NOTE libklumo's checksum: %s\n", klumo_crc32_impl());
	for (uint32_t n : {16u, 1024u, 8192u}) {
		double k = klumo_round_trip(n), r = raw_round_trip(n);
		// A round trip's frames are checksummed four times: sealed and
		// verified by libklumo on the way out and back, verified and
		// sealed by the module in between.
		const uint32_t frame = n + MSG_FRAME_OVERHEAD;
		const double kpass = kernel_crc_pass(frame), upass = user_crc_pass(frame);
		const double passes = (2 * kpass + 2 * upass) * 1e-9;
		std::printf("KBENCH-NOTE one checksum pass over %u B: kernel %.0f ns, libklumo "
			    "%.0f ns\n",
			    frame, counted(kpass), counted(upass));
		char what[64];
		std::snprintf(what, sizeof what, "klumo.ko %u B", n);
		row("kernel round trip", what, k * 1e6, "raw netlink echo", r * 1e6, "us");
		std::snprintf(what, sizeof what, "four checksum passes %u B", n);
		row("kernel round trip", what, passes * 1e6, "raw netlink echo", r * 1e6, "us");
		std::snprintf(what, sizeof what, "klumo.ko %u B beyond the passes", n);
		row("kernel round trip", what, (k - r - passes) * 1e6, "raw netlink echo", r * 1e6,
		    "us");
	}
	for (uint32_t n : {16u, 8192u}) {
		double k = klumo_publish(n, 31), r = raw_publish(n, 31);
		char what[64];
		std::snprintf(what, sizeof what, "klumo.ko publish %u B to 64", n);
		row("kernel publish", what, k / 1e3, "64 raw netlink sends", r / 1e3, "us");
	}
	flood_rows(300);
	std::printf("KBENCH-DONE\n");
	return 0;
}
