/*
 * The bus as one endpoint knows it: the peers that have announced
 * themselves and the ids each handles, copied out of the core's peer table
 * under its lock, so that the caller runs no code of its own with the lock
 * held and the copy stays valid as long as the caller wants it.
 */
#include <klumo/klumo.h>

#include "core/internal.h"

using klumo::LockGuard;
using klumo::PeerList;

int klumo_peer_table(struct msg_ctx *ctx, uint32_t *words, uint32_t capacity)
{
	if (ctx == nullptr || (words == nullptr && capacity != 0))
		return MSG_ERR;
	LockGuard g(ctx->main_lock);
	uint32_t need = 0;
	msg_list_head *h = &ctx->peers;
	for (msg_peer_entry *p = PeerList::first(h); p; p = PeerList::after(h, p))
		need += 2 + p->id_count;
	/* An answer that does not fit an int is refused rather than cut. */
	if (need > 0x7fffffffu)
		return MSG_ERR_NOMEM;
	if (need > capacity)
		return static_cast<int>(need);
	uint32_t at = 0;
	for (msg_peer_entry *p = PeerList::first(h); p; p = PeerList::after(h, p)) {
		words[at++] = p->peer_id;
		words[at++] = p->id_count;
		for (uint32_t i = 0; i < p->id_count; ++i)
			words[at++] = p->ids[i];
	}
	return static_cast<int>(need);
}
