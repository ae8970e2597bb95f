// The compiled access policy: its check, which the kernel runs on bytes
// from user space, and the decision every side asks.
#include "policy.h"

#include "mem.h"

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
		return who->gid == r.subject || (who->in_group && who->in_group(who->arg, r.subject));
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
extern "C" int klumo_policy_decide(const klumo_policy_rule *rules, uint32_t count,
                                   uint32_t action, uint32_t id,
                                   const klumo_policy_subject *who) {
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
