// What the access policy costs a call: the 16-byte round trip through
// klumo.ko with no rule, against 100 rules in force that speak of calls:
// "other", none of them of the id called; "covering", the last of them
// allowing the id called to root, so the caller's credentials and the
// socket opener's are read and matched. Run in a VM with qemu's -icount
// shift=0,sleep=off, where a guest nanosecond is one instruction: the
// figures are instructions per round trip, the whole guest's, user and
// kernel. Prints "POLICYCOST base other covering ratio ratio" per round,
// then the median ratios.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <klumo/klumo.h>

#include "bench_ids.h"
#include "core/frame.h"
#include "core/policy.h"

namespace {

constexpr long kTrips = 5000;

[[noreturn]] void die(const char *what) {
	std::printf("POLICYCOST-FAIL %s: %s\n", what, std::strerror(errno));
	std::exit(1);
}

double now_ns() {
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void on_reply(void *arg, msg_ctx *, uint32_t, const void *, uint32_t, uint32_t) {
	++*static_cast<long *>(arg);
}

// Per round trip, over kTrips.
double round_trip(msg_ctx *ep, long &got) {
	char buf[16] = {};
	const double t0 = now_ns();
	for (long i = 0; i < kTrips; ++i) {
		const long want = got + 1;
		if (msg_ctx_sendto(ep, BENCH_ID_ECHO, buf, sizeof buf, 0) != 0)
			die("send");
		while (got < want)
			if (klumo_poll(ep, 2000) <= 0)
				die("reply");
	}
	return (now_ns() - t0) / kTrips;
}

// Puts `count` rules in force through a socket of its own; 0 or the status.
int load(uint32_t count, bool covering = false) {
	std::vector<uint8_t> m(KLUMO_POLICY_HDR_SIZE + count * KLUMO_POLICY_RULE_SIZE, 0);
	const klumo_policy_hdr h{
		KLUMO_POLICY_MAGIC, KLUMO_POLICY_VERSION, KLUMO_POLICY_OP_LOAD, 0, count, 0, 0};
	std::memcpy(m.data(), &h, sizeof h);
	for (uint32_t i = 0; i < count; ++i) {
		klumo_policy_rule r{1000 + i,
				    1000 + i,
				    KLUMO_POLICY_CALL,
				    KLUMO_POLICY_DENY,
				    KLUMO_POLICY_WHO_USER,
				    0,
				    1000 + i};
		if (covering && i + 1 == count)
			r = {BENCH_ID_ECHO,
			     BENCH_ID_ECHO,
			     KLUMO_POLICY_CALL,
			     KLUMO_POLICY_ALLOW,
			     KLUMO_POLICY_WHO_USER,
			     0,
			     0};
		std::memcpy(&m[KLUMO_POLICY_HDR_SIZE + i * KLUMO_POLICY_RULE_SIZE], &r, sizeof r);
	}
	const int fd = socket(AF_NETLINK, SOCK_RAW, KLUMO_NL_PROTOCOL);
	sockaddr_nl a{};
	a.nl_family = AF_NETLINK;
	socklen_t alen = sizeof a;
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
		die("policy socket");
	std::vector<uint8_t> msg(16 + MSG_FRAME_BUF_SIZE, 0);
	if (msg_frame_build(msg.data() + 16, a.nl_pid, MSG_ID_POLICY, m.data(),
			    static_cast<uint32_t>(m.size()), 0) != 0)
		die("policy frame");
	const uint32_t len = static_cast<uint32_t>(m.size()) + MSG_FRAME_OVERHEAD;
	std::memcpy(msg.data(), &len, 4);
	std::memcpy(msg.data() + 12, &a.nl_pid, 4);
	sockaddr_nl k{};
	k.nl_family = AF_NETLINK;
	if (sendto(fd, msg.data(), 16 + ((len + 3) & ~3u), 0, reinterpret_cast<sockaddr *>(&k),
		   sizeof k) < 0)
		die("policy send");
	std::vector<uint8_t> in(16 + MSG_FRAME_BUF_SIZE);
	const ssize_t n = recv(fd, in.data(), in.size(), 0);
	close(fd);
	klumo_policy_hdr st{};
	if (n < static_cast<ssize_t>(16 + MSG_FRAME_HDR_SIZE + sizeof st))
		die("policy answer");
	std::memcpy(&st, in.data() + 16 + MSG_FRAME_HDR_SIZE, sizeof st);
	return st.status;
}

}  // namespace

int main() {
	setvbuf(stdout, nullptr, _IOLBF, 0);
	msg_ctx *ep = klumo_open(KLUMO_ID_AUTO);
	long got = 0;
	if (!ep || klumo_attach(ep, BENCH_ID_REPLY, on_reply, &got, nullptr) != 0)
		die("klumo_open");
	round_trip(ep, got);  // warm
	std::vector<double> other, covering;
	for (int r = 0; r < 5; ++r) {
		if (load(0) != 0)
			die("load 0");
		const double base = round_trip(ep, got);
		if (load(100) != 0)
			die("load 100");
		const double o = round_trip(ep, got);
		if (load(100, true) != 0)
			die("load 100 covering");
		const double c = round_trip(ep, got);
		std::printf("POLICYCOST %.0f %.0f %.0f %.4f %.4f\n", base, o, c, o / base,
			    c / base);
		other.push_back(o / base);
		covering.push_back(c / base);
	}
	std::sort(other.begin(), other.end());
	std::sort(covering.begin(), covering.end());
	std::printf("POLICYCOST-MEDIAN other %.4f covering %.4f\n", other[other.size() / 2],
		    covering[covering.size() / 2]);
	klumo_close(ep);
	return 0;
}
