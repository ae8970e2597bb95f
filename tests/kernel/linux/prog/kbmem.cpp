// The bus on a device that runs out of memory: a hog takes most of the
// free memory and keeps asking for more (the OOM killer may end it; it is
// started again), while requests to the kernel's echo, kernel publishes to
// three subscribers and log records go on. Every operation must succeed or
// fail with a clear error: a send refused with ENOMEM/ENOBUFS/EAGAIN, a
// result of MSG_ERR or MSG_ERR_NOMEM, or an answer the kernel could not
// send and said so in its log. No frame may be corrupt or come twice.
// After the hog is gone, the bus must be sound again. The kernel's own
// reports are judged by the VM's init script.
//
//   kbmem SECONDS      klumo.ko and klumo_peer.ko loaded
#include "report.h"
#include "wire.h"
#include "../peer/peer_ids.h"
#include <klumo/msg.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <vector>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using kvmtest::Check;
using kvmtest::fmt;
using kvmtest::report;
using wire::Endpoint;
using wire::Msg;

namespace {

constexpr int kWait = 2000;
constexpr uint32_t kTopic = 220;
constexpr uint32_t kLogPort = 5000;
constexpr uint32_t kProof = 2504;
// The free memory the hog leaves when it starts, the least it keeps to
// afterwards, and the step it takes and gives back.
constexpr long kReserveKb = 2048, kFloorKb = 512;
constexpr size_t kStep = 64 * 1024;
// How often the hog asks for more than there is, and how much more.
constexpr long kSpikeMs = 2000, kSpikeKb = 2048;

long now_ms() {
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

long mem_free_kb() {
	FILE *f = std::fopen("/proc/meminfo", "r");
	long kb = -1;
	char line[128];
	while (f && std::fgets(line, sizeof line, f))
		if (std::sscanf(line, "MemFree: %ld kB", &kb) == 1)
			break;
	if (f)
		std::fclose(f);
	return kb;
}

void oom_score_adj(int v) {
	FILE *f = std::fopen("/proc/self/oom_score_adj", "w");
	if (f) {
		std::fprintf(f, "%d", v);
		std::fclose(f);
	}
}

void touch(char *p, size_t n) {
	const long page = sysconf(_SC_PAGESIZE);
	for (size_t i = 0; i < n; i += static_cast<size_t>(page))
		p[i] = static_cast<char>(i);
}

// The hog (a child, named memhog so that the OOM killer's lines name it):
// maps and touches all but kReserveKb of the free memory, says so on
// `ready`, then holds the free memory between kFloorKb and twice that,
// taking a step when there is more and giving one back when there is less,
// until killed.
[[noreturn]] void hog(int ready) {
	prctl(PR_SET_NAME, "memhog", 0, 0, 0);
	oom_score_adj(1000);
	std::vector<void *> steps;
	auto take = [&] {
		void *p = mmap(nullptr, kStep, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
			       -1, 0);
		if (p == MAP_FAILED)
			return false;
		touch(static_cast<char *>(p), kStep);
		steps.push_back(p);
		return true;
	};
	steps.reserve(1024);
	const long kb = mem_free_kb() - kReserveKb;
	for (long i = 0; i < kb / static_cast<long>(kStep / 1024) && take(); i++) {
	}
	if (write(ready, "1", 1) != 1) {
	}
	close(ready);
	for (long spike = now_ms() + kSpikeMs;;) {
		// Now and then, more than there is: the OOM killer's turn.
		if (now_ms() >= spike) {
			const size_t held = steps.size();
			for (long kb = 0; kb < kSpikeKb && take(); kb += kStep / 1024) {
			}
			while (steps.size() > held) {
				munmap(steps.back(), kStep);
				steps.pop_back();
			}
			spike = now_ms() + kSpikeMs;
		}
		const long free = mem_free_kb();
		if (free > 2 * kFloorKb)
			take();
		else if (free < kFloorKb && !steps.empty()) {
			munmap(steps.back(), kStep);
			steps.pop_back();
		} else
			usleep(1000);
	}
}

// Starts the hog and waits until it holds its memory (or died trying).
pid_t start_hog() {
	int p[2];
	if (pipe(p) != 0)
		return -1;
	const pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		hog(p[1]);
	}
	close(p[1]);
	char c;
	if (pid > 0 && read(p[0], &c, 1) < 0) {
	}
	close(p[0]);
	return pid;
}

// An endpoint that answers the kernel's queries with what it announced.
struct Peer {
	Endpoint ep;
	std::vector<uint32_t> ids;
	std::vector<Msg> got;

