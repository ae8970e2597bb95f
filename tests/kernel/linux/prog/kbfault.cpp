// Every allocation on each path into klumo.ko can fail. For each path, the
// 1st, 2nd, ... slab allocation of the calling thread fails in turn
// (/proc/thread-self/fail-nth, with failslab failing sleeping allocations
// too) until the operation meets none; after each, a clean caller must find
// the bus sound. The kernel's own reports (KASAN, lockdep, kmemleak) are
// judged by the VM's init script afterwards.
//
//   kbfault klumo.ko klumo_peer.ko    klumo not loaded; ends unloaded
#include "report.h"
#include "wire.h"
#include "../peer/peer_ids.h"
#include <klumo/msg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

using kvmtest::Check;
using kvmtest::fmt;
using kvmtest::report;
using wire::Endpoint;
using wire::Msg;

namespace {

constexpr int kWait = 5000;
constexpr int kMaxNth = 400;  // far above what any path takes
constexpr uint32_t kTopic = 210, kOther = 211;
constexpr uint32_t kLogPort = 5000;
constexpr uint32_t kProof = 2503;

// Arms the nth fault of this thread; the descriptor tells afterwards
// whether it was met. The file does not seek: one open per arming.
int arm(int n) {
	int fd = open("/proc/thread-self/fail-nth", O_RDWR);
	if (fd >= 0 && dprintf(fd, "%d", n) <= 0) {
		close(fd);
		fd = -1;
	}
	return fd;
}

// True when the armed fault was met (the count ran out); disarms.
bool met(int fd) {
	char b[16] = {};
	const ssize_t k = read(fd, b, sizeof b - 1);
	if (write(fd, "0", 1) != 1) {
	}
	close(fd);
	return k > 0 && std::atoi(b) == 0;
}

bool loaded(const char *name) {
	FILE *f = std::fopen("/proc/modules", "r");
	if (!f)
		return false;
	char line[256];
	const size_t n = std::strlen(name);
	bool found = false;
	while (std::fgets(line, sizeof line, f))
		found = found || (std::strncmp(line, name, n) == 0 && line[n] == ' ');
	std::fclose(f);
	return found;
}

int load(const char *path) {
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	const long r = syscall(SYS_finit_module, fd, "", 0);
	const int e = errno;
	close(fd);
	return r == 0 ? 0 : -e;
}

int unload(const char *name) {
	return syscall(SYS_delete_module, name, O_NONBLOCK) == 0 ? 0 : -errno;
}

// An endpoint that behaves as one: it answers the kernel's queries with
// what it announced.
struct Peer {
	Endpoint ep;
	std::vector<uint32_t> ids;
	std::vector<Msg> got;  // everything else that arrived

	bool open(uint32_t port = 0) { return ep.open(port, 0x7); }
	int announce(const std::vector<uint32_t> &v) {
		ids = v;
		return ep.send(MSG_ID_ANNOUNCE, ids);
	}
	int withdraw() {
		ids.clear();
		return ep.send(MSG_ID_WITHDRAW, {});
	}
	// Takes what arrived within ms, answering queries on the way.
	void serve(int ms) {
		Msg m;
		while (ep.recv(m, ms)) {
			if (m.problem.empty() && m.msg_id == MSG_ID_QUERY && !ids.empty())
				ep.send(MSG_ID_ANNOUNCE, ids, m.src);
			else
				got.push_back(m);
		}
	}
	size_t count(uint16_t id, uint32_t word0) {
		size_t n = 0;
		for (const Msg &m : got)
			n += m.problem.empty() && m.msg_id == id && m.words() > 0 &&
			     m.word(0) == word0;
		return n;
	}
};

struct Bus {
	Peer asker, subs[3], log;
	uint32_t seq = 1000;

