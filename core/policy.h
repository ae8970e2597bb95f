/*
 * The access policy as the bus carries it: a compiled table of rules, the
 * payload of MSG_ID_POLICY, and the one function that decides a request
 * against it. The text files are compiled in user space (userspace/policy);
 * the kernel endpoint checks what it is sent with klumo_policy_parse before
 * it keeps a byte of it, and every side asks klumo_policy_decide.
 *
 * Valid C and C++; freestanding like the rest of the core.
 */
#ifndef KLUMO_CORE_POLICY_H
#define KLUMO_CORE_POLICY_H

#include <klumo/msg.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KLUMO_POLICY_MAGIC   0x4c4f504bu /* "KPOL" in native byte order */
#define KLUMO_POLICY_VERSION 1u

/* op of a policy message. */
#define KLUMO_POLICY_OP_LOAD  1u /* to endpoint 0: replace the table with this one */
#define KLUMO_POLICY_OP_QUERY 2u /* to endpoint 0: which table is in force? no rules */
#define KLUMO_POLICY_OP_STATE 3u /* from endpoint 0: the table in force, the answer to both */

/* flags of a table. */
#define KLUMO_POLICY_F_STRICT 1u /* deny what no rule allows */
#define KLUMO_POLICY_F_ALL    1u

/* Actions, one bit each; a rule names one or more. */
#define KLUMO_POLICY_CALL    1u /* send a frame of the id to the kernel's handlers */
#define KLUMO_POLICY_RECEIVE 2u /* announce the id to the kernel, so hear its publishes */
#define KLUMO_POLICY_SEND    4u /* send a frame of the id to a user endpoint */
#define KLUMO_POLICY_LOG     8u /* be the log service (endpoint 5000); ids unused */
#define KLUMO_POLICY_ACTIONS 0xfu

/* Whom a rule names. */
#define KLUMO_POLICY_WHO_ANY   0u
#define KLUMO_POLICY_WHO_USER  1u /* subject: a uid */
#define KLUMO_POLICY_WHO_GROUP 2u /* subject: a gid */
#define KLUMO_POLICY_WHO_ADMIN 3u /* CAP_NET_ADMIN (root has it) */
#define KLUMO_POLICY_WHO_MAX   3u

#define KLUMO_POLICY_DENY  0u
#define KLUMO_POLICY_ALLOW 1u

/* Every policy message begins so. For LOAD, flags and count describe the
 * rules that follow; a QUERY has count 0 and nothing after; a STATE carries
 * the table in force, the result of the request it answers in status (0 or
 * a negative code) and in refused the requests refused since load. */
struct klumo_policy_hdr {
	uint32_t magic;
	uint16_t version;
	uint16_t op;
	uint32_t flags;
	uint32_t count;
	int32_t status;
	uint32_t refused;
};

/* One rule: ids id_lo to id_hi inclusive (1 to 65535, what a frame can
 * carry), the actions it speaks of, allow or deny, and whom. */
struct klumo_policy_rule {
	uint32_t id_lo;
	uint32_t id_hi;
	uint8_t actions;
	uint8_t effect;
	uint8_t who;
	uint8_t reserved; /* 0 */
	uint32_t subject; /* uid or gid; 0 for any and admin */
};

#define KLUMO_POLICY_HDR_SIZE  24u
#define KLUMO_POLICY_RULE_SIZE 16u
/* As many as one frame's payload holds. */
#define KLUMO_POLICY_MAX_RULES ((MSG_MAX_PAYLOAD - KLUMO_POLICY_HDR_SIZE) / KLUMO_POLICY_RULE_SIZE)

/*
 * Checks a policy message of `length` bytes: the header, the op, that the
 * length is exactly what the count says, and every rule. 0 (the message may
 * be read as a header and count rules after it), MSG_ERR_NULL, MSG_ERR_FORMAT
 * (bad magic, version, op, flag, rule) or MSG_ERR_TOOLONG (length does not
 * match, or more rules than fit). Reads nothing past `length`, whatever it
 * says.
 */
int klumo_policy_parse(const void *message, uint32_t length);

/*
 * Who asks, as the side that decides sees it. A rule naming a group asks
 * in_group (when set) after comparing gid; one naming admin asks is_admin
 * (null: no). Both are asked only when a rule needs the answer, so a
 * capability check that may be audited happens only where a rule names it.
 */
struct klumo_policy_subject {
	uint32_t uid;
	uint32_t gid;
	int (*in_group)(const void *arg, uint32_t gid);
	int (*is_admin)(const void *arg);
	const void *arg;
};

#define KLUMO_POLICY_NO_RULE (-1)

/*
 * The decision of the rules for `action` on message `id`: the last rule in
 * the table's order that speaks of the action, covers the id and names the
 * subject decides, KLUMO_POLICY_ALLOW or KLUMO_POLICY_DENY; with no such
 * rule, KLUMO_POLICY_NO_RULE and the caller's default applies
 * (klumo_policy_default for every action but the log service's).
 */
int klumo_policy_decide(const struct klumo_policy_rule *rules, uint32_t count, uint32_t action,
			uint32_t id, const struct klumo_policy_subject *who);

/*
 * A lookup built once per table, so that a request costs a binary search
 * over the table's id boundaries and a walk of only the rules that cover
 * its id, whatever the table's size. Per action, the ids are cut into
 * segments at every rule's bounds; each segment lists the rules covering it,
 * the last written first. An action whose lists would be too large (rules
 * that overlap by the hundreds) keeps no lists, and its requests walk the
 * table as klumo_policy_decide does. Null when out of memory.
 */
struct klumo_policy_index;
struct klumo_policy_index *klumo_policy_index_build(const struct klumo_policy_rule *rules,
						    uint32_t count);
void klumo_policy_index_free(struct klumo_policy_index *ix);
/* The rules of the table that may decide `action` on `id`, found once for
 * every subject that is to be asked. */
struct klumo_policy_match {
	const uint16_t *rules; /* indices into the table, the last written first */
	uint32_t count;
	int walk; /* no lists for the action: walk the whole table */
};
void klumo_policy_find(const struct klumo_policy_index *ix, const struct klumo_policy_rule *rules,
		       uint32_t count, uint32_t action, uint32_t id, struct klumo_policy_match *m);
/* Whether the match holds any rule at all. */
int klumo_policy_match_any(const struct klumo_policy_match *m,
			   const struct klumo_policy_rule *rules, uint32_t count, uint32_t action,
			   uint32_t id);
/* klumo_policy_decide's answer, from a match. */
int klumo_policy_decide_match(const struct klumo_policy_match *m,
			      const struct klumo_policy_rule *rules, uint32_t count,
			      uint32_t action, uint32_t id, const struct klumo_policy_subject *who);
/* klumo_policy_decide's answer, through the index (null: the walk). */
int klumo_policy_decide_indexed(const struct klumo_policy_index *ix,
				const struct klumo_policy_rule *rules, uint32_t count,
				uint32_t action, uint32_t id,
				const struct klumo_policy_subject *who);
/* Whether some rule speaks of `action` on `id`, whomever it names: when
 * none does, the default decides and nobody need be asked who they are. */
int klumo_policy_covers(const struct klumo_policy_index *ix, const struct klumo_policy_rule *rules,
			uint32_t count, uint32_t action, uint32_t id);

/* What no rule decides: allowed, unless the table is strict. */
static inline int klumo_policy_default(uint32_t flags) {
	return (flags & KLUMO_POLICY_F_STRICT) ? (int)KLUMO_POLICY_DENY : (int)KLUMO_POLICY_ALLOW;
}

#ifdef __cplusplus
}
#endif

#endif