	bool open(uint32_t port = 0) { return ep.open(port, 0x7); }
	int announce(const std::vector<uint32_t> &v) {
		ids = v;
		return ep.send(MSG_ID_ANNOUNCE, ids);
	}
	void serve(int ms) {
		Msg m;
		while (ep.recv(m, ms)) {
			if (m.problem.empty() && m.msg_id == MSG_ID_QUERY && !ids.empty())
				ep.send(MSG_ID_ANNOUNCE, ids, m.src);
			else
				got.push_back(m);
		}
	}
};

// What the operations met, by kind.
struct Tally {
	std::map<std::string, int> seen;
	int lost = 0;  // answers that never came
	std::string bad;
	void note(const std::string &what) { seen[what]++; }
	void fault(const std::string &what) {
		if (bad.empty())
			bad = what;
	}
	std::string summary() const {
		std::string s;
		for (const auto &[k, v] : seen)
			s += fmt(" %s=%d", k.c_str(), v);
		return s;
	}
};

struct Bus {
	Peer asker, subs[3], log;
	uint32_t seq = 0;

	bool setup() {
		if (!asker.open() || !log.open(kLogPort))
			return false;
		for (Peer &p : subs)
			if (!p.open() || p.announce({kTopic}) != 0)
				return false;
		return asker.announce({MSG_ID_LOG}) == 0 && log.announce({kProof}) == 0;
	}
	void serve_all(int ms) {
		for (Peer *p : {&asker, &subs[0], &subs[1], &subs[2], &log})
			p->serve(ms);
	}
};

bool known_errno(int e) { return e == -ENOMEM || e == -ENOBUFS || e == -EAGAIN; }
bool known_result(int32_t r) { return r >= 0 || r == MSG_ERR || r == MSG_ERR_NOMEM; }

// One request and its answer; true when the answer came. A send the
// kernel refuses must say why with a known errno; an answer's result word
// must be a known result.
bool request(Bus &bus, Tally &t, const char *what, uint32_t id, const std::vector<uint32_t> &w,
	     uint16_t answer, bool result_word) {
	const int s = bus.asker.ep.send(id, w);
	if (s != 0) {
		if (known_errno(s))
			t.note(fmt("%s-send:%s", what, std::strerror(-s)));
		else
			t.fault(fmt("%s: send failed with %s", what, std::strerror(-s)));
		return false;
	}
	Msg m;
	const long until = now_ms() + kWait;
	for (;;) {
		const long left = until - now_ms();
		if (left <= 0 || !bus.asker.ep.expect(answer, m, static_cast<int>(left)))
			break;
		if (!m.problem.empty()) {
			t.fault(fmt("%s: a corrupt answer: %s", what, m.problem.c_str()));
			return false;
		}
		if (m.words() < 1)
			continue;
		// An echo names what it answers; a late one is passed over.
		if (id != PEER_ID_ECHO || (m.words() > 2 && m.word(2) == w[0])) {
			const int32_t r = static_cast<int32_t>(m.word(0));
			if (!result_word || r >= 0)
				t.note(fmt("%s:ok", what));
			else if (known_result(r))
				t.note(fmt("%s:result%d", what, r));
			else
				t.fault(fmt("%s: result %d", what, r));
			return true;
		}
	}
	t.lost++;
	t.note(fmt("%s:lost", what));
	return false;
}

// Each subscriber and the log service got seq at most once (once each,
// when `once`), and nothing corrupt.
void deliveries(Bus &bus, Tally &t, uint32_t s, bool once) {
	bus.serve_all(once ? 100 : 0);
	auto count = [&](Peer &p, uint16_t id, size_t word) {
		size_t n = 0;
		for (const Msg &m : p.got) {
			if (!m.problem.empty())
				t.fault(fmt("port %u got a corrupt frame: %s", p.ep.port(),
					    m.problem.c_str()));
			n += m.problem.empty() && m.msg_id == id && m.words() > word &&
			     m.word(word) == s;
		}
		return n;
	};
	for (Peer &p : bus.subs) {
		const size_t n = count(p, kTopic, 0);
		if (n > 1 || (once && n != 1))
			t.fault(fmt("port %u got publish %u %zu times", p.ep.port(), s, n));
	}
	const size_t r = count(bus.log, MSG_ID_LOG, 1);
	if (r > 1 || (once && r != 1))
		t.fault(fmt("the log service got record %u %zu times", s, r));
}

void forget(Bus &bus) {
	bus.serve_all(0);
	for (Peer *p : {&bus.asker, &bus.subs[0], &bus.subs[1], &bus.subs[2], &bus.log})
		p->got.clear();
	bus.asker.ep.skipped.clear();
}

// One round: an echo, a publish to the three, a record.
void round(Bus &bus, Tally &t, bool once) {
	const uint32_t s = ++bus.seq;
	forget(bus);
	request(bus, t, "echo", PEER_ID_ECHO, {s}, PEER_ID_ECHO_REPLY, false);
	request(bus, t, "publish", PEER_ID_PUBLISH, {kTopic, s}, PEER_ID_PUBLISH_REPLY, true);
	request(bus, t, "log", PEER_ID_LOG, {1, s}, PEER_ID_LOG_REPLY, true);
	deliveries(bus, t, s, once);
}

// The kernel said why an answer to `port` never came: the peer's failed
// reply, or one of the binding's send failures.
int explained(uint32_t port) {
	const int size = klogctl(10, nullptr, 0);
	if (size <= 0)
		return 0;
	std::string b(static_cast<size_t>(size), '\0');
	const int n = klogctl(3, b.data(), size);
	b.resize(n > 0 ? static_cast<size_t>(n) : 0);
	int found = 0;
	const std::string peer = fmt(" to %u: ", port);
	size_t at = 0;
	while ((at = b.find('\n', at)) != std::string::npos) {
		const size_t end = b.find('\n', at + 1);
		const std::string line =
			b.substr(at + 1, end == std::string::npos ? end : end - at - 1);
		found += (line.find("klumo_peer: reply ") != std::string::npos &&
			  line.find(peer) != std::string::npos) ||
			 line.find("nlmsg_new() failed | error") != std::string::npos ||
			 line.find("sock_send_netlink return < 0 | error") != std::string::npos;
		at++;
	}
	return found;
}

}  // namespace

