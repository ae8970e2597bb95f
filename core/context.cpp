// Endpoint contexts, their handler tables, and the process-wide registry.
#include "internal.h"

using namespace klumo;

static_assert(sizeof(msg_list_head) == 2 * sizeof(void *));

// Constant-initialised: valid before any code runs, no constructor.
extern "C" {
constinit struct msg_registry msg_registry = {
	{&msg_registry.contexts, &msg_registry.contexts}, 0, 0};
}

extern "C" msg_lock_word msg_registry_lock_handle(void) {
	return reinterpret_cast<msg_lock_word>(&msg_registry.reg_lock);
}

namespace {

msg_handler_table *make_handler_table() {
	auto *t = alloc_zeroed<msg_handler_table>();
	if (!t)
		return nullptr;
	auto *b = alloc_zeroed<msg_list_head>(MSG_HANDLER_BUCKETS);
	if (!b) {
		msg_mem_free(t);
		return nullptr;
	}
	t->nbuckets = MSG_HANDLER_BUCKETS;
	t->count = 0;
	t->buckets = b;
	for (uint32_t i = 0; i < t->nbuckets; ++i)
		HandlerList::init(&b[i]);
	return t;
}

void free_handler_node(msg_handler_table *t, msg_handler_node *n) {
	HandlerList::unlink(n);
	msg_mem_free(n);
	t->count--;
}

msg_handler_node *find_live(msg_handler_table *t, uint32_t id, msg_handler_fn fn) {
	msg_list_head *b = bucket_of(t, id);
	for (msg_handler_node *n = HandlerList::first(b); n; n = HandlerList::after(b, n))
		if (n->id == id && n->handler == fn && !is_detached(n))
			return n;
	return nullptr;
}

bool busy_elsewhere(msg_handler_node *n, uint32_t id, msg_handler_fn fn, const void *self) {
	return n->id == id && n->handler == fn && __atomic_load_n(&n->busy, __ATOMIC_ACQUIRE) &&
	       __atomic_load_n(&n->dispatcher, __ATOMIC_RELAXED) != self;
}

// Is a thread other than `self` stepping through an entry of this pair,
// in its bucket or retired?
bool pair_busy_elsewhere(msg_handler_table *t, uint32_t id, msg_handler_fn fn, const void *self) {
	msg_list_head *b = bucket_of(t, id);
	for (msg_handler_node *n = HandlerList::first(b); n; n = HandlerList::after(b, n))
		if (busy_elsewhere(n, id, fn, self))
			return true;
	for (msg_handler_node *n = t->retired; n; n = n->retired_next)
		if (busy_elsewhere(n, id, fn, self))
			return true;
	return false;
}

void free_retired_list(msg_handler_node *n) {
	while (n) {
		msg_handler_node *next = n->retired_next;
		msg_mem_free(n);
		n = next;
	}
}

void registry_remove(msg_ctx *ctx) {
	msg_registry_node *found = nullptr;
	{
		LockGuard g(msg_registry_lock_handle());
		msg_list_head *h = &msg_registry.contexts;
		for (msg_registry_node *n = RegistryList::first(h); n;
		     n = RegistryList::after(h, n)) {
			if (n->ctx == ctx) {
				RegistryList::unlink(n);
				msg_registry.count--;
				found = n;
				break;
			}
		}
	}
	if (found)
		msg_mem_free(found);
}

void registry_add(msg_ctx *ctx) {
	LockGuard g(msg_registry_lock_handle());
	msg_list_head *h = &msg_registry.contexts;
	for (msg_registry_node *n = RegistryList::first(h); n; n = RegistryList::after(h, n))
		if (n->ctx->id == ctx->id)
			return;  // an endpoint with this id is registered: stays so
	auto *n = alloc_zeroed<msg_registry_node>();
	if (!n)
		return;  // live but not findable
	n->ctx = ctx;
	RegistryList::push_front(h, n);
	msg_registry.count++;
}

}  // namespace

void klumo::retire_handler(msg_handler_table *t, msg_handler_node *n) {
	HandlerList::unlink_for_walkers(n);
	t->count--;
	n->retired_next = t->retired;
	__atomic_store_n(&t->retired, n, __ATOMIC_RELEASE);
	free_retired(t);
}

// A dispatch raises walkers before it reads the first link; the entries
// were unlinked before this reads walkers. So a walk that this finds
// absent either ended or began after the unlinks, and cannot reach them.
void klumo::free_retired(msg_handler_table *t) {
	if (!t->retired)
		return;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (__atomic_load_n(&t->walkers, __ATOMIC_SEQ_CST) != 0)
		return;
	msg_handler_node *list = t->retired;
	__atomic_store_n(&t->retired, static_cast<msg_handler_node *>(nullptr), __ATOMIC_RELAXED);
	free_retired_list(list);
}

