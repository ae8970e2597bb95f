// The control protocol: announce, withdraw and query, and the peer table
// they keep.
#include "internal.h"

using namespace klumo;

namespace {

msg_peer_entry *find_peer(msg_ctx *ctx, uint32_t peer_id) {
	msg_list_head *h = &ctx->peers;
	for (msg_peer_entry *p = PeerList::first(h); p; p = PeerList::after(h, p))
		if (p->peer_id == peer_id)
			return p;
	return nullptr;
}

// Reads u32 i of an announce payload, which may sit unaligned.
uint32_t payload_id(const void *payload, uint32_t i) {
	uint32_t v;
	copy(&v, static_cast<const uint8_t *>(payload) + 4 * i, 4);
	return v;
}

// The ids of the handler table, read in one hold of main_lock into an array
// sized from the entry count read in the same hold. No entries: 0 and no
// array.
int snapshot_ids(msg_ctx *ctx, bool answer_only, uint32_t **ids, uint32_t *k) {
	*ids = nullptr;
	*k = 0;
	LockGuard g(ctx->main_lock);
	uint32_t n = ctx->handlers->count;
	if (n == 0)
		return MSG_OK;
	*ids = alloc_zeroed<uint32_t>(n);
	if (!*ids)
		return MSG_ERR_NOMEM;
	*k = collect_handler_ids(ctx->handlers, *ids, answer_only);
	return MSG_OK;
}

// Allocates the index chunks that the ids would count in, so that counting
// them cannot fail half way. On failure an index that counts nothing goes.
// main_lock held.
int reserve_index(msg_ctx *ctx, const uint32_t *ids, uint32_t n) {
	for (uint32_t i = 0; i < n; ++i) {
		if (ids[i] == 0 || ids[i] > MSG_ID_RESERVED_MAX)
			continue;
		uint32_t *&chunk = ctx->peer_id_counts[(ids[i] - 1) / MSG_PEER_INDEX_CHUNK_IDS];
		if (!chunk && !(chunk = alloc_zeroed<uint32_t>(MSG_PEER_INDEX_CHUNK_IDS))) {
			if (PeerList::empty(&ctx->peers))
				free_peer_index(ctx);
			return MSG_ERR_NOMEM;
		}
	}
	return MSG_OK;
}

// Counts an entry's ids in (delta 1) or out (delta -1) of the index, whose
// chunks reserve_index allocated. main_lock held.
void count_ids(msg_ctx *ctx, const uint32_t *ids, uint32_t n, uint32_t delta) {
	for (uint32_t i = 0; i < n; ++i) {
		if (ids[i] == 0 || ids[i] > MSG_ID_RESERVED_MAX)
			continue;
		const uint32_t k = ids[i] - 1;
		ctx->peer_id_counts[k / MSG_PEER_INDEX_CHUNK_IDS][k % MSG_PEER_INDEX_CHUNK_IDS] += delta;
	}
}

// Unlinks a peer's entry and takes its ids out of the index, which goes
// with the last entry; the caller frees the entry after letting go of
// main_lock.
void unlink_peer(msg_ctx *ctx, msg_peer_entry *p) {
	count_ids(ctx, p->ids, p->id_count, static_cast<uint32_t>(-1));
	PeerList::unlink(p);
	if (PeerList::empty(&ctx->peers))
		free_peer_index(ctx);
}

void sift_down(uint32_t *a, uint32_t root, uint32_t n) {
	for (;;) {
		uint32_t child = 2 * root + 1;
		if (child >= n)
			return;
		if (child + 1 < n && a[child] < a[child + 1])
			++child;
		if (a[root] >= a[child])
			return;
		const uint32_t t = a[root];
		a[root] = a[child];
		a[child] = t;
		root = child;
	}
}

}  // namespace

void klumo::free_peer_index(msg_ctx *ctx) {
	for (uint32_t *&chunk : ctx->peer_id_counts) {
		msg_mem_free(chunk);
		chunk = nullptr;
	}
}

void klumo::sort_ids(uint32_t *ids, uint32_t n) {
	if (n < 2)
		return;
	for (uint32_t i = n / 2; i-- > 0;)
		sift_down(ids, i, n);
	for (uint32_t end = n - 1; end > 0; --end) {
		const uint32_t t = ids[0];
		ids[0] = ids[end];
		ids[end] = t;
		sift_down(ids, 0, end);
	}
}

extern "C" int msg_system_broadcast(msg_ctx *ctx, uint32_t id, const void *payload,
                                    uint32_t length) {
	if (id > MSG_ID_SYSTEM_MAX)
		return MSG_ERR_NULL;
	LockGuard g(ctx->main_lock);
	clear_for_new_frame(ctx->tx_buf);
	int r = msg_frame_build(ctx->tx_buf, ctx->id, id, payload, length, 0);
	if (r == 0) {
		uint32_t len = payload ? length : 0;
		r = msg_transport.send(ctx->fd, ctx->tx_buf, len + MSG_FRAME_OVERHEAD, 0,
		                       1u << (id - 1), ctx->id);
	}
	return r;
}