	void serve_all(int ms) {
		for (Peer *p : all())
			p->serve(ms);
	}
	std::vector<Peer *> all() { return {&asker, &subs[0], &subs[1], &subs[2], &log}; }
	void clear() {
		serve_all(10);
		for (Peer *p : all())
			p->got.clear();
	}
};

// A request whose answer must come: the clean caller's view.
bool ask(Peer &p, uint32_t id, const std::vector<uint32_t> &w, uint16_t answer, Msg &m) {
	if (p.ep.send(id, w) != 0)
		return false;
	return p.ep.expect(answer, m, kWait);
}

// The bus is sound: a request is answered, a publish reaches each
// subscriber once, a record reaches the log service once.
std::string sound(Bus &bus) {
	bus.clear();
	Msg m;
	if (!ask(bus.asker, PEER_ID_ECHO, {7}, PEER_ID_ECHO_REPLY, m))
		return "a request went unanswered";
	const uint32_t s = ++bus.seq;
	if (!ask(bus.asker, PEER_ID_PUBLISH, {kTopic, s}, PEER_ID_PUBLISH_REPLY, m))
		return "no answer to a publish request";
	bus.serve_all(50);
	for (Peer &p : bus.subs)
		if (p.count(kTopic, s) != 1)
			return fmt("port %u got a publish %zu times", p.ep.port(),
				   p.count(kTopic, s));
	if (!ask(bus.asker, PEER_ID_LOG, {1, s}, PEER_ID_LOG_REPLY, m))
		return "no answer to a log request";
	bus.log.serve(50);
	size_t records = 0;
	for (const Msg &r : bus.log.got)
		records += r.problem.empty() && r.msg_id == MSG_ID_LOG && r.words() > 1 &&
			   r.word(1) == s;
	if (records != 1)
		return fmt("the log service got a record %zu times", records);
	return "";
}

// Runs op with the 1st, 2nd, ... allocation failing until it meets none;
// after each, check() must find nothing wrong. prepare runs before each,
// with nothing armed.
void each_fault(
	const char *name, const std::function<void()> &op,
	const std::function<std::string()> &check, const std::function<void()> &prepare = [] {}) {
	Check c;
	int n = 1;
	for (; n <= kMaxNth && c.ok(); n++) {
		prepare();
		const int fd = arm(n);
		if (!c(fd >= 0, "cannot arm fail-nth"))
			break;
		op();
		const bool hit = met(fd);
		const std::string bad = check();
		c(bad.empty(), fmt("allocation %d failed: %s", n, bad.c_str()));
		if (!hit)
			break;
	}
	c(n <= kMaxNth, fmt("still failing at allocation %d", kMaxNth));
	std::printf("KVMTEST INFO %s: %d allocations\n", name, n - 1);
	report(c.ok(), name, c.why);
}

bool setup(Bus &bus) {
	if (!bus.asker.open() || !bus.log.open(kLogPort))
		return false;
	for (Peer &p : bus.subs)
		if (!p.open() || p.announce({kTopic}) != 0)
			return false;
	// The asker wants records (opening the log path); 5000 proves itself.
	return bus.asker.announce({MSG_ID_LOG}) == 0 && bus.log.announce({kProof}) == 0;
}

}  // namespace

