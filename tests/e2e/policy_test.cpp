/*
 * The access policy through klumo-sim, end to end: libklumo's own refusal
 * of user-to-user frames that its policy forbids, by the credentials the
 * daemon stamps on each delivery; and the daemon speaking for the process
 * that sends each packet, so a connection handed from root to an
 * unprivileged process is that process's.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include <klumo/klumo.h>

#include "bus.h"
#include "e2e_ids.h"
#include "harness.h"
#include "userspace/policy.h"

using namespace klumo::e2e;

namespace {

std::vector<uint8_t> compiled(const std::string &text) {
	klumo::policy::Compiled c;
	klumo::policy::compile_text(text, "test.policy", c);
	return klumo::policy::message(c);
}

struct Seen {
	uint32_t msg_id;
	int creds;  // klumo_sender_credentials' result
	uint32_t pid, uid, gid;
};

void record(void *arg, msg_ctx *ctx, uint32_t msg_id, const void *, uint32_t, uint32_t) {
	Seen s{msg_id, 0, 0, 0, 0};
	s.creds = klumo_sender_credentials(ctx, &s.pid, &s.uid, &s.gid);
	static_cast<std::vector<Seen> *>(arg)->push_back(s);
}

// Dispatches `ctx` until `n` frames were seen, or a while passed.
void wait_for(msg_ctx *ctx, const std::vector<Seen> &seen, size_t n,
	      std::chrono::milliseconds within = kDeadline) {
	const auto end = std::chrono::steady_clock::now() + within;
	while (seen.size() < n && std::chrono::steady_clock::now() < end)
		klumo_poll(ctx, 50);
}

class Policy : public ::testing::Test {
protected:
	Sim sim;
};

TEST_F(Policy, AnEndpointRefusesWhatItsPolicyForbidsAndKnowsWhoSent) {
	msg_ctx *a = klumo_open(KLUMO_ID_AUTO);
	msg_ctx *b = klumo_open(KLUMO_ID_AUTO);
	ASSERT_TRUE(a && b);
	std::vector<Seen> seen;
	for (uint32_t id : {600u, 601u, E2E_ECHO_REPLY})
		ASSERT_EQ(klumo_attach(a, id, record, &seen, nullptr), 0);
	ASSERT_EQ(klumo_want_credentials(a), 0);

	// No policy: both arrive, each with its sender's credentials.
	ASSERT_EQ(msg_ctx_sendto(b, 600, "x", 1, klumo_id(a)), 0);
	ASSERT_EQ(msg_ctx_sendto(a, E2E_ECHO, "k", 1, MSG_KERNEL_ID), 0);
	wait_for(a, seen, 2);
	ASSERT_EQ(seen.size(), 2u);
	for (const Seen &s : seen) {
		EXPECT_EQ(s.creds, 0);
		const bool kernel = s.msg_id == E2E_ECHO_REPLY;
		EXPECT_EQ(s.pid, kernel ? 0u : static_cast<uint32_t>(getpid())) << s.msg_id;
		EXPECT_EQ(s.uid, kernel ? 0u : static_cast<uint32_t>(getuid())) << s.msg_id;
		EXPECT_EQ(s.gid, kernel ? 0u : static_cast<uint32_t>(getgid())) << s.msg_id;
	}

	const struct {
		std::string rules;
		bool passes;
	} cases[] = {
		{"deny send 600 any\n", false},
		{"deny send 600 any\nallow send 600 user " + std::to_string(getuid()) + "\n", true},
		{"deny send 600 any\nallow send 600 group " + std::to_string(getgid()) + "\n",
		 true},
		{"strict\nallow send 601 any\n", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.rules);
		const std::vector<uint8_t> m = compiled(c.rules);
		ASSERT_EQ(klumo_set_policy(a, m.data(), static_cast<uint32_t>(m.size())), 0);
		seen.clear();
		ASSERT_EQ(msg_ctx_sendto(b, 600, "x", 1, klumo_id(a)), 0);
		ASSERT_EQ(msg_ctx_sendto(b, 601, "y", 1, klumo_id(a)), 0);
		// The kernel's frames always pass.
		ASSERT_EQ(msg_ctx_sendto(a, E2E_ECHO, "k", 1, MSG_KERNEL_ID), 0);
		wait_for(a, seen, c.passes ? 3 : 2);
		std::vector<uint32_t> ids;
		for (const Seen &s : seen)
			ids.push_back(s.msg_id);
		std::sort(ids.begin(), ids.end());
		const std::vector<uint32_t> want =
			c.passes ? std::vector<uint32_t>{600, 601, E2E_ECHO_REPLY}
				 : std::vector<uint32_t>{601, E2E_ECHO_REPLY};
		EXPECT_EQ(ids, want);
	}
	EXPECT_EQ(klumo_set_policy(a, nullptr, 0), 0);
	const std::vector<uint8_t> query = klumo::policy::message({}, KLUMO_POLICY_OP_QUERY);
	EXPECT_EQ(klumo_set_policy(a, query.data(), static_cast<uint32_t>(query.size())),
		  MSG_ERR_FORMAT);
	klumo_close(b);
	klumo_close(a);
}

/* klumo-sim sees what netlink never shows a kernel, a frame from one user
 * endpoint to another, and applies the module's "send" rules to it. */
