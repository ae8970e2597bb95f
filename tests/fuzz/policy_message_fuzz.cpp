// The access policy's message as the module takes it: the input is the
// payload of a MSG_ID_POLICY frame that an administrator's socket sends to
// endpoint 0 of the module loaded on the user-mode kernel, and then the
// table in force decides a call and an announce from an unprivileged one.
//
// Checked besides the sanitizers: the module answers every policy message
// but a state (which it alone sends) with its own state, whose status is the
// parser's verdict on the input; a refused message leaves the table as it
// was, an accepted one is the table in force afterwards, byte for byte; and
// the table's index decides every request as the walk of its rules does.
#include <optional>

#include "binding.h"
#include "fuzz.h"
#include "policy.h"
#include "sim.h"

using namespace fuzz;
namespace sim = klumo::sim;

namespace {

const sim::Credentials kAdmin{0, true, 1, 0, {}};
const sim::Credentials kNobody{65534, false, 2, 65534, {100}};

int on_call(msg_ctx *, const void *, uint32_t, uint32_t) { return 0; }

void load_module_once() {
	static bool loaded = false;
	if (loaded)
		return;
	loaded = true;
	sim::set_thread_credentials(kAdmin);
	FUZZ_CHECK(klumo_init() == 0);
	FUZZ_CHECK(msg_attach_handler(300, on_call) == 0);
}

Bytes send_and_answer(sim::Socket &s, uint16_t msg_id, const Bytes &payload) {
	if (payload.size() > MSG_MAX_PAYLOAD)
		return {};
	const Bytes f =
		sealed_frame(s.port(), 0, msg_id, payload, static_cast<uint16_t>(payload.size()));
	const Bytes m = nl_message(f, static_cast<uint32_t>(f.size()), s.port());
	FUZZ_CHECK(s.send(0, 0, m.data(), m.size()) == 0);
	while (auto p = s.recv()) {
		if (p->bytes.size() < kNlHdr + MSG_FRAME_OVERHEAD)
			continue;
		msg_frame_hdr h;
		std::memcpy(&h, p->bytes.data() + kNlHdr, sizeof h);
		if (h.msg_id == MSG_ID_POLICY)
			return Bytes(p->bytes.begin() + kNlHdr + MSG_FRAME_HDR_SIZE,
				     p->bytes.begin() + kNlHdr + MSG_FRAME_HDR_SIZE +
					     h.payload_len);
	}
	return {};
}

Bytes state(sim::Socket &s) {
	const klumo_policy_hdr q{
		KLUMO_POLICY_MAGIC, KLUMO_POLICY_VERSION, KLUMO_POLICY_OP_QUERY, 0, 0, 0, 0};
	Bytes b(sizeof q);
	std::memcpy(b.data(), &q, sizeof q);
	Bytes a = send_and_answer(s, MSG_ID_POLICY, b);
	FUZZ_CHECK(a.size() >= KLUMO_POLICY_HDR_SIZE);
	return a;
}

// The table part of a state: flags, count and the rules.
Bytes table_of(const Bytes &st) {
	Bytes t(st.begin() + 8, st.begin() + 16);
	t.insert(t.end(), st.begin() + KLUMO_POLICY_HDR_SIZE, st.end());
	return t;
}

}  // namespace

int in_group_100(const void *, uint32_t gid) { return gid == 100; }
int yes(const void *) { return 1; }

