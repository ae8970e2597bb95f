// The access policy in the loaded module: who may call a kernel handler,
// announce an id to hear its publishes, and load a policy, decided from the
// credentials the family stamps on each message and the socket's opener's.
#include <cstring>
#include <string>

#include <kapi.h>

#include "binding.h"
#include "policy.h"
#include "support.h"
#include "userspace/policy.h"

using namespace test;

namespace {

constexpr uint32_t kGuarded = 300;  // 300-399: the rules speak of these
constexpr uint32_t kFree = 400;     // no rule: the default decides
constexpr uint32_t kGroup = 2000;

// The sender kinds of the table: the socket is opened as `opener`, the
// frames are sent as `sender`.
const sim::Credentials kRoot{0, true, 10, 0, {}};
// The only one of the three credentials that lists kGroup, so the "group 2000" rule can match it;
// kOutsider matches nothing but "any".
const sim::Credentials kMember{1000, false, 11, 1000, {kGroup}};
const sim::Credentials kOutsider{1001, false, 12, 1001, {}};

// The deny for everybody stands first and the two allows follow it, yet the tests expect the group
// and root to get through, so a matching deny must not end the search. These are three rules, the
// count the malformed-load test looks for.
const char *const kRules = "# the guarded range: the group and administrators only\n"
			   "deny call,receive 300-399 any\n"
			   "allow call,receive 300-399 group 2000\n"
			   "allow call,receive 300-399 admin\n";

// The bytes serve both ways of loading: handed straight to klumo_policy_install, or sent by an
// endpoint as the payload of a MSG_ID_POLICY frame.
Bytes load_message(const std::string &text) {
	klumo::policy::Compiled c;
	klumo::policy::compile_text(text, "test.policy", c);
	return klumo::policy::message(c);
}

std::atomic<int> g_calls{0};
int count_call(msg_ctx *, const void *, uint32_t, uint32_t) {
	g_calls++;
	return 0;
}

// One load of the module serves the whole test program, so its policy table and refusal counter
// outlive a single test. Tests therefore start from a known table and compare counters by
// difference.
class LoadedModule : public ::testing::Environment {
public:
	void SetUp() override { ASSERT_EQ(klumo_init(), 0); }
	void TearDown() override {
		klumo_exit();
		sim::flush_workqueues();
	}
};
// Registered during static initialisation because googletest must know an environment before
// RUN_ALL_TESTS starts; googletest then owns and deletes it.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new LoadedModule);

class Policy : public ::testing::Test {
protected:
	// Installs the table anew each time, since a test may leave another one in force, as the
	// strict-mode test does.
	void SetUp() override {
		sim::set_thread_credentials(kRoot);
		const Bytes m = load_message(kRules);
		ASSERT_EQ(klumo_policy_install(m.data(), static_cast<uint32_t>(m.size())), 0);
		ASSERT_EQ(msg_attach_handler(kGuarded, count_call), 0);
		ASSERT_EQ(msg_attach_handler(kFree, count_call), 0);
	}
	// A test may end with the thread posing as an ordinary user, so root is put back before the
	// handlers go.
	void TearDown() override {
		sim::set_thread_credentials(kRoot);
		msg_detach_handler(kGuarded, count_call);
		msg_detach_handler(kFree, count_call);
		sim::flush_workqueues();
	}
};

// The kernel's answer to a policy message from `ep`.
std::optional<klumo_policy_hdr> state_answer(Endpoint &ep) {
	auto f = ep.next_of(MSG_ID_POLICY);
	// A missing or short answer becomes nullopt, so callers assert on the result before reading
	// its fields.
	if (!f || f->payload.size() < sizeof(klumo_policy_hdr))
		return std::nullopt;
	klumo_policy_hdr h;
	std::memcpy(&h, f->payload.data(), sizeof h);
	return h;
}

TEST_F(Policy, EachSenderAgainstEachGuardedAction) {
	struct Case {
		const char *who;
		sim::Credentials opener, sender;
		bool guarded;  // may call and announce 300-399
		bool load;     // may load a policy
	} cases[] = {
		{"root", kRoot, kRoot, true, true},
		{"a user in the allowed group", kMember, kMember, true, false},
		{"a user outside it", kOutsider, kOutsider, false, false},
		{"an unprivileged user with root's socket", kRoot, kOutsider, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.who);
		// The opener's credentials must be in place while the Endpoint is constructed and the
		// sender's before the first send; swapping the two would make the last row test nothing.
		sim::set_thread_credentials(c.opener);
		Endpoint ep;
		sim::set_thread_credentials(c.sender);

		// call
		g_calls = 0;
		sim::printk_clear();
		// The counter runs on across cases, so only its growth by one is checked.
		const uint32_t refused_before = klumo_policy_refused();
		ASSERT_EQ(ep.send(0, 0, kGuarded, {1, 2}), 0);
		EXPECT_EQ(g_calls.load(), c.guarded ? 1 : 0);
		// An expected answer gets the long wait, an expected silence only the short one.
		auto answer = ep.next_of(MSG_ID_REFUSED, c.guarded ? kQuiet : kWait);
		EXPECT_EQ(bool(answer), !c.guarded);
		if (answer) {
			msg_refused r;
			ASSERT_EQ(answer->payload.size(), sizeof r);
			std::memcpy(&r, answer->payload.data(), sizeof r);
			EXPECT_EQ(r.msg_id, kGuarded);
			EXPECT_EQ(r.code, MSG_ERR_PERM);
			EXPECT_EQ(r.what, MSG_REFUSED_CALL);
			EXPECT_EQ(klumo_policy_refused(), refused_before + 1);
			const auto lines = sim::printk_lines();
			EXPECT_TRUE(!lines.empty() &&
				    lines.back().find(
					    "policy refused a call of message 300 from port " +
					    std::to_string(ep.port())) != std::string::npos)
				<< (lines.empty() ? "no line" : lines.back());
		}
		ASSERT_EQ(ep.send(0, 0, kFree, {1}), 0);
		// g_calls is not reset between the two sends: an allowed sender reaches 1 + 1 = 2, a
		// refused one 0 + 1 = 1.
		EXPECT_EQ(g_calls.load(), c.guarded ? 2 : 1) << "an id no rule names stays open";

		// receive: an announce of a guarded id, then a kernel publish of it
		ASSERT_EQ(ep.announce({kFree, kGuarded}), 0);
		if (!c.guarded) {
			EXPECT_TRUE(ep.next_of(MSG_ID_REFUSED)) << "the announce is answered";
		}
		msg_send(kGuarded, "p", 1);
		EXPECT_EQ(bool(ep.next_of(kGuarded, c.guarded ? kWait : kQuiet)), c.guarded);
		// Not entered at all: nothing of the free id either.
		msg_send(kFree, "p", 1);
		// One forbidden id voids the whole announce, so a refused sender misses kFree too,
		// although no rule names it.
		EXPECT_EQ(bool(ep.next_of(kFree, c.guarded ? kWait : kQuiet)), c.guarded);

		// load: the same table again
		const Bytes m = load_message(kRules);
		ASSERT_EQ(ep.send(0, 0, MSG_ID_POLICY, m), 0);
		auto state = state_answer(ep);
		ASSERT_TRUE(state);
		// A refused load is still answered with a policy header that carries the error as its
		// status, so an answer is required in every row.
		EXPECT_EQ(state->status, c.load ? MSG_OK : MSG_ERR_PERM);
		ep.close();
		sim::flush_workqueues();
	}
}

TEST_F(Policy, RefusalLinesKeepToABudgetOfTheirOwnAndTellWhatTheyLeftOut) {
	sim::set_thread_credentials(kOutsider);
	Endpoint ep;
	auto refusal_lines = [] {
		std::vector<std::string> out;
		for (const std::string &l : sim::printk_lines())
			if (l.find("policy refused") != std::string::npos)
				out.push_back(l);
		return out;
	};
	// A fresh window, whatever earlier tests logged.
	sim::set_clock(1700000100);
	sim::printk_clear();
	for (int i = 0; i < 25; ++i)
		ASSERT_EQ(ep.send(0, 0, kGuarded, {1}), 0);
	// Of 25 refusals 10 are printed, which leaves 15 untold.
	EXPECT_EQ(refusal_lines().size(), 10u);
	sim::set_clock(1700000105);
	sim::printk_clear();
	ASSERT_EQ(ep.send(0, 0, kGuarded, {1}), 0);
	const auto lines = refusal_lines();
	// With the clock moved on, the next refusal first prints the summary of the 25 - 10 = 15 held
	// back, then its own line.
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_NE(lines[0].find("refused 15 more requests"), std::string::npos) << lines[0];
	// The simulated clock is shared, so a later test would otherwise run with it frozen.
	sim::use_real_clock();
}

TEST_F(Policy, ARefusedAnnounceDropsWhatAnEarlierOneEntered) {
	sim::set_thread_credentials(kOutsider);
	Endpoint ep;
	ASSERT_EQ(ep.announce({kFree}), 0);
	msg_send(kFree, "a", 1);
	// Proves the first announce took effect; without this the silence at the end would show
	// nothing.
	ASSERT_TRUE(ep.next_of(kFree));
	ASSERT_EQ(ep.announce({kFree, kGuarded}), 0);
	msg_send(kFree, "b", 1);
	EXPECT_FALSE(ep.next_of(kFree, kQuiet));
}

TEST_F(Policy, AMalformedLoadIsRefusedWithItsCodeAndTheOldTableStays) {
	sim::set_thread_credentials(kRoot);
	Endpoint ep;
	Bytes bad = load_message("allow call 5 any\n");
	bad[KLUMO_POLICY_HDR_SIZE + 8] = 0x40;  // an action nobody knows
	ASSERT_EQ(ep.send(0, 0, MSG_ID_POLICY, bad), 0);
	auto state = state_answer(ep);
	ASSERT_TRUE(state);
	EXPECT_EQ(state->status, MSG_ERR_FORMAT);
	// The rejected table holds one rule and kRules three, so the count tells which of them is in
	// force.
	EXPECT_EQ(state->count, 3u) << "the table in force is still the old one";

	Bytes cut = load_message("allow call 5 any\n");
	cut.resize(cut.size() - 1);
	ASSERT_EQ(ep.send(0, 0, MSG_ID_POLICY, cut), 0);
	state = state_answer(ep);
	ASSERT_TRUE(state);
	EXPECT_EQ(state->status, MSG_ERR_TOOLONG);

	// The socket was opened by root, but the frame now goes out as the outsider; its refusal shows
	// that the old rules still work after both bad loads.
	sim::set_thread_credentials(kOutsider);
	g_calls = 0;
	ASSERT_EQ(ep.send(0, 0, kGuarded, {1}), 0);
	EXPECT_EQ(g_calls.load(), 0);
}

TEST_F(Policy, StrictModeDeniesWhatNoRuleAllowsAndTheLogServiceKeepsItsDefault) {
	sim::set_thread_credentials(kRoot);
	const Bytes m = load_message("strict\nallow call 400 user 1000\n");
	// Replaces the whole table, so the group's earlier access to 300-399 is gone as well.
	ASSERT_EQ(klumo_policy_install(m.data(), static_cast<uint32_t>(m.size())), 0);
	for (const sim::Credentials &who : {kMember, kOutsider}) {
		sim::set_thread_credentials(who);
		Endpoint ep;
		g_calls = 0;
		ASSERT_EQ(ep.send(0, 0, kFree, {1}), 0);
		EXPECT_EQ(g_calls.load(), who.euid == 1000 ? 1 : 0) << who.euid;
		ASSERT_EQ(ep.send(0, 0, kGuarded, {1}), 0);
		// Still 1 for user 1000: the call of kFree counted and the guarded one added nothing.
		EXPECT_EQ(g_calls.load(), who.euid == 1000 ? 1 : 0) << who.euid;
	}

	Endpoint listener;
	ASSERT_EQ(listener.announce({MSG_ID_LOG}), 0);
	struct Case {
		sim::Credentials who;
		bool trusted;
	} cases[] = {{kRoot, true}, {kMember, false}};
	for (const Case &c : cases) {
		sim::set_thread_credentials(c.who);
		Endpoint service(MSG_LOG_SERVICE_ID);
		ASSERT_EQ(service.announce({2500}), 0);
		// The table has no log rule here, so this is the built-in choice: root's service is
		// trusted and the member's is not, even in strict mode.
		EXPECT_EQ(klumo_log_service_trusted() != 0, c.trusted) << c.who.euid;
		service.close();
		// Lets the closed service's deferred release finish before the next one announces under
		// the same id.
		sim::flush_workqueues();
	}

	sim::set_thread_credentials(kRoot);
	// The same member that was refused trust above gains it through this rule alone.
	const Bytes log_rule = load_message("allow log group 2000\n");
	ASSERT_EQ(klumo_policy_install(log_rule.data(), static_cast<uint32_t>(log_rule.size())), 0);
	sim::set_thread_credentials(kMember);
	Endpoint service(MSG_LOG_SERVICE_ID);
	ASSERT_EQ(service.announce({2500}), 0);
	EXPECT_TRUE(klumo_log_service_trusted()) << "a rule names the group";
}

}  // namespace