int main(int argc, char **argv) {
	if (argc < 3) {
		std::fprintf(stderr, "usage: kbfault klumo.ko klumo_peer.ko\n");
		return 2;
	}
	setvbuf(stdout, nullptr, _IOLBF, 0);
	const char *klumo = argv[1], *peer = argv[2];

	// Load: a failed load leaves nothing behind, not even the protocol.
	// (Most of the allocations are the module loader's own; the module's
	// init fails the load with EIO.)
	int init_failed = 0;
	each_fault(
		"fail-nth-load", [&] { init_failed += load(klumo) == -EIO; },
		[&]() -> std::string {
			if (!loaded("klumo")) {
				int fd = socket(AF_NETLINK, SOCK_RAW, wire::kProtocol);
				if (fd >= 0) {
					close(fd);
					return "a failed load left protocol 30 behind";
				}
				return "";
			}
			return unload("klumo") == 0 ? "" : "a loaded klumo does not unload";
		});
	std::printf("KVMTEST INFO fail-nth-load: the module's init failed %d times\n", init_failed);
	if (load(klumo) != 0) {
		report(false, "fail-nth-setup", "klumo.ko does not load");
		return 1;
	}
	Bus bus;
	if (load(peer) != 0 || !setup(bus)) {
		report(false, "fail-nth-setup", "no peer module or endpoints");
		return 1;
	}
	bus.serve_all(100);
	const std::string first = sound(bus);
	report(first.empty(), "fail-nth-sound-before", first);
	if (!first.empty())
		return 1;

	each_fault(
		"fail-nth-request-answer", [&] { bus.asker.ep.send(PEER_ID_ECHO, {1}); },
		[&] { return sound(bus); });
	each_fault(
		"fail-nth-publish-to-three",
		[&] {
			bus.asker.ep.send(PEER_ID_PUBLISH, {kTopic, 1});
		},
		[&] { return sound(bus); });
	each_fault(
		"fail-nth-log-record",
		[&] {
			bus.asker.ep.send(PEER_ID_LOG, {1, 1});
		},
		[&] { return sound(bus); });
	each_fault(
		"fail-nth-self-delivery",
		[&] {
			bus.asker.ep.send(PEER_ID_SELF, {1, 1});
		},
		[&]() -> std::string {
			bus.clear();
			Msg m;
			if (!ask(bus.asker, PEER_ID_SELF, {5, 1}, PEER_ID_SELF_REPLY, m))
				return "no answer to a self publish";
			bool back = false;
			while (!back && bus.asker.ep.expect(PEER_ID_SELF_DONE, m, kWait))
				back = m.word(1) == 5;
			return back ? sound(bus) : "a self frame never came back";
		});

	// Announce, withdraw and close, each on a fresh endpoint.
	auto publish_reaches = [&](Peer &p, uint32_t topic) -> std::string {
		Msg m;
		const uint32_t s = ++bus.seq;
		if (!ask(bus.asker, PEER_ID_PUBLISH, {topic, s}, PEER_ID_PUBLISH_REPLY, m))
			return "no answer to a publish request";
		p.serve(100);
		return std::to_string(p.count(topic, s));
	};
	{
		Peer x;
		each_fault(
			"fail-nth-announce", [&] { x.announce({kOther}); },
			[&]() -> std::string {
				bus.serve_all(50);
				x.announce({kOther});
				const std::string n = publish_reaches(x, kOther);
				if (n != "1")
					return "after announcing again, a publish reached it " + n +
					       " times";
				return sound(bus);
			},
			[&] {
				x.ep.close();
				x.open();
			});
		x.ep.close();
	}
	{
		Peer x;
		each_fault(
			"fail-nth-withdraw", [&] { x.ep.send(MSG_ID_WITHDRAW, {}); },
			[&]() -> std::string {
				x.withdraw();
				const std::string n = publish_reaches(x, kOther);
				if (n != "0")
					return "after withdrawing again, a publish reached it " +
					       n + " times";
				return sound(bus);
			},
			[&] {
				x.ep.close();
				x.open();
				x.announce({kOther});
				x.serve(50);
			});
		x.ep.close();
	}
	{
		uint32_t port = 0;
		std::unique_ptr<Peer> x;
		each_fault(
			"fail-nth-close-announced",
			[&] { x.reset(); },  // in this thread: the release and its notice
			[&]() -> std::string {
				// The port's next owner announced nothing and gets nothing.
				Peer y;
				if (!y.open(port))
					return "the closed port cannot be bound again";
				bus.serve_all(100);
				const std::string n = publish_reaches(y, kOther);
				if (n != "0")
					return "the closed port's next owner got a publish " + n +
					       " times";
				return sound(bus);
			},
			[&] {
				x = std::make_unique<Peer>();
				x->open();
				x->announce({kOther});
				x->serve(50);
				port = x->ep.port();
			});
	}
	// A kernel-side module attaching a handler and detaching it, from the
	// input path: the extra id is answered exactly while attached.
	auto extra_answered = [&]() -> bool {
		bus.clear();
		Msg m;
		if (bus.asker.ep.send(PEER_ID_EXTRA, {}) != 0)
			return false;
		return bus.asker.ep.expect(PEER_ID_EXTRA_REPLY, m, 200);
	};
	auto attach = [&](uint32_t on) {
		Msg m;
		return ask(bus.asker, PEER_ID_ATTACH, {on}, PEER_ID_ATTACH_REPLY, m)
			       ? static_cast<int32_t>(m.word(0))
			       : -1000;
	};
	each_fault(
		"fail-nth-attach", [&] { bus.asker.ep.send(PEER_ID_ATTACH, {1}); },
		[&]() -> std::string {
			attach(0);  // whatever the faulted one left
			if (extra_answered())
				return "answered after the detach";
			if (attach(1) != 0 || !extra_answered())
				return "not answered after a clean attach";
			if (attach(0) != 0)
				return "a clean detach failed";
			return sound(bus);
		});
	each_fault(
		"fail-nth-detach", [&] { bus.asker.ep.send(PEER_ID_ATTACH, {0}); },
		[&]() -> std::string {
			attach(0);
			if (extra_answered())
				return "answered after the detach";
			return sound(bus);
		},
		[&] { attach(1); });
	{
		const std::string after = sound(bus);
		report(after.empty(), "fail-nth-sound-after", after);
	}

	for (Peer *p : bus.all())
		p->ep.close();
	Check c;
	c(unload("klumo_peer") == 0 && unload("klumo") == 0, "the modules do not unload");
	report(c.ok(), "fail-nth-unload", c.why);
	std::printf("kbfault: %d passed, %d failed\n", kvmtest::passed, kvmtest::failed);
	return kvmtest::failed ? 1 : 0;
}
