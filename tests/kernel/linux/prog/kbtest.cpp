// The bus seen from user space on a real kernel with klumo.ko and the test
// peer module loaded: endpoints over raw netlink sockets, forged input from
// an unprivileged process, a killed endpoint, and the unload of both
// modules. Prints one "KVMTEST PASS name" or "KVMTEST FAIL name: why" line
// per check; the init script of the VM collects them.
//
//   kbtest [--rmmod]     --rmmod: end with rmmod of the peer and of klumo
#include "report.h"
#include "wire.h"
#include "../peer/peer_ids.h"
#include <klumo/msg.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

using wire::Endpoint;
using wire::Msg;

namespace {

constexpr int kWait = 5000;  // ms; replies normally take well under 100
constexpr uint32_t kTopic = 200;
constexpr uint32_t kOtherTopic = 201;
constexpr uint32_t kChurnTopic = 203;
constexpr uint32_t kLogPort = 5000;
constexpr uid_t kNobody = 65534;

using kvmtest::Check;
using kvmtest::fmt;
using kvmtest::report;

// A sound message of the kernel endpoint addressed to `port`.
std::string from_kernel(const Msg &m, uint32_t port) {
	if (!m.problem.empty())
		return m.problem;
	if (m.src != 0 || m.from_port != 0 || m.nlmsg_pid != 0)
		return fmt("id %u: src %u, socket %u, nlmsg_pid %u instead of 0", m.msg_id, m.src,
			   m.from_port, m.nlmsg_pid);
	if (m.dst != port)
		return fmt("id %u: dst %u instead of %u", m.msg_id, m.dst, port);
	return "";
}

// Sends a request to the kernel endpoint and waits for its answer.
bool ask(Endpoint &ep, uint32_t id, const std::vector<uint32_t> &words, uint16_t answer, Msg &m,
	 Check &c) {
	int r = ep.send(id, words);
	if (!c(r == 0, fmt("send %u from %u: %d", id, ep.port(), r)))
		return false;
	if (!c(ep.expect(answer, m, kWait),
	       fmt("no answer %u to %u at port %u", answer, id, ep.port())))
		return false;
	std::string bad = from_kernel(m, ep.port());
	return c(bad.empty(), bad);
}

int32_t ask_result(Endpoint &ep, uint32_t id, const std::vector<uint32_t> &w, uint16_t answer,
		   Check &c) {
	Msg m;
	if (!ask(ep, id, w, answer, m, c))
		return -1000;
	return static_cast<int32_t>(m.word(0));
}

// Frames of msg_id already queued at ep (everything else is kept aside).
std::vector<Msg> queued(Endpoint &ep, uint16_t msg_id) {
	std::vector<Msg> out;
	for (Msg &m : ep.drain())
		if (m.problem.empty() && m.msg_id == msg_id)
			out.push_back(m);
		else
			ep.skipped.push_back(m);
	return out;
}

std::vector<uint32_t> sorted_words(const Msg &m) {
	std::vector<uint32_t> v;
	for (size_t i = 0; i < m.words(); i++)
		v.push_back(m.word(i));
	std::sort(v.begin(), v.end());
	return v;
}

std::string list(const std::vector<uint32_t> &v) {
	std::string s;
	for (uint32_t x : v)
		s += (s.empty() ? "" : ",") + std::to_string(x);
	return "[" + s + "]";
}

struct Stats {
	uint32_t bait = 0, self = 0, echo = 0;
};

bool stats(Endpoint &ep, Stats &s, Check &c) {
	Msg m;
	if (!ask(ep, PEER_ID_STATS, {}, PEER_ID_STATS_REPLY, m, c))
		return false;
	s.bait = m.word(0);
	s.self = m.word(1);
	s.echo = m.word(2);
	return true;
}

struct Bus {
	Endpoint a, b, c, log;
};

// The ids the kernel endpoint handles from 33 to 20480: the peer module's.
const std::vector<uint32_t> kPeerIds = {
	PEER_ID_ECHO, PEER_ID_PUBLISH, PEER_ID_LOG,   PEER_ID_SELF,       PEER_ID_STATS,
	PEER_ID_BAIT, PEER_ID_TIME,    PEER_ID_BURST, PEER_ID_SELF_TOPIC, PEER_ID_ATTACH,
};

void test_join(Bus &bus) {
	Check c;
	c(bus.a.open() && bus.b.open() && bus.c.open(), "cannot open endpoints");
	c(bus.log.open(kLogPort, 0), "cannot bind port 5000");
	if (!c.ok()) {
		report(false, "join-and-query", c.why);
		return;
	}
	// Announce what each handles, then ask the kernel endpoint for its ids.
	struct {
		Endpoint *ep;
		std::vector<uint32_t> ids;
	} joins[] = {{&bus.a, {kTopic}}, {&bus.b, {kTopic}}, {&bus.c, {kOtherTopic}}};
	std::vector<uint32_t> want = kPeerIds;
	std::sort(want.begin(), want.end());
	for (auto &j : joins) {
		c(j.ep->send(MSG_ID_ANNOUNCE, j.ids) == 0, "announce failed");
		Msg m;
		if (ask(*j.ep, MSG_ID_QUERY, {}, MSG_ID_ANNOUNCE, m, c))
			c(sorted_words(m) == want,
			  fmt("port %u: query answered %s, want %s", j.ep->port(),
			      list(sorted_words(m)).c_str(), list(want).c_str()));
	}
	report(c.ok(), "join-and-query", c.why);
}

void test_sendto_and_sender(Bus &bus) {
	Check c;
	for (Endpoint *ep : {&bus.a, &bus.b}) {
		const std::string text = "ping from " + std::to_string(ep->port());
		Msg m;
		if (!c(ep->send_bytes(PEER_ID_ECHO, text.data(), text.size()) == 0, "send failed"))
			break;
		if (!c(ep->expect(PEER_ID_ECHO_REPLY, m, kWait), "no echo reply"))
			break;
		c(from_kernel(m, ep->port()).empty(), from_kernel(m, ep->port()));
		c(m.word(0) == ep->port(),
		  fmt("handler saw sender %u, socket is %u", m.word(0), ep->port()));
		c(m.word(1) == text.size() && m.payload.size() >= 8 + text.size() &&
			  std::equal(text.begin(), text.end(), m.payload.begin() + 8),
		  "echoed payload differs");
	}
	for (Endpoint *ep : {&bus.a, &bus.b, &bus.c, &bus.log})
		c(queued(*ep, PEER_ID_ECHO_REPLY).empty(),
		  fmt("port %u got an echo not meant for it", ep->port()));
	report(c.ok(), "sendto-one-with-sender-port", c.why);
}

// Asks the peer module to publish kTopic; returns the counts received at
// each endpoint (frames checked for sound form and the right payload).
std::vector<size_t> publish_round(Bus &bus, uint32_t seq, int32_t &result, Check &c) {
	result = ask_result(bus.a, PEER_ID_PUBLISH, {kTopic, seq}, PEER_ID_PUBLISH_REPLY, c);
	std::vector<size_t> counts;
	for (Endpoint *ep : {&bus.a, &bus.b, &bus.c, &bus.log}) {
		size_t n = 0;
		for (const Msg &m : queued(*ep, kTopic)) {
			std::string bad = from_kernel(m, ep->port());
			c(bad.empty(), bad);
			c(m.words() == 1 && m.word(0) == seq, "published payload differs");
			n++;
		}
		counts.push_back(n);
	}
	return counts;
}

void test_publish(Bus &bus) {
	Check c;
	int32_t r;
	std::vector<size_t> got = publish_round(bus, 1, r, c);
	c(r == 0, fmt("msg_send returned %d", r));
	c(got == std::vector<size_t>({1, 1, 0, 0}),
	  fmt("subscribed A,B: counts %zu %zu %zu %zu", got[0], got[1], got[2], got[3]));

	// The kernel endpoint follows changes: C joins the topic, B withdraws.
	c(bus.c.send(MSG_ID_ANNOUNCE, {kOtherTopic, kTopic}) == 0, "announce");
	c(bus.b.send(MSG_ID_WITHDRAW, {}) == 0, "withdraw");
	got = publish_round(bus, 2, r, c);
	c(r == 0, fmt("msg_send returned %d", r));
	c(got == std::vector<size_t>({1, 0, 1, 0}),
	  fmt("after C announced, B withdrew: counts %zu %zu %zu %zu", got[0], got[1], got[2],
	      got[3]));

	c(bus.b.send(MSG_ID_ANNOUNCE, {kTopic}) == 0, "announce");
	c(bus.c.send(MSG_ID_ANNOUNCE, {kOtherTopic}) == 0, "announce");
	report(c.ok(), "publish-reaches-subscribed-only", c.why);
}

// An id nobody handles: what port 5000 announces to prove itself as the
// log service without announcing 34.
constexpr uint32_t kLogProofId = 2502;

void test_log(Bus &bus) {
	Check c;
	// Records go only to a 5000 whose owner announced as root (or with
	// CAP_NET_ADMIN); this test runs as root.
	c(bus.log.send(MSG_ID_ANNOUNCE, {kLogProofId}) == 0, "announce from 5000");
	bus.log.drain();
	int32_t r = ask_result(bus.a, PEER_ID_LOG, {3, 77}, PEER_ID_LOG_REPLY, c);
	c(r == 0, fmt("msg_push_log returned %d", r));
	c(queued(bus.log, MSG_ID_LOG).empty(), "record sent while nobody announced 34");

	// Any peer announcing 34 opens the log channel to endpoint 5000.
	c(bus.c.send(MSG_ID_ANNOUNCE, {kOtherTopic, MSG_ID_LOG}) == 0, "announce");
	time_t before = time(nullptr);
	r = ask_result(bus.a, PEER_ID_LOG, {3, 77}, PEER_ID_LOG_REPLY, c);
	c(r == 0, fmt("msg_push_log returned %d", r));
	Msg m;
	if (c(bus.log.expect(MSG_ID_LOG, m, kWait), "no record at port 5000")) {
		c(from_kernel(m, kLogPort).empty(), from_kernel(m, kLogPort));
		c(m.payload.size() == 204, fmt("record of %zu bytes", m.payload.size()));
		if (m.payload.size() == 204) {
			const uint8_t *p = m.payload.data();
			int32_t t = static_cast<int32_t>(m.word(2));
			std::string name(reinterpret_cast<const char *>(p + 12));
			std::string text(reinterpret_cast<const char *>(p + 44));
			std::string want = fmt("log from %u value 77", bus.a.port());
			c(m.word(0) == 3 && m.word(1) == 77, "level or value differ");
			c(t >= before - 5 && t <= time(nullptr) + 5,
			  fmt("time %d, clock %ld", t, static_cast<long>(before)));
			c(name == PEER_LOG_NAME, "name '" + name + "'");
			c(text == want, "text '" + text + "'");
			bool zeros = true;
			for (size_t i = 12 + name.size(); i < 44; i++)
				zeros = zeros && p[i] == 0;
			for (size_t i = 44 + text.size(); i < 204; i++)
				zeros = zeros && p[i] == 0;
			c(zeros, "bytes behind the terminators are not zero");
		}
	}
	c(queued(bus.c, MSG_ID_LOG).empty() && queued(bus.a, MSG_ID_LOG).empty(),
	  "a record went elsewhere than 5000");

	// Withdrawn from the announce: the channel closes again.
	c(bus.c.send(MSG_ID_ANNOUNCE, {kOtherTopic}) == 0, "announce");
	r = ask_result(bus.a, PEER_ID_LOG, {3, 78}, PEER_ID_LOG_REPLY, c);
	c(queued(bus.log, MSG_ID_LOG).empty(), "record sent after 34 was dropped");
	report(c.ok(), "log-only-while-34-announced", c.why);
}

void test_self(Bus &bus) {
	Check c;
	Stats before;
	stats(bus.a, before, c);
	// A handler publishes, from inside the input path, an id that the
	// kernel endpoint handles itself; each must come back, in order.
	const uint32_t rounds = 10;
	for (uint32_t seq = 1; seq <= rounds && c.ok(); seq++) {
		int32_t r = ask_result(bus.a, PEER_ID_SELF, {seq}, PEER_ID_SELF_REPLY, c);
		c(r == 0, fmt("msg_send to itself returned %d", r));
	}
	for (uint32_t seq = 1; seq <= rounds && c.ok(); seq++) {
		Msg m;
		if (!c(bus.a.expect(PEER_ID_SELF_DONE, m, kWait),
		       fmt("self frame %u never came back", seq)))
			break;
		c(m.word(0) == 0, fmt("self frame from sender %u", m.word(0)));
		c(m.word(1) == seq, fmt("self frame %u arrived as %u", seq, m.word(1)));
	}
	Stats after;
	if (stats(bus.a, after, c))
		c(after.self == before.self + rounds,
		  fmt("self handler ran %u times for %u", after.self - before.self, rounds));
	// The publish made by the peer module's init, from the loader's thread.
	c(before.self >= 1, "the self publish at load never arrived");
	report(c.ok(), "self-delivery-through-input-path", c.why);
}

// The largest frame both ways, and one byte more refused by the kernel.
void test_largest_frames(Bus &bus) {
	Check c;
	Stats before, after;
	stats(bus.a, before, c);
	std::vector<uint8_t> big(8192);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = static_cast<uint8_t>(i * 7 + 3);
	Msg m;
	c(bus.a.send_bytes(PEER_ID_ECHO, big.data(), big.size()) == 0, "send 8216-byte frame");
	if (c(bus.a.expect(PEER_ID_ECHO_REPLY, m, kWait), "no echo of the largest frame"))
		c(m.word(1) == 8192 && std::equal(big.begin(), big.begin() + PEER_ECHO_MAX,
						  m.payload.begin() + 8),
		  fmt("echo of 8192 bytes reported %u", m.word(1)));
	big.push_back(0);
	c(bus.a.send_bytes(PEER_ID_ECHO, big.data(), big.size()) == 0, "send 8217-byte frame");
	if (stats(bus.a, after, c))
		c(after.echo == before.echo + 1, "a frame above 8216 bytes reached a handler");
	c(queued(bus.a, PEER_ID_ECHO_REPLY).empty(), "echo of a frame above 8216 bytes");

	// A publish of the largest payload the request leaves room for.
	std::vector<uint32_t> req(2048, 0);
	req[0] = kTopic;
	for (size_t i = 1; i < req.size(); i++)
		req[i] = 0x01010101u * static_cast<uint32_t>(i);
	int32_t r = ask_result(bus.a, PEER_ID_PUBLISH, req, PEER_ID_PUBLISH_REPLY, c);
	c(r == 0, fmt("publish of 8188 bytes returned %d", r));
	for (Endpoint *ep : {&bus.a, &bus.b}) {
		std::vector<Msg> got = queued(*ep, kTopic);
		c(got.size() == 1,
		  fmt("port %u got %zu frames of 8212 bytes", ep->port(), got.size()));
		if (got.size() == 1) {
			c(from_kernel(got[0], ep->port()).empty(), from_kernel(got[0], ep->port()));
			c(got[0].payload.size() == 8188 &&
				  std::memcmp(got[0].payload.data(), &req[1], 8188) == 0,
			  "published payload of 8188 bytes differs");
		}
	}
	report(c.ok(), "largest-frames", c.why);
}

void test_time(Bus &bus) {
	Check c;
	Msg m;
	time_t now = time(nullptr);
	if (ask(bus.a, PEER_ID_TIME, {}, PEER_ID_TIME_REPLY, m, c) &&
	    c(m.words() == 8, "short time reply")) {
		int32_t t = static_cast<int32_t>(m.word(0));
		c(t >= now - 5 && t <= now + 5, fmt("k_time %d, clock %ld", t, (long)now));
		time_t local = static_cast<time_t>(static_cast<uint32_t>(t + 28800));
		tm g{};
		gmtime_r(&local, &g);
		int want[6] = {g.tm_sec, g.tm_min, g.tm_hour, g.tm_mday, g.tm_mon, g.tm_year};
		for (int i = 0; i < 6; i++)
			c(static_cast<int32_t>(m.word(1 + i)) == want[i],
			  fmt("k_localtime field %d: %d, want %d", i,
			      static_cast<int32_t>(m.word(1 + i)), want[i]));
		c(m.word(7) == 1, "null arguments not refused");
	}
	report(c.ok(), "k-time-and-localtime", c.why);
}

void big_buffer(Endpoint &ep) {
	int bytes = 8 << 20;
	setsockopt(ep.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
}

// Round trips from one process of its own; 0 when every answer was right.
int echo_child(uint32_t tag, int rounds) {
	Endpoint ep;
	if (!ep.open())
		return 10;
	for (int i = 0; i < rounds; i++) {
		Msg m;
		if (ep.send(PEER_ID_ECHO, {tag, static_cast<uint32_t>(i)}) != 0)
			return 11;
		if (!ep.expect(PEER_ID_ECHO_REPLY, m, kWait))
			return 12;
		if (!from_kernel(m, ep.port()).empty() || m.word(0) != ep.port() ||
		    m.word(1) != 8 || m.word(2) != tag || m.word(3) != static_cast<uint32_t>(i))
			return 13;
	}
	return 0;
}

// Changes its subscription to the burst topic again and again.
int flip_child(int rounds) {
	Endpoint ep;
	if (!ep.open())
		return 20;
	big_buffer(ep);
	for (int i = 0; i < rounds; i++) {
		std::vector<uint32_t> ids = {kOtherTopic};
		if (i & 1)
			ids.push_back(PEER_ID_BURST_TOPIC);
		if (ep.send(MSG_ID_ANNOUNCE, ids) != 0)
			return 21;
		for (const Msg &m : ep.drain())
			if (!m.problem.empty())
				return 22;
	}
	return ep.send(MSG_ID_WITHDRAW, {}) == 0 ? 0 : 23;
}

// The input path of several processes, a kernel thread of the peer module
// publishing and logging, and peer-table changes, all at once.
void test_concurrency(Bus &bus) {
	Check c;
	const uint32_t burst = 1000;
	const int echoes = 300, flips = 300, echo_children = 3;
	big_buffer(bus.a);
	big_buffer(bus.log);
	c(bus.a.send(MSG_ID_ANNOUNCE, {kTopic, PEER_ID_BURST_TOPIC}) == 0, "announce");
	c(bus.c.send(MSG_ID_ANNOUNCE, {kOtherTopic, MSG_ID_LOG}) == 0, "announce");
	std::vector<pid_t> kids;
	for (int i = 0; i < echo_children; i++) {
		pid_t p = fork();
		if (p == 0)
			_exit(echo_child(0xC0DE0000u + i, echoes));
		kids.push_back(p);
	}
	pid_t p = fork();
	if (p == 0)
		_exit(flip_child(flips));
	kids.push_back(p);

	int32_t r = ask_result(bus.a, PEER_ID_BURST, {burst}, PEER_ID_BURST_REPLY, c);
	c(r == 0, fmt("burst not started: %d", r));
	Msg done;
	c(bus.a.expect(PEER_ID_BURST_DONE, done, 60000), "burst never finished");
	c(done.word(0) == burst && done.word(1) == 0,
	  fmt("burst sent %u, %u sends failed", done.word(0), done.word(1)));
	std::vector<Msg> got = queued(bus.a, PEER_ID_BURST_TOPIC);
	bool in_order = got.size() == burst;
	for (size_t i = 0; in_order && i < got.size(); i++)
		in_order = from_kernel(got[i], bus.a.port()).empty() && got[i].word(0) == i;
	c(in_order, fmt("A got %zu of %u burst frames, or out of order", got.size(), burst));
	for (pid_t k : kids) {
		int st = 0;
		waitpid(k, &st, 0);
		c(WIFEXITED(st) && WEXITSTATUS(st) == 0,
		  fmt("child %d ended with status %#x", static_cast<int>(k), st));
	}
	size_t records = 0;
	for (const Msg &m : queued(bus.log, MSG_ID_LOG))
		records += m.payload.size() == 204 && from_kernel(m, kLogPort).empty();
	c(records == burst, fmt("%zu of %u log records of the burst", records, burst));
	c(bus.a.send(MSG_ID_ANNOUNCE, {kTopic}) == 0, "announce");
	c(bus.c.send(MSG_ID_ANNOUNCE, {kOtherTopic}) == 0, "announce");
	report(c.ok(), "concurrent-senders-and-kernel-thread", c.why);
}

// Port 5000 bound and announced by an unprivileged process, right after the
// log service let it go. Returns 0 when no record reached it.
int log_squatter(int ready_fd, int pushed_fd) {
	if (setgid(kNobody) || setuid(kNobody) || getuid() == 0)
		return 100;
	Endpoint ep;
	if (!ep.open(kLogPort, 0))
		return 101;
	if (ep.send(MSG_ID_ANNOUNCE, {MSG_ID_LOG}) != 0)
		return 102;
	char b = 'y';
	if (write(ready_fd, &b, 1) != 1 || read(pushed_fd, &b, 1) != 1)
		return 103;
	// The kernel sends without waiting, before it answers the request:
	// a record would be queued here by now.
	Msg m;
	while (ep.recv(m, 200))
		if (m.problem.empty() && m.msg_id == MSG_ID_LOG)
			return 1;
	return 0;
}

void test_log_squatter(Bus &bus) {
	Check c;
	int ready[2], pushed[2];
	if (pipe(ready) != 0 || pipe(pushed) != 0) {
		report(false, "log-service-unprivileged-refused", "pipe");
		return;
	}
	bus.log.close();
	pid_t pid = fork();
	if (pid == 0)
		_exit(log_squatter(ready[1], pushed[0]));
	char b = 'n';
	c(read(ready[0], &b, 1) == 1 && b == 'y', "the squatter did not bind and announce");
	int32_t r = ask_result(bus.a, PEER_ID_LOG, {3, 79}, PEER_ID_LOG_REPLY, c);
	c(r == 0, fmt("msg_push_log returned %d", r));
	c(write(pushed[1], &b, 1) == 1, "pipe");
	int status = 0;
	waitpid(pid, &status, 0);
	c(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	  WIFEXITED(status) && WEXITSTATUS(status) == 1
		  ? std::string("an unprivileged port 5000 got a log record")
		  : fmt("squatter ended with status %#x", status));
	for (int fd : {ready[0], ready[1], pushed[0], pushed[1]})
		close(fd);
	report(c.ok(), "log-service-unprivileged-refused", c.why);

	// Root takes the port again and is the log service at once.
	Check d;
	d(bus.log.open(kLogPort, 0), "cannot bind port 5000 again");
	d(bus.log.send(MSG_ID_ANNOUNCE, {kLogProofId, MSG_ID_LOG}) == 0, "announce");
	r = ask_result(bus.a, PEER_ID_LOG, {3, 80}, PEER_ID_LOG_REPLY, d);
	Msg m;
	d(bus.log.expect(MSG_ID_LOG, m, kWait) && m.word(1) == 80, "no record at root's 5000");
	d(bus.log.send(MSG_ID_ANNOUNCE, {kLogProofId}) == 0, "announce");
	report(d.ok(), "log-service-root-served", d.why);
}

// Port 5000 opened by an unprivileged process and handed to root, which
// writes an announce into it as a setuid program writes to its stdout (no
// address of its own choosing): the opener is not privileged, so the
// socket is not the log service. (A sender that names the kernel as the
// destination itself is taken at its word, as netlink_capable does.)
int unprivileged_opener(int unix_fd) {
	if (setgid(kNobody) || setuid(kNobody) || getuid() == 0)
		return 100;
	Endpoint ep;
	if (!ep.open(kLogPort, 0))
		return 101;
	char b = 'y';
	iovec iov{&b, 1};
	alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
	msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = ctl;
	mh.msg_controllen = sizeof ctl;
	cmsghdr *cm = CMSG_FIRSTHDR(&mh);
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	cm->cmsg_len = CMSG_LEN(sizeof(int));
	const int fd = ep.fd();
	std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
	return sendmsg(unix_fd, &mh, 0) == 1 ? 0 : 102;
}

int receive_fd(int unix_fd) {
	char b = 0;
	iovec iov{&b, 1};
	alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
	msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = ctl;
	mh.msg_controllen = sizeof ctl;
	if (recvmsg(unix_fd, &mh, 0) != 1)
		return -1;
	cmsghdr *cm = CMSG_FIRSTHDR(&mh);
	if (!cm || cm->cmsg_type != SCM_RIGHTS)
		return -1;
	int fd;
	std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
	return fd;
}

void test_log_writer_is_not_opener(Bus &bus) {
	Check c;
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
		report(false, "log-service-privileged-writer-refused", "socketpair");
		return;
	}
	bus.log.close();
	pid_t pid = fork();
	if (pid == 0)
		_exit(unprivileged_opener(sv[1]));
	const int fd = receive_fd(sv[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	c(fd >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	  fmt("no socket passed over (status %#x)", status));
	Endpoint handed;
	if (fd >= 0)
		handed.adopt(fd, kLogPort);
	// Root writes the announce; some peer wants records.
	const std::vector<uint8_t> announce = wire::netlink(
		wire::frame_words(kLogPort, 0, MSG_ID_ANNOUNCE, {kLogProofId, MSG_ID_LOG}),
		kLogPort);
	c(fd >= 0 && write(fd, announce.data(), announce.size()) ==
			     static_cast<ssize_t>(announce.size()),
	  fmt("write of the announce as root: %s", strerror(errno)));
	c(bus.c.send(MSG_ID_ANNOUNCE, {kOtherTopic, MSG_ID_LOG}) == 0, "announce");
	int32_t r = ask_result(bus.a, PEER_ID_LOG, {3, 81}, PEER_ID_LOG_REPLY, c);
	c(r == 0, fmt("msg_push_log returned %d", r));
	Msg m;
	c(!handed.expect(MSG_ID_LOG, m, 300),
	  "root's write made an unprivileged opener's socket the log service");
	c(bus.c.send(MSG_ID_ANNOUNCE, {kOtherTopic}) == 0, "announce");
	handed.close();
	close(sv[0]);
	close(sv[1]);
	c(bus.log.open(kLogPort, 0), "cannot bind port 5000 again");
	report(c.ok(), "log-service-privileged-writer-refused", c.why);
}

// Sockets closed and their ports bound again at once by another process,
// racing the release notifier on all CPUs: per port, a cycler binds,
// announces and closes over and over while a taker spins to bind the port
// and keeps it once it wins, announcing at once (maybe before the cycler's
// release notice runs) and then serving as an endpoint does (answering
// queries) but deaf to release notices. Once the churn settles, the kernel
// endpoint's publish reaches each taker once.
int churn_cycler(uint32_t port, int rounds) {
	for (int i = 0; i < rounds; i++) {
		Endpoint ep;
		if (!ep.open(port, 0x7))
			return 0;  // the taker holds it
		ep.send(MSG_ID_ANNOUNCE, {kChurnTopic});
	}
	return 0;
}

int churn_taker(uint32_t port, int go_fd, int done_fd) {
	Endpoint ep;
	while (!ep.open(port, 0x7))
		;
	if (ep.send(MSG_ID_ANNOUNCE, {kChurnTopic}) != 0)
		return 100;
	char b = 'y';
	if (write(go_fd, &b, 1) != 1)
		return 101;
	int topic = 0;
	for (;;) {
		pollfd p{done_fd, POLLIN, 0};
		const bool done = poll(&p, 1, 0) == 1;
		Msg m;
		while (ep.recv(m, done ? 200 : 50)) {
			if (!m.problem.empty())
				continue;
			if (m.msg_id == MSG_ID_QUERY)
				ep.send(MSG_ID_ANNOUNCE, {kChurnTopic}, m.src);
			if (m.msg_id == kChurnTopic)
				topic++;
		}
		if (done)
			break;
	}
	return topic == 1 ? 0 : topic == 0 ? 1 : 2;
}

void test_release_churn(Bus &bus) {
	Check c;
	constexpr int kPorts = 4, kRounds = 200;
	int go[2], done[2];
	if (pipe(go) != 0 || pipe(done) != 0) {
		report(false, "release-churn-heals", "pipe");
		return;
	}
	pid_t takers[kPorts], cyclers[kPorts];
	for (int i = 0; i < kPorts; i++) {
		cyclers[i] = fork();
		if (cyclers[i] == 0)
			_exit(churn_cycler(7800 + i, kRounds));
		takers[i] = fork();
		if (takers[i] == 0)
			_exit(churn_taker(7800 + i, go[1], done[0]));
	}
	char b = 'y';
	for (int i = 0; i < kPorts; i++)
		c(read(go[0], &b, 1) == 1, "a taker gave up");
	for (pid_t p : cyclers)
		waitpid(p, nullptr, 0);
	// The bound within which every entry must be back.
	usleep(1000 * 1000);
	int32_t r = ask_result(bus.a, PEER_ID_PUBLISH, {kChurnTopic, 1}, PEER_ID_PUBLISH_REPLY, c);
	c(r == 0, fmt("msg_send returned %d", r));
	usleep(300 * 1000);
	c(write(done[1], &b, 1) == 1, "pipe");
	for (int i = 0; i < kPorts; i++) {
		int st = 0;
		waitpid(takers[i], &st, 0);
		c(WIFEXITED(st) && WEXITSTATUS(st) == 0,
		  fmt("port %d: %s", 7800 + i,
		      !WIFEXITED(st)         ? "taker died"
		      : WEXITSTATUS(st) == 1 ? "the kernel lost the port's owner"
		      : WEXITSTATUS(st) == 2 ? "the owner got the publish more than once"
					     : "could not take the port"));
	}
	for (int fd : {go[0], go[1], done[0], done[1]})
		close(fd);
	report(c.ok(), "release-churn-heals", c.why);
}

// Forged and malformed input, sent by an unprivileged process. Returns the
// number of good bait frames it sent.
int hostile_child(uint32_t victim_port) {
	if (setgid(kNobody) || setuid(kNobody) || getuid() == 0)
		return 100;
	Endpoint ep;
	if (!ep.open(0, 0x7))
		return 101;
	const uint32_t me = ep.port();
	auto bait = wire::frame_words(me, 0, PEER_ID_BAIT, {1, 2, 3});
	auto nl = [&](const std::vector<uint8_t> &f) { return wire::netlink(f, me); };
	auto with_len = [&](const std::vector<uint8_t> &f, uint32_t len) {
		return wire::netlink(f, me, len, true);
	};
	auto edit = [&](size_t off, uint8_t x, bool reseal) {
		auto f = bait;
		f[off] ^= x;
		if (reseal)
			wire::reseal(f);
		return nl(f);
	};
	std::vector<uint8_t> big(9000, 0x5a);
	std::vector<uint8_t> truncated(bait.begin(), bait.begin() + 10);
	std::vector<std::vector<uint8_t>> cases = {
		{},                                             // nothing at all
		std::vector<uint8_t>(8, 0),                     // shorter than a netlink header
		nl({}),                                         // a header with no frame
		with_len(truncated, 10),                        // shorter than a frame header
		with_len(std::vector<uint8_t>(50, 0x21), 100),  // length beyond data
		with_len(bait, 0xFFFFFFF0u),                    // length that wraps when added to
		with_len(bait, 0xFFFFFFFFu),                    // the header size
		wire::netlink(bait, victim_port),               // forged nlmsg_pid
		wire::netlink(bait, me + 1),
		with_len(big, 9000),                 // above the largest frame
		edit(0, 0x01, true),                 // bad magic
		edit(4, 0x02, true),                 // bad version
		edit(20, 0x80, false),               // bad checksum (payload bit)
		edit(bait.size() - 1, 0x01, false),  // bad checksum (trailer bit)
		edit(18, 0x01, true),                // payload_len off by one
		with_len(bait, bait.size() - 1),     // frame cut short by one byte
	};
	int failures = 0;
	for (auto &m : cases)
		if (ep.send_raw(m.data(), m.size()) < 0 && !m.empty())
			failures++;
	// Thousands of random datagrams: random length, random bytes, often
	// with a plausible netlink header and frame magic in front.
	uint32_t seed = 0x1badf00du;
	auto rnd = [&seed]() {
		seed ^= seed << 13;
		seed ^= seed >> 17;
		seed ^= seed << 5;
		return seed;
	};
	std::vector<uint8_t> m;
	for (int i = 0; i < 3000; i++) {
		size_t n = (i % 50 == 0) ? rnd() % 9100 : rnd() % 96;
		m.resize(n);
		for (auto &b : m)
			b = static_cast<uint8_t>(rnd());
		if (n >= 16 && (i & 1)) {
			uint32_t len = (i & 2) ? static_cast<uint32_t>(n - 16) : rnd() % 9000;
			std::memcpy(&m[0], &len, 4);
			std::memcpy(&m[12], &me, 4);
			if (n >= 20 && (i & 4))
				std::memcpy(&m[16], &wire::kMagic, 4);
		}
		ep.send_raw(m.data(), m.size());
	}
	(void)failures;
	// The one good frame of this process, to prove the way still works.
	auto good = nl(bait);
	return ep.send_raw(good.data(), good.size()) == static_cast<int>(good.size()) ? 0 : 102;
}

void test_bad_input(Bus &bus) {
	Check c;
	Stats before, after;
	stats(bus.a, before, c);
	pid_t pid = fork();
	if (pid == 0)
		_exit(hostile_child(bus.a.port()));
	int status = 0;
	waitpid(pid, &status, 0);
	c(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	  fmt("unprivileged sender ended with status %#x", status));
	if (stats(bus.a, after, c))
		c(after.bait == before.bait + 1,
		  fmt("bait handler ran %u times, want exactly the one good frame",
		      after.bait - before.bait));
	// The endpoint whose port was forged saw nothing of it, and the bus
	// still answers.
	c(queued(bus.a, PEER_ID_BAIT).empty(), "forged frame reached an endpoint");
	Msg m;
	c(ask(bus.b, PEER_ID_ECHO, {42}, PEER_ID_ECHO_REPLY, m, c) && m.word(0) == bus.b.port(),
	  "echo after the bad input failed");
	report(c.ok(), "bad-input-dropped-unprivileged", c.why);
}

// A child process whose endpoint announces `topic` and then waits to be
// killed: a subscriber that vanishes without a withdraw. -1 if it could not
// be started or did not join.
pid_t spawn_subscriber(uint32_t topic, Check &c) {
	int ready[2];
	if (!c(pipe(ready) == 0, "pipe"))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		Endpoint k;
		char ok = k.open() && k.send(MSG_ID_ANNOUNCE, {topic}) == 0 ? 'y' : 'n';
		if (write(ready[1], &ok, 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	char ok = 'n';
	c(pid > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y', "child endpoint did not join");
	close(ready[0]);
	close(ready[1]);
	if (pid > 0 && ok != 'y') {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		return -1;
	}
	return pid;
}

void test_killed_endpoint(Bus &bus) {
	Check c;
	pid_t pid = spawn_subscriber(kTopic, c);
	if (pid < 0) {
		report(false, "killed-endpoint-dropped", c.why);
		return;
	}
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	// The entry goes away once the kernel has seen the socket released,
	// which may take a moment; until then the publish fails at the dead
	// port, newest in the list, before A and B.
	bool delivered = false;
	std::vector<size_t> got;
	int32_t r = -1;
	for (uint32_t seq = 100; seq < 200 && !delivered && c.ok(); seq++) {
		got = publish_round(bus, seq, r, c);
		delivered = r == 0 && got == std::vector<size_t>({1, 1, 0, 0});
		if (!delivered)
			usleep(100 * 1000);
	}
	c(delivered, fmt("publish after the kill: result %d, counts %zu %zu %zu %zu", r,
			 got.size() > 0 ? got[0] : 0, got.size() > 1 ? got[1] : 0,
			 got.size() > 2 ? got[2] : 0, got.size() > 3 ? got[3] : 0));
	report(c.ok(), "killed-endpoint-dropped", c.why);
}

// A socket closed without a withdraw, and a new one bound to the same port
// at once: the entry the new one announces must survive the news of the
// old one's release, however late that news is handled.
void test_port_reuse(Bus &bus) {
	Check c;
	constexpr uint32_t kPort = 7777;
	constexpr uint32_t kBacklog = 500;
	for (uint32_t round = 0; round < 3 && c.ok(); round++) {
		Endpoint old_ep, new_ep;
		c(old_ep.open(kPort) && old_ep.send(MSG_ID_ANNOUNCE, {kTopic}) == 0,
		  "first socket at 7777");
		// Frames the kernel endpoint sends itself fill its deferred work
		// ahead of the release, and one more comes after it: once that
		// one is back, the release has been handled.
		int32_t r = ask_result(bus.a, PEER_ID_SELF, {1, kBacklog}, PEER_ID_SELF_REPLY, c);
		old_ep.close();
		c(new_ep.open(kPort) && new_ep.send(MSG_ID_ANNOUNCE, {kTopic}) == 0,
		  "second socket at 7777");
		r |= ask_result(bus.a, PEER_ID_SELF, {0, 1}, PEER_ID_SELF_REPLY, c);
		c(r == 0, fmt("self publish: %d", r));
		size_t back = 0;
		Msg m;
		while (back < kBacklog + 1 && bus.a.expect(PEER_ID_SELF_DONE, m, kWait))
			back++;
		c(back == kBacklog + 1, fmt("%zu of %u self frames came back", back, kBacklog + 1));

		std::vector<size_t> got = publish_round(bus, 300 + round, r, c);
		c(r == 0 && got == std::vector<size_t>({1, 1, 0, 0}),
		  fmt("round %u: result %d, counts %zu %zu", round, r, got[0], got[1]));
		std::vector<Msg> mine = queued(new_ep, kTopic);
		c(mine.size() == 1,
		  fmt("round %u: the new socket got %zu frames", round, mine.size()));
		c(new_ep.send(MSG_ID_WITHDRAW, {}) == 0, "withdraw");
	}
	report(c.ok(), "port-reused-after-release", c.why);
}

// A subscriber that never reads and one killed while a kernel thread of the
// peer module publishes, both newer than A and B and so ahead of them in the
// kernel's peer list: A and B still get every frame, in order.
void test_stalled_and_killed_subscribers(Bus &bus) {
	Check c;
	const uint32_t burst = 1000;
	big_buffer(bus.a);
	big_buffer(bus.b);
	c(bus.a.send(MSG_ID_ANNOUNCE, {kTopic, PEER_ID_BURST_TOPIC}) == 0, "announce");
	c(bus.b.send(MSG_ID_ANNOUNCE, {kTopic, PEER_ID_BURST_TOPIC}) == 0, "announce");
	Endpoint stalled;
	c(stalled.open(), "cannot open the stalled endpoint");
	int small = 1;  // the kernel's least
	setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
	c(stalled.send(MSG_ID_ANNOUNCE, {PEER_ID_BURST_TOPIC}) == 0, "announce");
	pid_t pid = spawn_subscriber(PEER_ID_BURST_TOPIC, c);
	if (pid < 0) {
		report(false, "stalled-and-killed-subscribers-cut-nobody-off", c.why);
		return;
	}
	// Its announce is handled once an answer to a later message is back.
	Msg m;
	ask(bus.a, PEER_ID_ECHO, {1}, PEER_ID_ECHO_REPLY, m, c);
	int32_t r = ask_result(bus.a, PEER_ID_BURST, {burst}, PEER_ID_BURST_REPLY, c);
	c(r == 0, fmt("burst not started: %d", r));
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	Msg done;
	c(bus.a.expect(PEER_ID_BURST_DONE, done, 60000), "burst never finished");
	c(done.word(0) == burst && done.word(1) > 0,
	  fmt("burst sent %u, %u sends failed (the stalled one should fail them)", done.word(0),
	      done.word(1)));
	for (Endpoint *ep : {&bus.a, &bus.b}) {
		std::vector<Msg> got = queued(*ep, PEER_ID_BURST_TOPIC);
		bool in_order = got.size() == burst;
		for (size_t i = 0; in_order && i < got.size(); i++)
			in_order = from_kernel(got[i], ep->port()).empty() && got[i].word(0) == i;
		c(in_order, fmt("port %u got %zu of %u frames, or out of order", ep->port(),
				got.size(), burst));
	}
	queued(bus.log, MSG_ID_LOG);
	c(stalled.send(MSG_ID_WITHDRAW, {}) == 0, "withdraw");
	c(bus.a.send(MSG_ID_ANNOUNCE, {kTopic}) == 0, "announce");
	c(bus.b.send(MSG_ID_ANNOUNCE, {kTopic}) == 0, "announce");
	report(c.ok(), "stalled-and-killed-subscribers-cut-nobody-off", c.why);
}

// A socket that goes away without a withdraw is announced by the kernel
// endpoint, from port 0, to the release notices' group; a socket that joined
// only the three control groups hears nothing of it, and a notice that a
// user sends the kernel is ignored.
void test_release_notice(Bus &bus) {
	Check c;
	Endpoint listener, old_style, leaving;
	c(listener.open(0, 0xf) && old_style.open(0, 0x7) && leaving.open(),
	  "cannot open endpoints");
	c(leaving.send(MSG_ID_ANNOUNCE, {kOtherTopic}) == 0, "announce");
	const uint32_t port = leaving.port();
	leaving.close();
	// Sockets closed before may be announced first.
	Msg m;
	bool named = false;
	while (!named && c(listener.expect(MSG_ID_RELEASE, m, kWait),
			   fmt("no release notice of port %u", port))) {
		c(from_kernel(m, 0).empty(), from_kernel(m, 0));
		c(m.words() == 1, fmt("a notice of %zu ports", m.words()));
		named = m.words() == 1 && m.word(0) == port;
	}
	c(old_style.send(MSG_ID_RELEASE, {bus.a.port(), bus.b.port()}) == 0, "send");
	int32_t r;
	std::vector<size_t> got = publish_round(bus, 400, r, c);
	c(r == 0 && got == std::vector<size_t>({1, 1, 0, 0}),
	  fmt("after a forged notice: result %d, counts %zu %zu", r, got[0], got[1]));
	c(queued(old_style, MSG_ID_RELEASE).empty(), "a socket outside group 4 got a notice");
	report(c.ok(), "release-announced-to-user-endpoints", c.why);
}

int run(const char *cmd) {
	int st = std::system(cmd);
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void test_rmmod(Bus &bus) {
	Check c;
	Endpoint *all[] = {&bus.a, &bus.b, &bus.c, &bus.log};
	for (Endpoint *ep : all)
		ep->drain();
	c(run("rmmod klumo_peer") == 0, "rmmod klumo_peer failed");
	// Each detach re-announces the kernel endpoint's shrinking list to the
	// group; nothing else may appear, and the last list is the control ids.
	for (Endpoint *ep : {&bus.a, &bus.b, &bus.c}) {
		std::vector<Msg> got = ep->drain();
		for (const Msg &m : got)
			c(m.problem.empty() && m.msg_id == MSG_ID_ANNOUNCE && m.src == 0 &&
				  m.dst == 0,
			  fmt("port %u: unexpected message %u at peer unload", ep->port(),
			      m.msg_id));
		c(!got.empty() && sorted_words(got.back()) == std::vector<uint32_t>({1, 2, 3}),
		  fmt("port %u: last announce %s", ep->port(),
		      got.empty() ? "missing" : list(sorted_words(got.back())).c_str()));
	}
	c(bus.log.drain().empty(), "port 5000 got something at peer unload");
	report(c.ok(), "rmmod-peer", c.why);

	// Every open socket of protocol 30 holds a reference on the module
	// that created the kernel socket, so the kernel refuses the unload
	// while endpoints live; the attempt must leave the bus quiet.
	Check k;
	k(run("rmmod klumo 2>/dev/null") != 0, "unloaded under open endpoints");
	for (Endpoint *ep : all)
		k(ep->drain().empty(), fmt("port %u got a message", ep->port()));
	for (Endpoint *ep : all)
		ep->close();
	k(run("rmmod klumo") == 0, "rmmod klumo failed with no endpoint open");
	// The kernel socket is gone with the module: the protocol is no more.
	int fd = socket(AF_NETLINK, SOCK_RAW, wire::kProtocol);
	k(fd < 0 && errno == EPROTONOSUPPORT,
	  fmt("socket of protocol 30 after unload: %d (%s)", fd, strerror(errno)));
	if (fd >= 0)
		close(fd);
	report(k.ok(), "rmmod-klumo", k.why);
}

}  // namespace

int main(int argc, char **argv) {
	bool rmmod = argc > 1 && std::string(argv[1]) == "--rmmod";
	setvbuf(stdout, nullptr, _IOLBF, 0);
	Bus bus;
	test_join(bus);
	test_sendto_and_sender(bus);
	test_publish(bus);
	test_log(bus);
	test_log_writer_is_not_opener(bus);
	test_log_squatter(bus);
	test_self(bus);
	test_time(bus);
	test_largest_frames(bus);
	test_concurrency(bus);
	test_bad_input(bus);
	test_killed_endpoint(bus);
	test_port_reuse(bus);
	test_stalled_and_killed_subscribers(bus);
	test_release_notice(bus);
	test_release_churn(bus);
	if (rmmod)
		test_rmmod(bus);
	std::printf("kbtest: %d passed, %d failed\n", kvmtest::passed, kvmtest::failed);
	return kvmtest::failed ? 1 : 0;
}