TEST_F(Policy, KlumoSimAppliesSendRulesBetweenUserEndpoints) {
	char tmpl[] = "/tmp/klumo-policy-XXXXXX";
	const std::string dir = mkdtemp(tmpl);
	std::ofstream(dir + "/10-send.policy") << "deny send 600 any\n";
	ASSERT_EQ(std::system((std::string(KLUMO_TOOL_BIN) + " policy load " + dir).c_str()), 0);
	msg_ctx *a = klumo_open(KLUMO_ID_AUTO);
	msg_ctx *b = klumo_open(KLUMO_ID_AUTO);
	ASSERT_TRUE(a && b);
	std::vector<Seen> seen;
	for (uint32_t id : {600u, 601u})
		ASSERT_EQ(klumo_attach(a, id, record, &seen, nullptr), 0);
	msg_ctx_sendto(b, 600, "x", 1, klumo_id(a));  // quiet: dropped, not answered
	ASSERT_EQ(msg_ctx_sendto(b, 601, "y", 1, klumo_id(a)), 0);
	wait_for(a, seen, 1);
	wait_for(a, seen, 2, std::chrono::milliseconds(300));
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].msg_id, 601u);
	klumo_close(b);
	klumo_close(a);
	std::filesystem::remove_all(dir);
}

/* The kernel's answer to a call or an announce its policy refused reaches
 * the endpoint's klumo_on_refused function, which no handler could. */
TEST_F(Policy, TheKernelsRefusalsReachTheEndpoint) {
	char tmpl[] = "/tmp/klumo-policy-XXXXXX";
	const std::string dir = mkdtemp(tmpl);
	std::ofstream(dir + "/10-deny.policy") << "deny call " << E2E_ECHO << " any\n"
					       << "deny receive 602 any\n";
	ASSERT_EQ(std::system((std::string(KLUMO_TOOL_BIN) + " policy load " + dir).c_str()), 0);
	msg_ctx *a = klumo_open(KLUMO_ID_AUTO);
	ASSERT_TRUE(a);
	std::vector<msg_refused> got;
	ASSERT_EQ(klumo_on_refused(
			  a,
			  [](void *arg, msg_ctx *, const msg_refused *r) {
				  static_cast<std::vector<msg_refused> *>(arg)->push_back(*r);
			  },
			  &got),
		  0);
	std::vector<Seen> seen;
	ASSERT_EQ(klumo_attach(a, E2E_ECHO_REPLY, record, &seen, nullptr), 0);
	ASSERT_EQ(msg_ctx_sendto(a, E2E_ECHO, "k", 1, MSG_KERNEL_ID), 0);
	ASSERT_EQ(klumo_attach(a, 602, record, &seen, nullptr), 0);
	const auto end = std::chrono::steady_clock::now() + kDeadline;
	while (got.size() < 2 && std::chrono::steady_clock::now() < end)
		klumo_poll(a, 50);
	ASSERT_EQ(got.size(), 2u);
	const msg_refused want[] = {{E2E_ECHO, MSG_ERR_PERM, MSG_REFUSED_CALL},
				    {602, MSG_ERR_PERM, MSG_REFUSED_RECEIVE}};
	for (size_t i = 0; i < 2; ++i) {
		EXPECT_EQ(got[i].msg_id, want[i].msg_id) << i;
		EXPECT_EQ(got[i].code, want[i].code) << i;
		EXPECT_EQ(got[i].what, want[i].what) << i;
	}
	EXPECT_TRUE(seen.empty()) << "the refused call was answered";
	EXPECT_EQ(klumo_on_refused(nullptr, nullptr, nullptr), MSG_ERR);
	klumo_close(a);
	std::filesystem::remove_all(dir);
}