uint32_t klumo::collect_handler_ids(msg_handler_table *t, uint32_t *out, bool answer_only) {
	uint32_t k = 0;
	for (uint32_t i = 0; i < t->nbuckets; ++i) {
		msg_list_head *b = &t->buckets[i];
		for (msg_handler_node *n = HandlerList::first(b); n; n = HandlerList::after(b, n)) {
			if (is_detached(n))
				continue;
			if (answer_only &&
			    (n->id < MSG_ID_PUBLIC_MIN || n->id > MSG_ID_RESERVED_MAX))
				continue;
			out[k++] = n->id;
		}
	}
	return k;
}

extern "C" msg_handler_node *msg_handler_find(msg_handler_table *table, uint32_t id,
					      msg_handler_fn handler) {
	if (!table || !handler)
		return nullptr;
	return find_live(table, id, handler);
}

extern "C" int msg_handler_attach(msg_ctx *ctx, uint32_t id, msg_handler_fn handler) {
	if (!ctx || !handler)
		return MSG_ERR_NULL;
	if (is_open(ctx) && id < MSG_ID_PUBLIC_MIN)
		return MSG_ERR_SYSID;
	{
		LockGuard g(ctx->main_lock);
		if (msg_handler_find(ctx->handlers, id, handler))
			return MSG_ERR_EXIST;
		// One entry more would no longer fit the announce, and every
		// peer would stop learning of this endpoint's changes.
		if (ctx->handlers->count >= kMaxHandlerEntries)
			return MSG_ERR_TOOLONG;
		auto *n = alloc_zeroed<msg_handler_node>();
		if (!n)
			return MSG_ERR_NOMEM;
		n->id = id;
		n->handler = handler;
		n->busy = 0;
		HandlerList::push_front(bucket_of(ctx->handlers, id), n);
		ctx->handlers->count++;
		if (id >= 1 && id <= MSG_ID_SYSTEM_MAX)
			ctx->group_mask |= 1u << (id - 1);
	}
	if (is_open(ctx))
		msg_announce_handlers(ctx);
	return MSG_OK;
}

extern "C" int msg_handler_detach(msg_ctx *ctx, uint32_t id, msg_handler_fn handler) {
	if (!ctx || !handler)
		return MSG_ERR_NULL;
	if (is_open(ctx) && id < MSG_ID_PUBLIC_MIN)
		return MSG_ERR_SYSID;
	{
		const void *self = msg_thread_self();
		LockGuard g(ctx->main_lock);
		msg_handler_table *t = ctx->handlers;
		msg_handler_node *n = msg_handler_find(t, id, handler);
		if (n) {
			// No dispatch calls the entry once it sees the mark. One that
			// raised busy before it did is waited for: it reads the mark
			// after its raise, so this sees the raise or it sees the mark.
			__atomic_store_n(&n->detached, 1u, __ATOMIC_SEQ_CST);
			// Called from inside this entry's own handler, the dispatcher
			// is below us on this very thread, and waiting would never
			// end: the entry just leaves its bucket, and the last walk to
			// leave frees it.
			const bool own = __atomic_load_n(&n->busy, __ATOMIC_SEQ_CST) &&
					 __atomic_load_n(&n->dispatcher, __ATOMIC_RELAXED) == self;
			while (!own && __atomic_load_n(&n->busy, __ATOMIC_SEQ_CST)) {
				g.release();
				msg_thread_pause();
				g.take();
			}
			retire_handler(t, n);
		}
		// An entry of this pair that detached itself may still be running
		// its handler on the dispatcher's thread; a caller from elsewhere
		// may be about to unload that code, so it waits for it too.
		while (pair_busy_elsewhere(t, id, handler, self)) {
			g.release();
			msg_thread_pause();
			g.take();
		}
	}
	if (is_open(ctx))
		msg_announce_handlers(ctx);
	return MSG_OK;
}

extern "C" int msg_ctx_attach_handler(msg_ctx *ctx, uint32_t id, msg_handler_fn handler) {
	if (!ctx || is_refused_public_id(id))
		return MSG_ERR;
	return msg_handler_attach(ctx, id, handler);
}

extern "C" int msg_ctx_detach_handler(msg_ctx *ctx, uint32_t id, msg_handler_fn handler) {
	if (!ctx || is_refused_public_id(id))
		return MSG_ERR;
	return msg_handler_detach(ctx, id, handler);
}

