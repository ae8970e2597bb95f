// The compiled access policy: its check, which the kernel runs on bytes
// from user space, and the decision every side asks.
#include "policy.h"

#include "mem.h"
#include "platform.h"

namespace {

static_assert(sizeof(klumo_policy_hdr) == KLUMO_POLICY_HDR_SIZE);
static_assert(sizeof(klumo_policy_rule) == KLUMO_POLICY_RULE_SIZE);
static_assert(KLUMO_POLICY_HDR_SIZE + KLUMO_POLICY_MAX_RULES * KLUMO_POLICY_RULE_SIZE <=
	      MSG_MAX_PAYLOAD);

bool rule_ok(const klumo_policy_rule &r) {
	if (r.actions == 0 || (r.actions & ~KLUMO_POLICY_ACTIONS) != 0)
		return false;
	if (r.effect > KLUMO_POLICY_ALLOW || r.who > KLUMO_POLICY_WHO_MAX || r.reserved != 0)
		return false;
	if (r.id_lo == 0 || r.id_lo > r.id_hi || r.id_hi > MSG_ID_WIRE_MAX)
		return false;
	const bool has_subject = r.who == KLUMO_POLICY_WHO_USER || r.who == KLUMO_POLICY_WHO_GROUP;
	return has_subject || r.subject == 0;
}

bool names(const klumo_policy_rule &r, const klumo_policy_subject *who) {
	switch (r.who) {
	case KLUMO_POLICY_WHO_ANY:
		return true;
	case KLUMO_POLICY_WHO_USER:
		return who->uid == r.subject;
	case KLUMO_POLICY_WHO_GROUP:
		return who->gid == r.subject ||
		       (who->in_group && who->in_group(who->arg, r.subject));
	case KLUMO_POLICY_WHO_ADMIN:
		return who->is_admin && who->is_admin(who->arg);
	}
	return false;
}

}  // namespace

extern "C" int klumo_policy_parse(const void *message, uint32_t length) {
	if (!message)
		return MSG_ERR_NULL;
	if (length < KLUMO_POLICY_HDR_SIZE)
		return MSG_ERR_FORMAT;
	klumo_policy_hdr h;
	klumo::copy(&h, message, sizeof h);
	if (h.magic != KLUMO_POLICY_MAGIC || h.version != KLUMO_POLICY_VERSION)
		return MSG_ERR_FORMAT;
	if (h.op < KLUMO_POLICY_OP_LOAD || h.op > KLUMO_POLICY_OP_STATE)
		return MSG_ERR_FORMAT;
	if ((h.flags & ~KLUMO_POLICY_F_ALL) != 0)
		return MSG_ERR_FORMAT;
	if (h.count > KLUMO_POLICY_MAX_RULES)
		return MSG_ERR_TOOLONG;
	if (h.op == KLUMO_POLICY_OP_QUERY && (h.count != 0 || h.flags != 0))
		return MSG_ERR_FORMAT;
	// Both sides are at most 8192 here: no overflow.
	if (length != KLUMO_POLICY_HDR_SIZE + h.count * KLUMO_POLICY_RULE_SIZE)
		return MSG_ERR_TOOLONG;
	const auto *p = static_cast<const uint8_t *>(message) + KLUMO_POLICY_HDR_SIZE;
	for (uint32_t i = 0; i < h.count; ++i) {
		klumo_policy_rule r;
		klumo::copy(&r, p + i * KLUMO_POLICY_RULE_SIZE, sizeof r);
		if (!rule_ok(r))
			return MSG_ERR_FORMAT;
	}
	return MSG_OK;
}

// Walked from the end, so the rule written last decides and the first met
// ends the walk.
extern "C" int klumo_policy_decide(const klumo_policy_rule *rules, uint32_t count, uint32_t action,
				   uint32_t id, const klumo_policy_subject *who) {
	if (!rules || !who)
		return KLUMO_POLICY_NO_RULE;
	for (uint32_t i = count; i-- > 0;) {
		const klumo_policy_rule &r = rules[i];
		if (!(r.actions & action) || id < r.id_lo || id > r.id_hi)
			continue;
		if (names(r, who))
			return r.effect;
	}
	return KLUMO_POLICY_NO_RULE;
}

