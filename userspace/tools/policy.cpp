// klumo policy: compile the policy folders and put the table in force in the
// kernel endpoint, or show the table in force there.
#include "policy_cmd.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <CLI/CLI.hpp>

#include "bus.h"
#include "core/frame.h"
#include "frame_view.h"
#include "output.h"
#include "userspace/policy.h"

namespace klumo::tools {

namespace {

struct State {
	klumo_policy_hdr hdr{};
	std::vector<klumo_policy_rule> rules;
};

// Sends one policy message to endpoint 0 and waits for its STATE answer.
State ask_kernel(const std::vector<uint8_t> &message, int64_t timeout_ms) {
	Probe probe(0, 0);  // no groups: only the answer comes
	if (int err = probe.send_to(MSG_KERNEL_ID, MSG_ID_POLICY, message); err != 0)
		throw BusError{bus_failure("send the policy message", err)};
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	std::vector<uint8_t> frame;
	uint32_t sender = 0;
	while (std::chrono::steady_clock::now() < end && !g_stop) {
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			end - std::chrono::steady_clock::now());
		const int r = wait_readable(probe.fd(), static_cast<int>(left.count()) + 1);
		if (r < 0)
			throw BusError{"the bus went away (" + bus_target().describe() + ")"};
		if (r == 0)
			continue;
		while (probe.recv_frame(&frame, &sender)) {
			const FrameView v =
				view_frame(frame.data(), static_cast<uint32_t>(frame.size()));
			if (sender != MSG_KERNEL_ID || !v.complete || v.verdict != 0 ||
			    v.msg_id != MSG_ID_POLICY)
				continue;
			const uint8_t *p = frame.data() + MSG_FRAME_HDR_SIZE;
			const uint32_t n = v.payload_len;
			if (klumo_policy_parse(p, n) != MSG_OK)
				throw BusError{"the kernel's answer about the policy is malformed"};
			State s;
			std::memcpy(&s.hdr, p, sizeof s.hdr);
			if (s.hdr.op != KLUMO_POLICY_OP_STATE)
				continue;
			s.rules.resize(s.hdr.count);
			if (s.hdr.count)
				std::memcpy(s.rules.data(), p + sizeof s.hdr,
					    s.hdr.count * sizeof(klumo_policy_rule));
			return s;
		}
	}
	throw BusError{"no answer about the policy from " + bus_target().describe() +
		       " (a module too old to know policies?)"};
}

std::string status_text(int32_t status) {
	switch (status) {
	case MSG_ERR_PERM:
		return "refused: loading a policy needs root or CAP_NET_ADMIN";
	case MSG_ERR_NOMEM:
		return "the kernel is out of memory; the old policy stays";
	default:
		return "the kernel refused the table (code " + std::to_string(status) +
		       "); the old policy stays";
	}
}

std::string summary(const State &s) {
	return "# " + std::to_string(s.hdr.count) + " rules in force, " +
	       ((s.hdr.flags & KLUMO_POLICY_F_STRICT) ? "strict" : "default") + " mode; " +
	       std::to_string(s.hdr.refused) + " requests refused since the module loaded\n";
}

}  // namespace

PolicyCommand add_policy_command(CLI::App &app) {
	PolicyCommand c;
	c.sub = app.add_subcommand("policy",
				   "load the access policy into the kernel endpoint, or show it");
	c.sub->require_subcommand(1);
	c.sub->footer(
		std::string("The policy is the *.policy files of ") + policy::kPackagedDir +
		" and " + policy::kLocalDir +
		" (or of the DIRs given), read in the order of "
		"their names; a file in a later folder replaces one of the same name. Loading "
		"needs root or CAP_NET_ADMIN and replaces the table in force at once.");
	c.load = c.sub->add_subcommand("load", "compile the folders and put the table in force");
	c.show = c.sub->add_subcommand("show", "print the table in force, as rules");
	c.check = c.sub->add_subcommand("check",
					"compile the folders and print the table, loading nothing");
	c.dirs = std::make_shared<std::vector<std::string>>();
	for (CLI::App *s : {c.load, c.check})
		s->add_option("DIR", *c.dirs, "policy folders, in order (default: the two above)");
	return c;
}

int run_policy_command(const PolicyCommand &c, int64_t timeout_ms) {
	const std::vector<std::string> dirs = c.dirs->empty() ? policy::default_dirs() : *c.dirs;
	const int64_t wait = timeout_ms < 0 ? 2000 : timeout_ms;
	if (c.show->parsed()) {
		const State s = ask_kernel(policy::message({}, KLUMO_POLICY_OP_QUERY), wait);
		put_line(summary(s) + policy::describe(s.hdr.flags, s.rules), stdout);
		return 0;
	}
	policy::Compiled compiled;
	try {
		compiled = policy::compile_dirs(dirs);
	} catch (const policy::Error &e) {
		put_line(std::string("klumo: policy: ") + e.what() + "; nothing loaded", stderr);
		return 1;
	}
	if (c.check->parsed()) {
		put_line(policy::describe(compiled.flags, compiled.rules), stdout);
		return 0;
	}
	const State s = ask_kernel(policy::message(compiled), wait);
	if (s.hdr.status != MSG_OK) {
		put_line("klumo: policy: " + status_text(s.hdr.status), stderr);
		return 1;
	}
	put_line("klumo: policy: " + std::to_string(compiled.rules.size()) + " rules in force" +
			 ((compiled.flags & KLUMO_POLICY_F_STRICT) ? ", strict mode" : ""),
		 stderr);
	return 0;
}

}  // namespace klumo::tools