/* What klumo list -v shows beside each endpoint on klumo-sim: who answered,
 * from the stamp the library reads. */
TEST_F(Policy, TheProbeKnowsWhoEachEndpointIs) {
	msg_ctx *a = klumo_open(KLUMO_ID_AUTO);
	ASSERT_TRUE(a);
	std::vector<Seen> seen;
	ASSERT_EQ(klumo_attach(a, 600, record, &seen, nullptr), 0);
	klumo::tools::Probe probe;
	probe.query();
	const auto end = std::chrono::steady_clock::now() + kDeadline;
	while (probe.creds(klumo_id(a)).pid < 0 && std::chrono::steady_clock::now() < end) {
		klumo_dispatch(a);
		probe.pump(20);
	}
	EXPECT_EQ(probe.creds(klumo_id(a)).pid, getpid());
	EXPECT_EQ(probe.creds(klumo_id(a)).uid, static_cast<int64_t>(getuid()));
	EXPECT_EQ(probe.creds(MSG_KERNEL_ID).pid, -1) << "the kernel's frames carry no process";
	klumo_close(a);
}

/* A connection opened by root and used by an unprivileged child speaks as
 * the child: the kernel's policy refuses the child's call, not root's. */
TEST_F(Policy, TheDaemonStandsForEachPacketsSender) {
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to be another user";
	char tmpl[] = "/tmp/klumo-policy-XXXXXX";
	const std::string dir = mkdtemp(tmpl);
	std::ofstream(dir + "/10-echo.policy") << "deny call 1003 any\nallow call 1003 admin\n";
	ASSERT_EQ(std::system((std::string(KLUMO_TOOL_BIN) + " policy load " + dir).c_str()), 0);

	msg_ctx *root = klumo_open(KLUMO_ID_AUTO);
	ASSERT_TRUE(root);
	std::vector<Seen> seen;
	ASSERT_EQ(klumo_attach(root, E2E_ECHO_REPLY, record, &seen, nullptr), 0);
	ASSERT_EQ(msg_ctx_sendto(root, E2E_ECHO, "root", 4, MSG_KERNEL_ID), 0);
	wait_for(root, seen, 1);
	ASSERT_EQ(seen.size(), 1u) << "root's call is answered";

	const pid_t pid = fork();
	if (pid == 0) {
		if (setgid(65534) != 0 || setuid(65534) != 0)
			_exit(2);
		_exit(msg_ctx_sendto(root, E2E_ECHO, "child", 5, MSG_KERNEL_ID) == 0 ? 0 : 1);
	}
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
	wait_for(root, seen, 2, std::chrono::milliseconds(500));
	EXPECT_EQ(seen.size(), 1u) << "the child's call was answered";
	ASSERT_EQ(msg_ctx_sendto(root, E2E_ECHO, "root", 4, MSG_KERNEL_ID), 0);
	wait_for(root, seen, 2);
	EXPECT_EQ(seen.size(), 2u) << "root's calls still are";
	klumo_close(root);
	std::filesystem::remove_all(dir);
}

}  // namespace
