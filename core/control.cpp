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

// Whether place i of sorted ids starts an id that the index keeps.
bool first_of_indexed(const uint32_t *ids, uint32_t i) {
	return indexed_id(ids[i]) && (i == 0 || ids[i] != ids[i - 1]);
}

msg_peer_set *set_of(msg_ctx *ctx, uint32_t id) {
	return &ctx->peer_index[(id - 1) / MSG_PEER_INDEX_CHUNK_IDS]
			       [(id - 1) % MSG_PEER_INDEX_CHUNK_IDS];
}

// Makes room for one more peer in the set of every id of these sorted ids,
// so that indexing an entry cannot fail half way (room made stays: it is
// only room). On failure an index with no peer goes. main_lock held.
int reserve_index(msg_ctx *ctx, const uint32_t *ids, uint32_t n) {
	for (uint32_t i = 0; i < n; ++i) {
		if (!first_of_indexed(ids, i))
			continue;
		msg_peer_set *&chunk = ctx->peer_index[(ids[i] - 1) / MSG_PEER_INDEX_CHUNK_IDS];
		if (!chunk && !(chunk = alloc_zeroed<msg_peer_set>(MSG_PEER_INDEX_CHUNK_IDS)))
			goto fail;
		msg_peer_set *s = set_of(ctx, ids[i]);
		if (s->count < s->room)
			continue;
		const uint32_t room = s->room ? 2 * s->room : 4;
		auto **grown = alloc_zeroed<msg_peer_entry *>(room);
		if (!grown)
			goto fail;
		if (s->count)
			copy(grown, s->peers, s->count * sizeof *grown);
		msg_mem_free(s->peers);
		s->peers = grown;
		s->room = room;
	}
	return MSG_OK;
fail:
	if (PeerList::empty(&ctx->peers))
		free_peer_index(ctx);
	return MSG_ERR_NOMEM;
}

// Where an entry of this order goes in, or sits in, a set: the set is
// kept in ascending order.
uint32_t place_in(const msg_peer_set *s, uint32_t order) {
	uint32_t lo = 0, hi = s->count;
	while (lo < hi) {
		const uint32_t mid = lo + (hi - lo) / 2;
		if (s->peers[mid]->order < order)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

// Adds an entry to the set of each of its ids, where reserve_index made
// room. A new entry, the newest, goes to the end without a move.
// main_lock held.
void index_peer(msg_ctx *ctx, msg_peer_entry *p) {
	for (uint32_t i = 0; i < p->id_count; ++i) {
		if (!first_of_indexed(p->ids, i))
			continue;
		msg_peer_set *s = set_of(ctx, p->ids[i]);
		const uint32_t at = place_in(s, p->order);
		move(&s->peers[at + 1], &s->peers[at], (s->count - at) * sizeof *s->peers);
		s->peers[at] = p;
		s->count++;
	}
}

// Where this entry sits in a set. The orders are unique and ascending
// until the count of insertions wraps (after 2^32 new peers); from then on
// the search may miss, and a walk finds it.
uint32_t place_of(const msg_peer_set *s, const msg_peer_entry *p) {
	uint32_t at = place_in(s, p->order);
	if (at < s->count && s->peers[at] == p)
		return at;
	for (at = 0; s->peers[at] != p; ++at) {
	}
	return at;
}

// Takes an entry out of the set of each of its ids. main_lock held.
void unindex_peer(msg_ctx *ctx, msg_peer_entry *p) {
	for (uint32_t i = 0; i < p->id_count; ++i) {
		if (!first_of_indexed(p->ids, i))
			continue;
		msg_peer_set *s = set_of(ctx, p->ids[i]);
		const uint32_t at = place_of(s, p);
		s->count--;
		move(&s->peers[at], &s->peers[at + 1], (s->count - at) * sizeof *s->peers);
	}
}

// Unlinks a peer's entry and takes it out of the index, which goes with
// the last entry; the caller frees the entry after letting go of
// main_lock.
void unlink_peer(msg_ctx *ctx, msg_peer_entry *p) {
	unindex_peer(ctx, p);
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
	for (msg_peer_set *&chunk : ctx->peer_index) {
		if (!chunk)
			continue;
		for (uint32_t i = 0; i < MSG_PEER_INDEX_CHUNK_IDS; ++i)
			msg_mem_free(chunk[i].peers);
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
			unindex_peer(ctx, p);
			uint32_t *old = p->ids;
			p->ids = ids;
			p->id_count = n;
			index_peer(ctx, p);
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
		free_peer_entry(p);
		return MSG_ERR_NOMEM;
	}
	// peer_count counts insertions: each new entry's order is above all.
	p->order = ctx->peer_count++;
	index_peer(ctx, p);
	PeerList::push_front(&ctx->peers, p);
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
	free_peer_entry(p);
	return MSG_OK;
}

// Ports whose sockets went away without a withdraw. Only the kernel sends
// it (no user socket can send as port 0). Linux frees a port before the
// notice and delivers a broadcast member by member, so a new owner's
// announce may come before or after it: after each drop the endpoint asks
// the port itself, and a live owner's answer restores the entry. An endpoint
// named in a notice announces itself again, for peers that never query.
// Off the common path: not inlined into the flattened dispatch.
extern "C" __attribute__((noinline)) int msg_on_release(msg_ctx *ctx, const void *payload,
							uint32_t length, uint32_t sender) {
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
		if (p)
			free_peer_entry(p);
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
			r = msg_transport.send(ctx->fd, ctx->tx_buf, 4 * k + MSG_FRAME_OVERHEAD,
					       sender, 0, ctx->id);
	}
	msg_mem_free(ids);
	return r;
}
