// Helpers shared by the core's files; not part of its interface.
#ifndef KLUMO_CORE_INTERNAL_H
#define KLUMO_CORE_INTERNAL_H

#include "context.h"
#include "frame.h"
#include "list.h"
#include "lock.h"
#include "mem.h"

namespace klumo {

using HandlerList = List<msg_handler_node>;
using PeerList = List<msg_peer_entry>;
using RegistryList = List<msg_registry_node>;

// Only the header is cleared before a new message: a zero magic keeps the
// builder from amending what the buffer last held, and the builder never
// writes the reserved bytes. Bytes past the new frame are never sent.
inline void clear_for_new_frame(void *tx_buf) { zero(tx_buf, MSG_FRAME_HDR_SIZE); }

inline bool is_open(const msg_ctx *ctx) { return ctx->fd > 0; }

inline bool is_system_id(uint32_t id) { return id <= MSG_ID_SYSTEM_MAX; }

// Ids the public operations refuse: 0, the system ids and the reserved range.
inline bool is_refused_public_id(uint32_t id) {
	return id < MSG_ID_PUBLIC_MIN || (id > MSG_ID_PUBLIC_MAX && id <= MSG_ID_RESERVED_MAX);
}

inline msg_list_head *bucket_of(msg_handler_table *t, uint32_t id) {
	return &t->buckets[id % t->nbuckets];
}

inline bool is_detached(msg_handler_node *n) {
	return __atomic_load_n(&n->detached, __ATOMIC_ACQUIRE) != 0;
}

// A live entry of this id: one that a dispatch would call.
inline bool handles(msg_handler_table *t, uint32_t id) {
	msg_list_head *b = bucket_of(t, id);
	for (msg_handler_node *n = HandlerList::first(b); n; n = HandlerList::after(b, n))
		if (n->id == id && !is_detached(n))
			return true;
	return false;
}

// Takes a detached entry out of its bucket; it is freed at once when no
// dispatch walks the table, else once the last one leaves. main_lock held.
void retire_handler(msg_handler_table *t, msg_handler_node *n);

// Frees the retired entries, unless a dispatch walks the table. main_lock
// held.
void free_retired(msg_handler_table *t);

// Whether the index keeps a peer set for this id.
inline bool indexed_id(uint32_t id) { return id != 0 && id <= MSG_ID_RESERVED_MAX; }

// The peers whose entries name this id, from the index, which follows
// every change of the peer table; none: null. main_lock held.
inline const msg_peer_set *peers_of(const msg_ctx *ctx, uint32_t id) {
	if (!indexed_id(id))
		return nullptr;
	const msg_peer_set *chunk = ctx->peer_index[(id - 1) / MSG_PEER_INDEX_CHUNK_IDS];
	if (!chunk)
		return nullptr;
	const msg_peer_set *s = &chunk[(id - 1) % MSG_PEER_INDEX_CHUNK_IDS];
	return s->count ? s : nullptr;
}

// Whether any peer's entry names this id. main_lock held.
inline bool any_peer_announced(const msg_ctx *ctx, uint32_t id) {
	return peers_of(ctx, id) != nullptr;
}

// Frees a peer entry that is in no list and no index.
inline void free_peer_entry(msg_peer_entry *p) {
	msg_mem_free(p->ids);
	msg_mem_free(p);
}

// Frees the peer index; the context is being destroyed.
void free_peer_index(msg_ctx *ctx);

// Sorts ids ascending in place, duplicates kept: a heapsort, in bounded
// time and no extra memory whatever a peer sends.
void sort_ids(uint32_t *ids, uint32_t n);

// How many handler entries an endpoint may have: its announce carries one
// id per entry in a single frame.
constexpr uint32_t kMaxHandlerEntries = MSG_MAX_PAYLOAD / 4;

// Collects the ids of every live handler entry in walk order (bucket 0 up,
// each bucket front to back) into `out`, which has room for the table's
// count; with `answer_only`, only the ids a query answer carries. The caller
// holds main_lock.
uint32_t collect_handler_ids(msg_handler_table *t, uint32_t *out, bool answer_only);

}  // namespace klumo

#endif