extern "C" int msg_announce_handlers(msg_ctx *ctx) {
	if (!ctx)
		return MSG_ERR_NULL;
	uint32_t *ids;
	uint32_t k;
	if (int r = snapshot_ids(ctx, false, &ids, &k); r != 0 || !ids)
		return r;
	int r = msg_system_broadcast(ctx, MSG_ID_ANNOUNCE, ids, 4 * k);
	msg_mem_free(ids);
	return r;
}

extern "C" int msg_on_announce(msg_ctx *ctx, const void *payload, uint32_t length,
                               uint32_t sender) {
	if (!payload)
		return MSG_ERR_NULL;
	uint32_t n = length / 4;
	if (n == 0 || !ctx)
		return MSG_ERR_NULL;
	for (uint32_t i = 0; i < n; ++i)
		if (payload_id(payload, i) == 0)
			return MSG_ERR_FORMAT;
	auto *ids = alloc_zeroed<uint32_t>(n);
	if (!ids)
		return MSG_ERR_NOMEM;
	copy(ids, payload, 4 * n);
	sort_ids(ids, n);
	{
		LockGuard g(ctx->main_lock);
		if (msg_peer_entry *p = find_peer(ctx, sender)) {
			if (reserve_index(ctx, ids, n) != MSG_OK) {
				g.release();
				msg_mem_free(ids);
				return MSG_ERR_NOMEM;
			}
			count_ids(ctx, p->ids, p->id_count, static_cast<uint32_t>(-1));
			count_ids(ctx, ids, n, 1);
			uint32_t *old = p->ids;
			p->ids = ids;
			p->id_count = n;
			g.release();
			msg_mem_free(old);
			return MSG_OK;
		}
	}
	// A new peer: the entry is made without the lock. Announces and
	// withdraws for this context come only from its one receiver, so no
	// other change of the table can slip into the gap.
	auto *p = alloc_zeroed<msg_peer_entry>();
	if (!p) {
		msg_mem_free(ids);
		return MSG_ERR_NOMEM;
	}
	p->peer_id = sender;
	p->ids = ids;
	p->id_count = n;
	LockGuard g(ctx->main_lock);
	if (reserve_index(ctx, ids, n) != MSG_OK) {
		g.release();
		msg_mem_free(ids);
		msg_mem_free(p);
		return MSG_ERR_NOMEM;
	}
	count_ids(ctx, ids, n, 1);
	PeerList::push_front(&ctx->peers, p);
	ctx->peer_count++;
	return MSG_OK;
}

extern "C" int msg_on_withdraw(msg_ctx *ctx, const void *, uint32_t, uint32_t sender) {
	if (!ctx)
		return MSG_ERR_NULL;
	msg_peer_entry *p;
	{
		LockGuard g(ctx->main_lock);
		p = find_peer(ctx, sender);
		if (!p)
			return MSG_ERR;
		unlink_peer(ctx, p);
	}
	msg_mem_free(p->ids);
	msg_mem_free(p);
	return MSG_OK;
}

// A release notice names ports whose sockets went away without a withdraw.
// Only the kernel endpoint sends it, and no user socket can send as port 0,
// so a notice from anyone else is refused. A port may already have a new
// owner, and its announces may come before or after the notice (Linux frees
// the port before the notice goes out, and delivers a broadcast member by
// member). So after dropping a port's entry, the endpoint asks the port
// itself: a live owner's answer comes after the drop and restores the entry,
// whatever the order. An endpoint named in a notice announces itself again,
// for the peers that predate this rule.
extern "C" int msg_on_release(msg_ctx *ctx, const void *payload, uint32_t length,
                              uint32_t sender) {
	if (!ctx || (!payload && length))
		return MSG_ERR_NULL;
	if (sender != MSG_KERNEL_ID || ctx->id == MSG_KERNEL_ID)
		return MSG_ERR;
	bool named = false;
	for (uint32_t i = 0; i < length / 4; ++i) {
		const uint32_t port = payload_id(payload, i);
		if (port == ctx->id) {
			named = true;
			continue;
		}
		msg_peer_entry *p;
		{
			LockGuard g(ctx->main_lock);
			p = find_peer(ctx, port);
			if (p)
				unlink_peer(ctx, p);
		}
		if (p) {
			msg_mem_free(p->ids);
			msg_mem_free(p);
		}
		// Nobody at the port is the common answer: not a failure.
		msg_unicast(ctx, ctx->fd, MSG_ID_QUERY, nullptr, 0, port);
	}
	if (named)
		return msg_announce_handlers(ctx);
	return MSG_OK;
}

extern "C" int msg_on_query(msg_ctx *ctx, const void *, uint32_t, uint32_t sender) {
	if (!ctx)
		return MSG_ERR_NULL;
	uint32_t *ids;
	uint32_t k;
	if (int r = snapshot_ids(ctx, true, &ids, &k); r != 0 || !ids)
		return r;
	if (k == 0) {
		msg_mem_free(ids);
		return MSG_OK;
	}
	int r;
	{
		LockGuard g(ctx->main_lock);
		clear_for_new_frame(ctx->tx_buf);
		r = msg_frame_build(ctx->tx_buf, ctx->id, MSG_ID_ANNOUNCE, ids, 4 * k, sender);
		if (r == 0)
			r = msg_transport.send(ctx->fd, ctx->tx_buf, 4 * k + MSG_FRAME_OVERHEAD, sender,
			                       0, ctx->id);
	}
	msg_mem_free(ids);
	return r;
}
