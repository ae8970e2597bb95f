/*
 * Kernel-side code for the end-to-end tests, loaded into klumo-sim with
 * --load as a module beside klumo would be. It uses nothing but klumo's
 * exports: the tests drive endpoint 0 through the commands of e2e_ids.h.
 */
#include <klumo/msg.h>
#include <klumo/sim_module.h>

#include "e2e_ids.h"

#define MAX_SENDERS 256u
#define MAX_PAYLOAD 8192u

/* A slot is claimed once and its id is never cleared, so used slots stay packed at the front and a
   search may stop at the first free one. */
struct sender_count {
	uint32_t id; /* 0: free; endpoint ids here are never 0 */
	uint32_t count;
};

static struct sender_count counts[MAX_SENDERS];
static uint32_t log_seq;
static uint32_t self_requester;

/* Copies the bytes because a field inside a payload need not be aligned for a direct load. It
   checks no length: callers test n first. */
static uint32_t get_u32(const void *p) {
	uint32_t v;
	__builtin_memcpy(&v, p, sizeof v);
	return v;
}

static void reply_result(uint32_t to, int32_t result) {
	msg_sendto(E2E_RESULT, &result, sizeof result, to);
}

static int on_publish(struct msg_ctx *ctx, const void *p, uint32_t n, uint32_t sender) {
	(void)ctx;
	/* A short command still gets a result, since its sender pumps until one arrives. */
	if (n < 4) {
		reply_result(sender, MSG_ERR_NULL);
		return 0;
	}
	reply_result(sender, msg_send(get_u32(p), (const char *)p + 4, n - 4));
	return 0;
}

static int on_sendto(struct msg_ctx *ctx, const void *p, uint32_t n, uint32_t sender) {
	(void)ctx;
	if (n < 8) {
		reply_result(sender, MSG_ERR_NULL);
		return 0;
	}
	reply_result(sender, msg_sendto(get_u32(p), (const char *)p + 8, n - 8,
					get_u32((const char *)p + 4)));
	return 0;
}

static int on_echo(struct msg_ctx *ctx, const void *p, uint32_t n, uint32_t sender) {
	static unsigned char out[4 + MAX_PAYLOAD];
	(void)ctx;
	/* The reply starts with 4 bytes of sender id, so the payload is cut at 8188 to keep the whole
	   reply within 8192; a longer one is silently shortened. */
	if (n > MAX_PAYLOAD - 4)
		n = MAX_PAYLOAD - 4;
	/* The input path delivers one message at a time: out is ours. */
	__builtin_memcpy(out, &sender, 4);
	if (n)
		__builtin_memcpy(out + 4, p, n);
	msg_sendto(E2E_ECHO_REPLY, out, n + 4, sender);
	return 0;
}

static int on_log(struct msg_ctx *ctx, const void *p, uint32_t n, uint32_t sender) {
	char text[161];
	uint32_t len, seq;
	int r;
	(void)ctx;
	if (n < 4) {
		reply_result(sender, MSG_ERR_NULL);
		return 0;
	}
	/* Text beyond 160 bytes is dropped, leaving the last of the 161 for the terminator that %s
	   needs. */
	len = n - 4 < 160 ? n - 4 : 160;
	__builtin_memcpy(text, (const char *)p + 4, len);
	text[len] = 0;
	seq = __atomic_add_fetch(&log_seq, 1u, __ATOMIC_RELAXED);
	r = msg_push_log(get_u32(p), E2E_LOG_NAME, seq, "%s", text);
	msg_sendto(E2E_MARK, &seq, sizeof seq, MSG_LOG_SERVICE_ID);
	reply_result(sender, r);
	return 0;
}

static int on_self(struct msg_ctx *ctx, const void *p, uint32_t n, uint32_t sender) {
	(void)ctx;
	/* Stored before msg_send so that on_self_id finds this sender however soon it runs. */
	__atomic_store_n(&self_requester, sender, __ATOMIC_RELEASE);
	reply_result(sender, msg_send(E2E_SELF_ID, p, n));
	return 0;
}

static int on_self_id(struct msg_ctx *ctx, const void *p, uint32_t n, uint32_t sender) {
	(void)ctx;
	(void)sender;
	msg_sendto(E2E_SELF_SEEN, p, n, __atomic_load_n(&self_requester, __ATOMIC_ACQUIRE));
	return 0;
}

/* Lock-free search by id. It returns null when the table is full, or when the id is absent and
   create is 0, so a query never takes up a slot. */
static struct sender_count *slot_of(uint32_t id, int create) {
	uint32_t i;
	for (i = 0; i < MAX_SENDERS; ++i) {
		uint32_t cur = __atomic_load_n(&counts[i].id, __ATOMIC_ACQUIRE);
		if (cur == id)
			return &counts[i];
		if (cur == 0) {
			uint32_t expected = 0;
			if (!create)
				return 0;
			/* On a lost race, expected receives the winner's id. If that is the same id, both
			   callers share the slot; otherwise the scan moves on to the next one. */
			if (__atomic_compare_exchange_n(&counts[i].id, &expected, id, 0,
							__ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ||
			    expected == id)
				return &counts[i];
		}
	}
	return 0;
}

static int on_count(struct msg_ctx *ctx, const void *p, uint32_t n, uint32_t sender) {
	struct sender_count *s = slot_of(sender, 1);
	(void)ctx;
	(void)p;
	(void)n;
	/* Once all 256 slots are taken, messages from a new sender go uncounted. */
	if (s)
		__atomic_add_fetch(&s->count, 1u, __ATOMIC_RELAXED);
	return 0;
}

static int on_count_query(struct msg_ctx *ctx, const void *p, uint32_t n, uint32_t sender) {
	uint32_t out[2] = {0, 0};
	struct sender_count *s;
	(void)ctx;
	if (n >= 4) {
		out[0] = get_u32(p);
		s = slot_of(out[0], 0);
		out[1] = s ? __atomic_load_n(&s->count, __ATOMIC_RELAXED) : 0;
	}
	msg_sendto(E2E_COUNT_REPLY, out, sizeof out, sender);
	return 0;
}

static const struct {
	uint32_t id;
	msg_handler_fn fn;
} handlers[] = {
	{E2E_PUBLISH, on_publish}, {E2E_SENDTO, on_sendto},
	{E2E_ECHO, on_echo},       {E2E_LOG, on_log},
	{E2E_SELF, on_self},       {E2E_SELF_ID, on_self_id},
	{E2E_COUNT, on_count},     {E2E_COUNT_QUERY, on_count_query},
};

#define NHANDLERS (sizeof handlers / sizeof handlers[0])

/* Also the rollback of a failed init, where it runs over the whole table, including entries not
   attached yet. */
void klumo_module_exit(void) {
	unsigned i;
	for (i = 0; i < NHANDLERS; ++i)
		msg_detach_handler(handlers[i].id, handlers[i].fn);
}

int klumo_module_init(void) {
	unsigned i;
	for (i = 0; i < NHANDLERS; ++i)
		if (msg_attach_handler(handlers[i].id, handlers[i].fn) != 0) {
			klumo_module_exit();
			return -1;
		}
	return 0;
}