extern "C" msg_ctx *msg_ctx_create(uint32_t endpoint_id) {
	const msg_transport_ops &t = msg_transport;
	auto *ctx = static_cast<msg_ctx *>(msg_mem_alloc(sizeof(msg_ctx)));
	if (!ctx)
		return nullptr;
	zero(ctx, sizeof *ctx);
	ctx->fd = ctx->self_fd = ctx->log_fd = -1;

	ctx->handlers = make_handler_table();
	PeerList::init(&ctx->peers);
	ctx->peer_count = 0;
	if (!ctx->handlers)
		goto fail;
	if (t.lock_init(&ctx->main_lock, MSG_LOCK_MAIN) == -1)
		goto fail;
	if (t.lock_init(&ctx->log_lock, MSG_LOCK_LOG) == -1)
		goto fail;

	msg_handler_attach(ctx, MSG_ID_QUERY, msg_on_query);
	msg_handler_attach(ctx, MSG_ID_ANNOUNCE, msg_on_announce);
	msg_handler_attach(ctx, MSG_ID_WITHDRAW, msg_on_withdraw);

	if ((ctx->fd = t.open()) == -1)
		goto fail;
	if ((ctx->self_fd = t.open()) == -1)
		goto fail;
	if ((ctx->log_fd = t.open()) == -1)
		goto fail;
	ctx->id = endpoint_id;

	if (t.set_size(ctx->fd, MSG_TRANSPORT_OPEN_SIZE) == -1 || t.prepare(ctx->fd) == -1 ||
	    t.set_value(ctx->fd, MSG_TRANSPORT_OPEN_VALUE) == -1 || t.prepare(ctx->self_fd) == -1 ||
	    t.set_value(ctx->self_fd, MSG_TRANSPORT_OPEN_VALUE) == -1 ||
	    t.prepare(ctx->log_fd) == -1 ||
	    t.set_value(ctx->log_fd, MSG_TRANSPORT_OPEN_VALUE) == -1)
		goto fail;
	// The release notices' group is joined whatever the handlers: the
	// receive path itself acts on them (msg_dispatch_one).
	if (t.bind(ctx->fd, ctx->id, ctx->group_mask | MSG_GROUP_RELEASE) == -1)
		goto fail;

	msg_announce_handlers(ctx);
	msg_system_broadcast(ctx, MSG_ID_QUERY, nullptr, 0);
	registry_add(ctx);
	return ctx;

fail:
	msg_ctx_destroy(ctx);
	return nullptr;
}

namespace {

void destroy(msg_ctx *ctx, bool withdraw) {
	if (!ctx)
		return;
	const msg_transport_ops &t = msg_transport;
	registry_remove(ctx);
	if (ctx->fd != -1) {
		if (withdraw)
			msg_system_broadcast(ctx, MSG_ID_WITHDRAW, nullptr, 0);
		t.close(ctx->fd);
		ctx->fd = -1;
	}
	t.lock_destroy(&ctx->main_lock);
	if (ctx->self_fd != -1) {
		t.close(ctx->self_fd);
		ctx->self_fd = -1;
	}
	if (ctx->log_fd != -1) {
		t.close(ctx->log_fd);
		ctx->log_fd = -1;
	}
	if (msg_handler_table *h = ctx->handlers) {
		for (uint32_t i = 0; i < h->nbuckets; ++i) {
			msg_list_head *b = &h->buckets[i];
			while (msg_handler_node *n = HandlerList::first(b))
				free_handler_node(h, n);
		}
		// No dispatch is left: the transport is closed.
		free_retired_list(h->retired);
		msg_mem_free(h->buckets);
		msg_mem_free(h);
		ctx->handlers = nullptr;
	}
	// Walk the list itself rather than trusting peer_count, which counts
	// insertions: entries must go whenever any are left.
	while (msg_peer_entry *p = PeerList::first(&ctx->peers)) {
		PeerList::unlink(p);
		free_peer_entry(p);
	}
	free_peer_index(ctx);
	t.lock_destroy(&ctx->log_lock);
	msg_mem_free(ctx);
}

}  // namespace

extern "C" void msg_ctx_destroy(msg_ctx *ctx) { destroy(ctx, true); }
extern "C" void msg_ctx_destroy_silent(msg_ctx *ctx) { destroy(ctx, false); }

extern "C" msg_ctx *msg_ctx_find(uint32_t endpoint_id) {
	LockGuard g(msg_registry_lock_handle());
	msg_list_head *h = &msg_registry.contexts;
	for (msg_registry_node *n = RegistryList::first(h); n; n = RegistryList::after(h, n))
		if (n->ctx->id == endpoint_id)
			return n->ctx;
	return nullptr;
}

extern "C" int msg_ctx_fd(msg_ctx *ctx) { return ctx ? ctx->fd : MSG_ERR_NULL; }
extern "C" int msg_ctx_get_fd(msg_ctx *ctx) { return ctx ? msg_ctx_fd(ctx) : MSG_ERR; }
extern "C" int msg_ctx_id(msg_ctx *ctx) { return ctx ? static_cast<int>(ctx->id) : MSG_ERR_NULL; }
extern "C" int msg_ctx_log_fd(msg_ctx *ctx) { return ctx ? ctx->log_fd : MSG_ERR_NULL; }