int main(int argc, char **argv) {
	if (argc < 2) {
		std::fprintf(stderr, "usage: kbmem SECONDS\n");
		return 2;
	}
	setvbuf(stdout, nullptr, _IOLBF, 0);
	const long seconds = std::atol(argv[1]);
	oom_score_adj(-1000);

	Bus bus;
	if (!bus.setup()) {
		report(false, "lowmem-setup", "no endpoints");
		return 1;
	}
	bus.serve_all(100);
	{
		Tally t;
		round(bus, t, true);
		report(t.bad.empty() && t.lost == 0 && t.seen.size() == 3, "lowmem-sound-before",
		       t.bad.empty() ? t.summary() : t.bad);
	}

	std::printf("KVMTEST INFO lowmem: %ld kB free before the hog\n", mem_free_kb());
	Tally t;
	int hogs = 0, killed = 0;
	pid_t pid = start_hog();
	hogs++;
	std::printf("KVMTEST INFO lowmem: %ld kB free with the hog\n", mem_free_kb());
	const long end = now_ms() + seconds * 1000;
	int rounds = 0;
	while (now_ms() < end && t.bad.empty()) {
		int st;
		if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) {
			killed += WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
			pid = start_hog();
			hogs++;
		}
		round(bus, t, false);
		rounds++;
	}
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	std::printf("KVMTEST INFO lowmem: %d rounds, %d hogs (%d killed):%s\n", rounds, hogs,
		    killed, t.summary().c_str());
	const int why = t.lost ? explained(bus.asker.ep.port()) : 0;
	Check c;
	c(t.bad.empty(), t.bad);
	c(t.lost <= why, fmt("%d answers lost, %d failed sends in the kernel's log", t.lost, why));
	c(rounds > 0 && hogs > 0, "no round under pressure");
	report(c.ok(), "lowmem-under-pressure", c.why);

	// The hog is gone: every operation succeeds again, each delivery once.
	bus.serve_all(200);
	Tally after;
	for (int i = 0; i < 3; i++)
		round(bus, after, true);
	report(after.bad.empty() && after.lost == 0 && after.seen.size() == 3, "lowmem-sound-after",
	       after.bad.empty() ? after.summary() : after.bad);
	std::printf("kbmem: %d passed, %d failed\n", kvmtest::passed, kvmtest::failed);
	return kvmtest::failed ? 1 : 0;
}
