// The access policy in force in the kernel endpoint, and its enforcement on
// every frame from a user socket. Everything here runs on the input path,
// on the sending thread with lumo_lock held: that lock orders every reader
// of the table with its replacement, so the table needs no lock of its own.
//
// Who asks is asked twice: the sending process (the credentials netlink
// stamped on the frame, and the sending thread's groups) and whoever opened
// the socket it sends on. A request passes only if the rules let both do
// it, so a socket handed from a privileged process to another one is worth
// no more than the lesser of them.
#include "binding.h"

#include "context.h"
#include "frame.h"
#include "kapi.h"
#include "policy.h"

namespace {

// One allocation: this header, then count rules; the index beside it.
struct Table {
	uint32_t flags;
	uint32_t count;
	uint32_t actions;        // every action some rule speaks of
	bool groups;             // some rule names a group
	klumo_policy_index *ix;  // null: decisions walk the rules
	klumo_policy_rule *rules() { return reinterpret_cast<klumo_policy_rule *>(this + 1); }
	const klumo_policy_rule *rules() const {
		return reinterpret_cast<const klumo_policy_rule *>(this + 1);
	}
};
static_assert(sizeof(Table) % alignof(klumo_policy_rule) == 0);

Table *g_table;  // null: no rules, the defaults decide; lumo_lock
uint32_t g_refused;

// The table shown is gathered in g_payload and its frame built in g_answer,
// lumo_lock held.
uint8_t g_payload[MSG_MAX_PAYLOAD];
uint8_t g_answer[MSG_FRAME_BUF_SIZE];

kapi_mutex *lumo_lock() { return kapi_mutex_static(KAPI_MUTEX_LUMO); }

struct Asker {
	const kapi_skb *skb;
	klumo_policy_subject sender;
	klumo_policy_subject opener;
};

int sender_in_group(const void *, uint32_t gid) { return kapi_in_group_p(gid); }
int thread_admin(const void *) { return kapi_capable_net_admin(); }

// Whether some rule of the table in force speaks of sends between user
// endpoints: klumo-sim asks only then.
bool g_send_ruled;
int opener_in_group(const void *arg, uint32_t gid) {
	return kapi_skb_opener_in_group(static_cast<const Asker *>(arg)->skb, gid);
}
// netlink_capable asks both the opener and the sender already.
int admin(const void *arg) {
	return kapi_netlink_capable_net_admin(static_cast<const Asker *>(arg)->skb);
}

void ask_who(Asker *a, const kapi_skb *skb, uint32_t *pid) {
	a->skb = skb;
	uint32_t uid = 0, gid = 0;
	kapi_skb_creds(skb, pid, &uid, &gid);
	a->sender = {uid, gid, sender_in_group, admin, a};
	uint32_t ouid = uid, ogid = gid;
	if (kapi_skb_opener(skb, &ouid, &ogid) == 0)
		a->opener = {ouid, ogid, opener_in_group, admin, a};
	else
		a->opener = a->sender;
}

int decide_one(const Table *t, const klumo_policy_match &m, uint32_t action, uint32_t id,
	       const klumo_policy_subject *who) {
	const int d = klumo_policy_decide_match(&m, t->rules(), t->count, action, id, who);
	return d == KLUMO_POLICY_NO_RULE ? klumo_policy_default(t->flags) : d;
}

// The opener is asked apart only where it may be answered otherwise: it is
// another user or group, or a rule names a group (the sending thread's
// groups and the opener's may differ). Admin is netlink_capable, which
// asks both already.
bool allowed(const Table *t, const klumo_policy_match &m, const Asker &a, uint32_t action,
	     uint32_t id) {
	if (decide_one(t, m, action, id, &a.sender) != KLUMO_POLICY_ALLOW)
		return false;
	if (!t->groups && a.opener.uid == a.sender.uid && a.opener.gid == a.sender.gid)
		return true;
	return decide_one(t, m, action, id, &a.opener) == KLUMO_POLICY_ALLOW;
}

// Whether the table has a say in this action at all; without, the default
// decides for everyone and nobody's credentials are read.
bool ruled(const Table *t, uint32_t action) {
	return t && ((t->actions & action) || (t->flags & KLUMO_POLICY_F_STRICT));
}

void send_frame(uint32_t dst, uint32_t msg_id, const void *payload, uint32_t length, void *buf) {
	// A cleared header: a new message is built afresh, never amended from
	// what the buffer last held.
	__builtin_memset(buf, 0, MSG_FRAME_HDR_SIZE);
	if (msg_frame_build(buf, MSG_KERNEL_ID, msg_id, payload, length, dst) == MSG_OK)
		klumo_nl_send(KLUMO_NL_HANDLE, buf, length + MSG_FRAME_OVERHEAD, dst, 0,
			      MSG_KERNEL_ID);
}

const char *what_name(uint32_t what) {
	switch (what) {
	case MSG_REFUSED_CALL:
		return "a call";
	case MSG_REFUSED_RECEIVE:
		return "an announce";
	case MSG_REFUSED_SEND:
		return "a send";
	default:
		return "a policy load";
	}
}

// Refusals are for any user to cause, so their lines are rate-limited: at
// most kLogBurst in every kLogWindow seconds, the rest counted and told in
// one line when the next window opens. A budget of their own, so the
// transport's failures (which share the kernel's) never hide them, nor they
// those. lumo_lock held.
constexpr int64_t kLogWindow = 5;
constexpr uint32_t kLogBurst = 10;
int64_t g_log_window_start;
uint32_t g_log_lines;
uint32_t g_log_missed;

bool may_log() {
	const int64_t now = kapi_wall_seconds();
	if (now - g_log_window_start >= kLogWindow || now < g_log_window_start) {
		if (g_log_missed)
			kapi_printk("policy refused %u more requests | error\n", g_log_missed);
		g_log_window_start = now;
		g_log_lines = 0;
		g_log_missed = 0;
	}
	if (g_log_lines < kLogBurst) {
		++g_log_lines;
		return true;
	}
	++g_log_missed;
	return false;
}

void note_refused(uint32_t sender, uint32_t pid, uint32_t uid, uint32_t msg_id, uint32_t what) {
	__atomic_add_fetch(&g_refused, 1u, __ATOMIC_RELAXED);
	if (may_log())
		kapi_printk(
			"policy refused %s of message %u from port %u (pid %u, uid %u) | error\n",
			what_name(what), msg_id, sender, pid, uid);
}

void refuse(uint32_t sender, uint32_t pid, uint32_t uid, uint32_t msg_id, uint32_t what) {
	note_refused(sender, pid, uid, msg_id, what);
	const msg_refused r{msg_id, MSG_ERR_PERM, what};
	uint8_t buf[sizeof r + MSG_FRAME_OVERHEAD];
	send_frame(sender, MSG_ID_REFUSED, &r, sizeof r, buf);
}

void answer_state(uint32_t dst, int32_t status) {
	const Table *t = g_table;
	klumo_policy_hdr h{KLUMO_POLICY_MAGIC,
			   KLUMO_POLICY_VERSION,
			   KLUMO_POLICY_OP_STATE,
			   t ? t->flags : 0u,
			   t ? t->count : 0u,
			   status,
			   __atomic_load_n(&g_refused, __ATOMIC_RELAXED)};
	__builtin_memcpy(g_payload, &h, sizeof h);
	const uint32_t rules = h.count * KLUMO_POLICY_RULE_SIZE;
	if (rules)
		__builtin_memcpy(g_payload + sizeof h, t->rules(), rules);
	send_frame(dst, MSG_ID_POLICY, g_payload, sizeof h + rules, g_answer);
}

void free_table(Table *t) {
	if (t)
		klumo_policy_index_free(t->ix);
	kapi_free(t);
}

// Replaces the table with the one a checked LOAD message carries; lumo_lock
// held. 0 or MSG_ERR_NOMEM, when the old one stays.
int replace(const void *message) {
	klumo_policy_hdr h;
	__builtin_memcpy(&h, message, sizeof h);
	auto *t = static_cast<Table *>(
		kapi_alloc_atomic(sizeof(Table) + h.count * KLUMO_POLICY_RULE_SIZE));
	if (!t)
		return MSG_ERR_NOMEM;
	t->flags = h.flags;
	t->count = h.count;
	t->actions = 0;
	__builtin_memcpy(t->rules(), static_cast<const uint8_t *>(message) + sizeof h,
			 h.count * KLUMO_POLICY_RULE_SIZE);
	t->groups = false;
	for (uint32_t i = 0; i < t->count; ++i) {
		t->actions |= t->rules()[i].actions;
		t->groups |= t->rules()[i].who == KLUMO_POLICY_WHO_GROUP;
	}
	// Without its index a table still decides, only by walking the rules.
	t->ix = klumo_policy_index_build(t->rules(), t->count);
	Table *old = g_table;
	g_table = t;
	klumo_policy_loaded = true;
	__atomic_store_n(&g_send_ruled,
			 (t->actions & KLUMO_POLICY_SEND) || (t->flags & KLUMO_POLICY_F_STRICT),
			 __ATOMIC_RELEASE);
	free_table(old);
	return MSG_OK;
}

// A policy message to the kernel endpoint, whose frame verified.
void on_policy(kapi_skb *skb, uint32_t sender, const uint8_t *payload, uint32_t length) {
	const int r = klumo_policy_parse(payload, length);
	klumo_policy_hdr h{};
	if (r == MSG_OK)
		__builtin_memcpy(&h, payload, sizeof h);
	if (r == MSG_OK && h.op == KLUMO_POLICY_OP_STATE)
		return;  // only the kernel speaks of the state
	if (r == MSG_OK && h.op == KLUMO_POLICY_OP_QUERY) {
		answer_state(sender, MSG_OK);
		return;
	}
	// A load, or what may have meant to be one: only an administrator
	// learns more than that it was refused.
	if (!kapi_netlink_capable_net_admin(skb)) {
		uint32_t pid = 0, uid = 0, gid = 0;
		kapi_skb_creds(skb, &pid, &uid, &gid);
		note_refused(sender, pid, uid, MSG_ID_POLICY, MSG_REFUSED_POLICY);
		answer_state(sender, MSG_ERR_PERM);
		return;
	}
	if (r != MSG_OK) {
		answer_state(sender, r);
		return;
	}
	const int loaded = replace(payload);
	answer_state(sender, loaded);
	// Every endpoint announces again, so what the old table let in is
	// asked anew; those now refused leave the peer table.
	if (loaded == MSG_OK)
		if (msg_ctx *ctx = __atomic_load_n(&klumo_default_ctx, __ATOMIC_ACQUIRE))
			if (klumo_nl_group_listened(MSG_ID_QUERY))
				msg_system_broadcast(ctx, MSG_ID_QUERY, nullptr, 0);
}

// Who asks, asked only once a rule covers the request: most requests are
// decided by the default without a look at anyone's credentials.
struct LazyAsker {
	explicit LazyAsker(kapi_skb *s) : skb(s) {}
	kapi_skb *skb;
	bool asked = false;
	uint32_t pid = 0;
	Asker a;
	const Asker &get() {
		if (!asked)
			ask_who(&a, skb, &pid);
		asked = true;
		return a;
	}
};

bool permits(const Table *t, LazyAsker &who, uint32_t action, uint32_t id) {
	klumo_policy_match m;
	klumo_policy_find(t->ix, t->rules(), t->count, action, id, &m);
	if (!klumo_policy_match_any(&m, t->rules(), t->count, action, id))
		return klumo_policy_default(t->flags) == KLUMO_POLICY_ALLOW;
	return allowed(t, m, who.get(), action, id);
}

// The first id of an announce that this sender may not announce, or 0.
uint32_t refused_announce(const Table *t, LazyAsker &who, const uint8_t *payload, uint32_t length) {
	for (uint32_t off = 0; off + 4 <= length; off += 4) {
		uint32_t id;
		__builtin_memcpy(&id, payload + off, sizeof id);
		// Only these are ever published; the others are the sender's own.
		if (id < MSG_ID_PUBLIC_MIN || id > MSG_ID_RESERVED_MAX)
			continue;
		if (!permits(t, who, KLUMO_POLICY_RECEIVE, id))
			return id;
	}
	return 0;
}

}  // namespace