// --- the index ---------------------------------------------------------------

// One action's lookup: segment k is ids bounds[k] to bounds[k + 1] - 1 (the
// last bound is 65536), covered by rules[starts[k]] to rules[starts[k + 1]
// - 1], indices into the table, last written first.
struct klumo_policy_part {
	uint32_t nbounds;  // 0: no lists, walk the table
	const uint32_t *bounds;
	const uint32_t *starts;  // nbounds entries
	const uint16_t *rules;
};

struct klumo_policy_index {
	klumo_policy_part parts[4];  // by action bit
};

namespace {

// Lists longer than this in all, for one action, are not kept.
constexpr uint32_t kMaxListed = 8192;

int bit_of(uint32_t action) {
	for (int b = 0; b < 4; ++b)
		if (action == (1u << b))
			return b;
	return -1;
}

// The sorted distinct bounds of one action's rules into `out` (room for
// 2 * count + 2); their number.
uint32_t bounds_of(const klumo_policy_rule *rules, uint32_t count, uint32_t action, uint32_t *out) {
	uint32_t n = 0;
	out[n++] = 1;
	out[n++] = MSG_ID_WIRE_MAX + 1;
	for (uint32_t i = 0; i < count; ++i)
		if (rules[i].actions & action) {
			out[n++] = rules[i].id_lo;
			out[n++] = rules[i].id_hi + 1;
		}
	// Insertion sort: a table's load is rare, its size bounded.
	for (uint32_t i = 1; i < n; ++i) {
		const uint32_t v = out[i];
		uint32_t j = i;
		for (; j > 0 && out[j - 1] > v; --j)
			out[j] = out[j - 1];
		out[j] = v;
	}
	uint32_t m = 0;
	for (uint32_t i = 0; i < n; ++i)
		if (m == 0 || out[m - 1] != out[i])
			out[m++] = out[i];
	return m;
}

bool covers(const klumo_policy_rule &r, uint32_t lo) { return r.id_lo <= lo && lo <= r.id_hi; }

// Segment of `id` in a part: the last bound at or below it.
uint32_t segment_of(const klumo_policy_part &p, uint32_t id) {
	uint32_t lo = 0, hi = p.nbounds - 1;  // bounds[0] is 1 <= id < bounds[nbounds - 1]
	while (hi - lo > 1) {
		const uint32_t mid = lo + (hi - lo) / 2;
		if (p.bounds[mid] <= id)
			lo = mid;
		else
			hi = mid;
	}
	return lo;
}

}  // namespace