// The index answers exactly what the walk of the rules answers, at every
// bound of every rule and beyond, for a few subjects.
void index_agrees(const Bytes &input) {
	klumo_policy_hdr h;
	std::memcpy(&h, input.data(), sizeof h);
	std::vector<klumo_policy_rule> rules(h.count);
	if (h.count)
		std::memcpy(rules.data(), input.data() + KLUMO_POLICY_HDR_SIZE,
			    h.count * sizeof rules[0]);
	klumo_policy_index *ix = klumo_policy_index_build(rules.data(), h.count);
	FUZZ_CHECK(ix);
	std::vector<uint32_t> ids = {0, 1, 2, 33, 65535, 65536};
	for (const auto &r : rules)
		for (uint32_t d : {0u, 1u})
			ids.insert(ids.end(), {r.id_lo - d, r.id_lo + d, r.id_hi - d, r.id_hi + d});
	const klumo_policy_subject subjects[] = {
		{0, 0, nullptr, yes, nullptr},
		{65534, 65534, in_group_100, nullptr, nullptr},
		{h.count ? rules[0].subject : 7u, h.count ? rules[0].subject : 7u, nullptr, nullptr,
		 nullptr},
	};
	for (uint32_t action = 1; action <= KLUMO_POLICY_LOG; action <<= 1)
		for (uint32_t id : ids) {
			bool covered = false;
			for (const auto &r : rules)
				covered |= (r.actions & action) && r.id_lo <= id && id <= r.id_hi;
			FUZZ_CHECK(klumo_policy_covers(ix, rules.data(), h.count, action, id) ==
				   covered);
			for (const auto &who : subjects)
				FUZZ_CHECK(klumo_policy_decide_indexed(ix, rules.data(), h.count,
								       action, id, &who) ==
					   klumo_policy_decide(rules.data(), h.count, action, id,
							       &who));
		}
	klumo_policy_index_free(ix);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	load_module_once();
	if (size > MSG_MAX_PAYLOAD)
		return 0;
	const Bytes input(data, data + size);
	sim::set_thread_credentials(kAdmin);
	auto admin = sim::Socket::open(KLUMO_NL_PROTOCOL, 0);
	FUZZ_CHECK(admin);
	const Bytes before = table_of(state(*admin));

	// The module hands the parser a payload inside its buffer, never null.
	const int verdict =
		klumo_policy_parse(input.empty() ? "" : static_cast<const void *>(input.data()),
				   static_cast<uint32_t>(input.size()));
	const Bytes answer = send_and_answer(*admin, MSG_ID_POLICY, input);
	const uint16_t op = input.size() >= 8 ? static_cast<uint16_t>(input[6] | input[7] << 8) : 0;
	if (verdict == MSG_OK && op == KLUMO_POLICY_OP_STATE) {
		FUZZ_CHECK(answer.empty());  // the kernel's word alone: not answered
		FUZZ_CHECK(table_of(state(*admin)) == before);
		admin.reset();
		klumo_policy_clear();
		sim::flush_workqueues();
		return 0;
	}
	klumo_policy_hdr h{};
	FUZZ_CHECK(answer.size() >= sizeof h);
	std::memcpy(&h, answer.data(), sizeof h);
	FUZZ_CHECK(h.op == KLUMO_POLICY_OP_STATE);
	const bool load = verdict == MSG_OK && op == KLUMO_POLICY_OP_LOAD;
	if (verdict != MSG_OK)
		FUZZ_CHECK(h.status == verdict);
	const Bytes after = table_of(state(*admin));
	if (load) {
		index_agrees(input);
		FUZZ_CHECK(h.status == MSG_OK);
		FUZZ_CHECK(after == table_of(input));
	} else {
		FUZZ_CHECK(after == before);
	}

	// Whatever is in force decides without fault.
	sim::set_thread_credentials(kNobody);
	auto user = sim::Socket::open(KLUMO_NL_PROTOCOL, 0);
	FUZZ_CHECK(user);
	for (uint16_t id : {uint16_t{300}, uint16_t{MSG_ID_ANNOUNCE}}) {
		Bytes payload(8);
		put32(payload, 0, 300);
		put32(payload, 4, 12000);
		const Bytes f = sealed_frame(user->port(), 0, id, payload, 8);
		const Bytes m = nl_message(f, static_cast<uint32_t>(f.size()), user->port());
		user->send(0, 0, m.data(), m.size());
	}
	user.reset();
	admin.reset();
	sim::set_thread_credentials(kAdmin);
	klumo_policy_clear();
	sim::flush_workqueues();
	return 0;
}