extern "C" {

bool klumo_policy_loaded;

int klumo_policy_admit(kapi_skb *skb, uint32_t sender, const void *frame, uint32_t length,
		       uint32_t capacity) {
	if (sender == MSG_KERNEL_ID || length < MSG_FRAME_HDR_SIZE || length > capacity)
		return 0;  // the kernel's own, or what the core refuses anyway
	msg_frame_hdr h;
	__builtin_memcpy(&h, frame, sizeof h);
	const Table *t = g_table;
	uint32_t action;
	if (h.msg_id == MSG_ID_POLICY)
		action = 0;
	else if (h.msg_id == MSG_ID_ANNOUNCE)
		action = KLUMO_POLICY_RECEIVE;
	else if (h.msg_id > MSG_ID_SYSTEM_MAX)
		action = KLUMO_POLICY_CALL;
	else
		return 0;  // withdraw, query: nothing to guard
	// What is no frame of its length is the core's to drop; so the payload
	// below is all inside what was received.
	if (h.payload_len + MSG_FRAME_OVERHEAD != length)
		return 0;
	const uint8_t *payload = static_cast<const uint8_t *>(frame) + MSG_FRAME_HDR_SIZE;
	if (action == 0) {
		if (msg_frame_verify(frame, length) != MSG_OK)
			return 0;
		on_policy(skb, sender, payload, h.payload_len);
		return -1;  // the binding's, not a handler's
	}
	if (!ruled(t, action))
		return 0;
	LazyAsker who(skb);
	uint32_t id = h.msg_id;
	if (action == KLUMO_POLICY_CALL) {
		if (permits(t, who, action, id))
			return 0;
	} else {
		id = refused_announce(t, who, payload, h.payload_len);
		if (id == 0)
			return 0;
	}
	// A refusal only of a frame that verifies: a damaged one is the core's
	// to drop, neither counted nor answered. Checked here, not first, so
	// that an allowed frame's checksum is computed once, by the core.
	if (msg_frame_verify(frame, length) != MSG_OK)
		return 0;
	const Asker &a = who.get();
	if (action == KLUMO_POLICY_CALL) {
		refuse(sender, who.pid, a.sender.uid, id, MSG_REFUSED_CALL);
		return -1;
	}
	// Not entered, and what an earlier announce entered goes: the kernel
	// publishes nothing more to it.
	if (msg_ctx *ctx = __atomic_load_n(&klumo_default_ctx, __ATOMIC_ACQUIRE))
		msg_on_withdraw(ctx, nullptr, 0, sender);
	refuse(sender, who.pid, a.sender.uid, id, MSG_REFUSED_RECEIVE);
	return -1;
}

int klumo_policy_log_service(const kapi_skb *skb) {
	const Table *t = g_table;
	if (!t || !(t->actions & KLUMO_POLICY_LOG))
		return kapi_netlink_capable_net_admin(skb);
	Asker a;
	uint32_t pid = 0;
	ask_who(&a, skb, &pid);
	// Where no rule speaks, the log service's own default: an administrator.
	const klumo_policy_subject *both[] = {&a.sender, &a.opener};
	for (const klumo_policy_subject *who : both) {
		int d = klumo_policy_decide_indexed(t->ix, t->rules(), t->count, KLUMO_POLICY_LOG,
						    MSG_ID_LOG, who);
		if (d == KLUMO_POLICY_NO_RULE)
			d = admin(&a) ? KLUMO_POLICY_ALLOW : KLUMO_POLICY_DENY;
		if (d != KLUMO_POLICY_ALLOW)
			return 0;
	}
	return 1;
}

int klumo_policy_install(const void *message, uint32_t length) {
	if (int r = klumo_policy_parse(message, length); r != MSG_OK)
		return r;
	klumo_policy_hdr h;
	__builtin_memcpy(&h, message, sizeof h);
	if (h.op != KLUMO_POLICY_OP_LOAD)
		return MSG_ERR_FORMAT;
	kapi_mutex_lock(lumo_lock());
	const int r = replace(message);
	kapi_mutex_unlock(lumo_lock());
	return r;
}

void klumo_policy_clear(void) {
	kapi_mutex_lock(lumo_lock());
	Table *t = g_table;
	g_table = nullptr;
	klumo_policy_loaded = false;
	__atomic_store_n(&g_send_ruled, false, __ATOMIC_RELEASE);
	kapi_mutex_unlock(lumo_lock());
	free_table(t);
}

uint32_t klumo_policy_refused(void) { return __atomic_load_n(&g_refused, __ATOMIC_RELAXED); }

int klumo_policy_user_send(uint32_t sender, uint32_t dst, const void *message, uint32_t length) {
	if (!__atomic_load_n(&g_send_ruled, __ATOMIC_ACQUIRE) || dst == MSG_KERNEL_ID ||
	    length < KAPI_NLMSG_HDRLEN + MSG_FRAME_HDR_SIZE)
		return 1;
	msg_frame_hdr h;
	__builtin_memcpy(&h, static_cast<const uint8_t *>(message) + KAPI_NLMSG_HDRLEN, sizeof h);
	if (h.msg_id <= MSG_ID_SYSTEM_MAX)
		return 1;
	kapi_mutex_lock(lumo_lock());
	int ok = 1;
	uint32_t uid = 0;
	if (const Table *t = g_table) {
		const uint32_t pid = kapi_current_tgid(), gid = kapi_current_egid();
		uid = kapi_current_euid();
		const klumo_policy_subject who{uid, gid, sender_in_group, thread_admin, nullptr};
		klumo_policy_match m;
		klumo_policy_find(t->ix, t->rules(), t->count, KLUMO_POLICY_SEND, h.msg_id, &m);
		ok = decide_one(t, m, KLUMO_POLICY_SEND, h.msg_id, &who) == KLUMO_POLICY_ALLOW;
		if (!ok)
			note_refused(sender, pid, uid, h.msg_id, MSG_REFUSED_SEND);
	}
	kapi_mutex_unlock(lumo_lock());
	return ok;
}

}  // extern "C"
