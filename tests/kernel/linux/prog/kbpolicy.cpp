// The access policy on a real kernel with klumo.ko and the test peer module
// loaded: a table of senders (root, a user in the allowed group, one outside
// it, an unprivileged user holding a socket root opened) against each
// guarded action (a call to a kernel handler, an announce to hear the
// kernel's publishes, a policy load); a malformed load; the refusal in the
// kernel log. Ends with the module's default (no rule) in force again.
// Runs as root; the senders are children that drop to their ids.
#include "report.h"
#include "wire.h"
#include "../peer/peer_ids.h"
#include <klumo/msg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using kvmtest::Check;
using kvmtest::fmt;
using kvmtest::report;
using wire::Endpoint;
using wire::Msg;

namespace {

constexpr int kWait = 5000;
constexpr int kQuiet = 300;  // for what must not come
constexpr uint32_t kGroup = 2000;
constexpr uint32_t kTopic = 150;  // guarded, published by the peer module

// The policy message, written from its documented layout: header (magic
// "KPOL", version 1, op, flags, count, status, refused) and 16-byte rules
// (id_lo, id_hi, actions, effect, who, 0, subject).
constexpr uint32_t kMagic = 0x4c4f504bu;
enum : uint16_t { kLoad = 1, kQuery = 2, kState = 3 };
enum : uint8_t { kCall = 1, kReceive = 2 };
enum : uint8_t { kDeny = 0, kAllow = 1 };
enum : uint8_t { kAny = 0, kUser = 1, kGroupWho = 2, kAdmin = 3 };

struct Rule {
	uint32_t lo, hi;
	uint8_t actions, effect, who;
	uint32_t subject;
};

std::vector<uint8_t> policy_message(uint16_t op, const std::vector<Rule> &rules) {
	std::vector<uint8_t> m(24 + 16 * rules.size(), 0);
	const uint16_t version = 1;
	const uint32_t count = static_cast<uint32_t>(rules.size());
	std::memcpy(&m[0], &kMagic, 4);
	std::memcpy(&m[4], &version, 2);
	std::memcpy(&m[6], &op, 2);
	std::memcpy(&m[12], &count, 4);
	for (size_t i = 0; i < rules.size(); i++) {
		uint8_t *r = &m[24 + 16 * i];
		std::memcpy(r, &rules[i].lo, 4);
		std::memcpy(r + 4, &rules[i].hi, 4);
		r[8] = rules[i].actions;
		r[9] = rules[i].effect;
		r[10] = rules[i].who;
		std::memcpy(r + 12, &rules[i].subject, 4);
	}
	return m;
}

const std::vector<Rule> kRules = {
	{100, 199, kCall | kReceive, kDeny, kAny, 0},
	{100, 199, kCall | kReceive, kAllow, kGroupWho, kGroup},
	{100, 199, kCall | kReceive, kAllow, kAdmin, 0},
};

// Sends a policy message; the status and rule count of the state answer,
// or false with `why` set.
bool policy(Endpoint &ep, const std::vector<uint8_t> &m, int32_t &status, uint32_t &count,
	    std::string &why) {
	if (ep.send_bytes(MSG_ID_POLICY, m.data(), m.size()) != 0) {
		why = "send failed";
		return false;
	}
	Msg a;
	if (!ep.expect(MSG_ID_POLICY, a, kWait) || a.payload.size() < 24) {
		why = "no state answer";
		return false;
	}
	uint16_t op;
	std::memcpy(&op, &a.payload[6], 2);
	std::memcpy(&count, &a.payload[12], 4);
	std::memcpy(&status, &a.payload[16], 4);
	if (op != kState) {
		why = fmt("answer op %u", op);
		return false;
	}
	return true;
}

// The refusal frame of msg_id for `what`, if it comes.
bool refused(Endpoint &ep, uint32_t msg_id, uint32_t what, int wait) {
	Msg m;
	return ep.expect(MSG_ID_REFUSED, m, wait) && m.words() == 3 && m.word(0) == msg_id &&
	       static_cast<int32_t>(m.word(1)) == MSG_ERR_PERM && m.word(2) == what;
}

struct Case {
	const char *name;
	uid_t uid;
	gid_t gid;
	std::vector<gid_t> groups;
	bool open_as_root;  // the socket is root's, the sender is not
	bool allowed;
	bool may_load;
};

bool drop_to(const Case &c) {
	return setgroups(c.groups.size(), c.groups.data()) == 0 && setgid(c.gid) == 0 &&
	       setuid(c.uid) == 0;
}

// The sender's side. Writes its verdict ("" or why) to `out`; waits on `in`
// while the parent has the peer module publish kTopic.
int sender(const Case &c, int in, int out) {
	Check k;
	Endpoint ep;
	if (c.uid != 0 && !c.open_as_root)
		k(drop_to(c), "cannot drop privileges");
	k(ep.open(0, 0), "cannot open a socket");
	if (c.uid != 0 && c.open_as_root)
		k(drop_to(c), "cannot drop privileges");

	// call
	Msg m;
	k(ep.send(PEER_ID_ECHO, {42}) == 0, "send the call");
	const bool answered = ep.expect(PEER_ID_ECHO_REPLY, m, c.allowed ? kWait : kQuiet);
	k(answered == c.allowed, fmt("the call was %s", answered ? "answered" : "not answered"));
	if (!c.allowed)
		k(refused(ep, PEER_ID_ECHO, MSG_REFUSED_CALL, kWait), "no refusal of the call");

	// receive
	k(ep.send(MSG_ID_ANNOUNCE, {kTopic}) == 0, "send the announce");
	if (!c.allowed)
		k(refused(ep, kTopic, MSG_REFUSED_RECEIVE, kWait), "no refusal of the announce");
	// An answer behind the announce: it has been handled.
	k(ep.send(MSG_ID_QUERY, {}) == 0, "send a query");
	ep.expect(MSG_ID_ANNOUNCE, m, kQuiet);
	char go = 'r';
	k(write(out, &go, 1) == 1 && read(in, &go, 1) == 1, "sync");
	const bool heard = ep.expect(kTopic, m, c.allowed ? kWait : kQuiet);
	k(heard == c.allowed, fmt("the publish %s", heard ? "arrived" : "did not arrive"));

	// load
	int32_t status = 0;
	uint32_t count = 0;
	std::string why;
	if (k(policy(ep, policy_message(kLoad, kRules), status, count, why), why))
		k(status == (c.may_load ? 0 : MSG_ERR_PERM), fmt("load status %d", status));

	std::string verdict = k.why;
	verdict.resize(200);
	return write(out, verdict.data(), verdict.size()) == 200 ? 0 : 1;
}

void run_case(Endpoint &admin, const Case &c) {
	Check k;
	int to_child[2], from_child[2];
	if (!k(pipe(to_child) == 0 && pipe(from_child) == 0, "pipe")) {
		report(false, fmt("policy-%s", c.name).c_str(), k.why);
		return;
	}
	pid_t pid = fork();
	if (pid == 0)
		_exit(sender(c, to_child[0], from_child[1]));
	char ready = 0;
	if (k(read(from_child[0], &ready, 1) == 1 && ready == 'r',
	      "the sender did not get ready")) {
		Msg m;
		k(admin.send(PEER_ID_PUBLISH, {kTopic, 7}) == 0 &&
			  admin.expect(PEER_ID_PUBLISH_REPLY, m, kWait),
		  "the publish was not made");
		char go = 'p';
		k(write(to_child[1], &go, 1) == 1, "sync");
		char verdict[201] = {0};
		size_t got = 0;
		while (got < 200) {
			ssize_t n = read(from_child[0], verdict + got, 200 - got);
			if (n <= 0)
				break;
			got += static_cast<size_t>(n);
		}
		k(got == 200, "the sender ended early");
		k(verdict[0] == 0, verdict);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	k(WIFEXITED(st) && WEXITSTATUS(st) == 0, fmt("sender status %#x", st));
	for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
		close(fd);
	report(k.ok(), fmt("policy-%s", c.name).c_str(), k.why);
}

}  // namespace

int main() {
	setvbuf(stdout, nullptr, _IOLBF, 0);
	Endpoint admin;
	Check k;
	int32_t status = 0;
	uint32_t count = 0;
	std::string why;
	if (!k(admin.open(0, 0), "cannot open") ||
	    !k(policy(admin, policy_message(kLoad, kRules), status, count, why), why) ||
	    !k(status == 0 && count == kRules.size(),
	       fmt("load: status %d, %u rules", status, count))) {
		report(false, "policy-load", k.why);
		return 1;
	}
	report(true, "policy-load", "");

	const Case cases[] = {
		{"root", 0, 0, {}, false, true, true},
		{"group-member", 1000, 1000, {kGroup}, false, true, false},
		{"outsider", 1001, 1001, {}, false, false, false},
		{"root-socket-unprivileged-sender", 1001, 1001, {}, true, false, false},
	};
	for (const Case &c : cases)
		run_case(admin, c);

	Check bad;
	std::vector<uint8_t> m = policy_message(kLoad, {{100, 99, kCall, kAllow, kAny, 0}});
	if (bad(policy(admin, m, status, count, why), why))
		bad(status == MSG_ERR_FORMAT,
		    fmt("a range that ends before it begins: status %d", status));
	m = policy_message(kQuery, {});
	if (bad(policy(admin, m, status, count, why), why))
		bad(status == 0 && count == kRules.size(),
		    fmt("after it: %u rules in force", count));
	report(bad.ok(), "policy-malformed-keeps-old", bad.why);

	Check logged;
	logged(std::system("dmesg | grep -q 'policy refused a call of message 100 from port'") == 0,
	       "no refusal line in the kernel log");
	report(logged.ok(), "policy-refusal-logged", logged.why);

	Check back;
	if (back(policy(admin, policy_message(kLoad, {}), status, count, why), why))
		back(status == 0 && count == 0, fmt("back to no rule: status %d", status));
	report(back.ok(), "policy-default-again", back.why);
	std::printf("kbpolicy: %d passed, %d failed\n", kvmtest::passed, kvmtest::failed);
	return kvmtest::failed ? 1 : 0;
}