extern "C" klumo_policy_index *klumo_policy_index_build(const klumo_policy_rule *rules,
							uint32_t count) {
	if (!rules && count)
		return nullptr;
	const uint32_t room = 2 * count + 2;
	auto *scratch = static_cast<uint32_t *>(msg_mem_alloc(sizeof(uint32_t) * room));
	if (!scratch)
		return nullptr;
	// First pass: how much each part needs.
	uint32_t nb[4], listed[4];
	size_t bytes = sizeof(klumo_policy_index);
	for (int b = 0; b < 4; ++b) {
		nb[b] = bounds_of(rules, count, 1u << b, scratch);
		listed[b] = 0;
		for (uint32_t k = 0; k + 1 < nb[b] && listed[b] <= kMaxListed; ++k)
			for (uint32_t i = 0; i < count; ++i)
				if ((rules[i].actions & (1u << b)) && covers(rules[i], scratch[k]))
					++listed[b];
		if (listed[b] > kMaxListed)
			nb[b] = 0;
		else
			bytes += sizeof(uint32_t) * 2 * nb[b] + sizeof(uint16_t) * listed[b] + 4;
	}
	auto *ix = static_cast<klumo_policy_index *>(msg_mem_alloc(bytes));
	if (!ix) {
		msg_mem_free(scratch);
		return nullptr;
	}
	auto *at = reinterpret_cast<uint8_t *>(ix + 1);
	for (int b = 0; b < 4; ++b) {
		klumo_policy_part &p = ix->parts[b];
		p.nbounds = nb[b];
		if (!nb[b])
			continue;
		bounds_of(rules, count, 1u << b, scratch);
		auto *bounds = reinterpret_cast<uint32_t *>(at);
		auto *starts = bounds + nb[b];
		auto *list = reinterpret_cast<uint16_t *>(starts + nb[b]);
		uint32_t n = 0;
		for (uint32_t k = 0; k < nb[b]; ++k) {
			bounds[k] = scratch[k];
			starts[k] = n;
			if (k + 1 < nb[b])
				for (uint32_t i = count; i-- > 0;)
					if ((rules[i].actions & (1u << b)) &&
					    covers(rules[i], scratch[k]))
						list[n++] = static_cast<uint16_t>(i);
		}
		p.bounds = bounds;
		p.starts = starts;
		p.rules = list;
		// Two-byte entries may leave the next part's words unaligned.
		at = reinterpret_cast<uint8_t *>(list + n);
		at += (4 - reinterpret_cast<uintptr_t>(at) % 4) % 4;
	}
	msg_mem_free(scratch);
	return ix;
}

extern "C" void klumo_policy_index_free(klumo_policy_index *ix) { msg_mem_free(ix); }

extern "C" void klumo_policy_find(const klumo_policy_index *ix, const klumo_policy_rule *, uint32_t,
				  uint32_t action, uint32_t id, klumo_policy_match *m) {
	const int b = bit_of(action);
	m->rules = nullptr;
	m->count = 0;
	m->walk = !ix || b < 0 || !ix->parts[b].nbounds;
	if (m->walk || id < 1 || id > MSG_ID_WIRE_MAX)
		return;
	const klumo_policy_part &p = ix->parts[b];
	const uint32_t k = segment_of(p, id);
	m->rules = p.rules + p.starts[k];
	m->count = p.starts[k + 1] - p.starts[k];
}

extern "C" int klumo_policy_match_any(const klumo_policy_match *m, const klumo_policy_rule *rules,
				      uint32_t count, uint32_t action, uint32_t id) {
	if (!m->walk)
		return m->count != 0;
	for (uint32_t i = 0; rules && i < count; ++i)
		if ((rules[i].actions & action) && covers(rules[i], id))
			return 1;
	return 0;
}

extern "C" int klumo_policy_decide_match(const klumo_policy_match *m,
					 const klumo_policy_rule *rules, uint32_t count,
					 uint32_t action, uint32_t id,
					 const klumo_policy_subject *who) {
	if (m->walk)
		return klumo_policy_decide(rules, count, action, id, who);
	if (!rules || !who)
		return KLUMO_POLICY_NO_RULE;
	for (uint32_t j = 0; j < m->count; ++j) {
		const klumo_policy_rule &r = rules[m->rules[j]];
		if (names(r, who))
			return r.effect;
	}
	return KLUMO_POLICY_NO_RULE;
}

extern "C" int klumo_policy_decide_indexed(const klumo_policy_index *ix,
					   const klumo_policy_rule *rules, uint32_t count,
					   uint32_t action, uint32_t id,
					   const klumo_policy_subject *who) {
	klumo_policy_match m;
	klumo_policy_find(ix, rules, count, action, id, &m);
	return klumo_policy_decide_match(&m, rules, count, action, id, who);
}

extern "C" int klumo_policy_covers(const klumo_policy_index *ix, const klumo_policy_rule *rules,
				   uint32_t count, uint32_t action, uint32_t id) {
	klumo_policy_match m;
	klumo_policy_find(ix, rules, count, action, id, &m);
	return klumo_policy_match_any(&m, rules, count, action, id);
}
