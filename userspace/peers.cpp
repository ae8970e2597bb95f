/*
 * The bus as one endpoint knows it, beyond the core: the peer table copied
 * out under its lock, whether some peer handles an id, and the table's
 * repair after an overrun, which may have dropped a release notice or an
 * announce. The repair asks everyone again and announces itself (what was
 * lost may have been a query); each live endpoint with public ids answers
 * with its announce, and entries unanswered by the deadline go.
 */
#include "peers.h"

#include <stdlib.h>

#include <klumo/klumo.h>

#include "core/frame.h"
#include "core/internal.h"
#include "wait.h"

namespace klumo::peers {
namespace {

using transport::Socket;

/* The ports of the peer table as it is now; false when out of memory. */
bool snapshot(msg_ctx *ctx, Socket &s) {
	LockGuard g(ctx->main_lock);
	uint32_t n = 0;
	msg_list_head *h = &ctx->peers;
	for (msg_peer_entry *p = PeerList::first(h); p; p = PeerList::after(h, p))
		++n;
	auto *ports = static_cast<uint32_t *>(malloc((n != 0 ? n : 1) * sizeof(uint32_t)));
	if (ports == nullptr)
		return false;
	uint32_t k = 0;
	for (msg_peer_entry *p = PeerList::first(h); p; p = PeerList::after(h, p))
		ports[k++] = p->peer_id;
	s.unanswered = ports;
	s.unanswered_count = k;
	return true;
}

void start(msg_ctx *ctx, Socket &s) {
	/* A repair under way keeps the ports still unheard; the new query
	 * asks them again. */
	if (s.unanswered == nullptr && !snapshot(ctx, s))
		return; /* left for the next overrun */
	/* The overrun may as well have cost another endpoint's query: this
	 * one's answer is its announce, to everyone. */
	msg_announce_handlers(ctx);
	msg_system_broadcast(ctx, MSG_ID_QUERY, nullptr, 0);
	s.repair_deadline = wait::now_ms() + kRepairAnswerMs;
}

void finish(msg_ctx *ctx, Socket &s) {
	uint32_t *ports = s.unanswered;
	uint32_t n = s.unanswered_count;
	s.unanswered = nullptr;
	s.unanswered_count = 0;
	/* As the kernel's notice would have: gone as if withdrawn. Only this
	 * endpoint's dispatcher changes its peer table, and that is us. */
	for (uint32_t i = 0; i < n; ++i)
		msg_on_withdraw(ctx, nullptr, 0, ports[i]);
	free(ports);
}

}  // namespace

bool handled(msg_ctx *ctx, uint32_t msg_id) {
	LockGuard g(ctx->main_lock);
	return any_peer_announced(ctx, msg_id);
}

void frame_taken(Socket &s) {
	if (s.unanswered == nullptr || s.last_frame == nullptr)
		return;
	/* The frame the core just dispatched, where the receive left it. */
	const auto *h = reinterpret_cast<const msg_frame_hdr *>(s.last_frame);
	if (h->msg_id != MSG_ID_ANNOUNCE)
		return;
	/* The transport's sender, never the frame's own claim. */
	for (uint32_t i = 0; i < s.unanswered_count; ++i) {
		if (s.unanswered[i] == s.last_sender) {
			s.unanswered[i] = s.unanswered[--s.unanswered_count];
			return;
		}
	}
}

void drained(msg_ctx *ctx, Socket &s, bool empty) {
	if (s.unanswered == nullptr && !s.overrun)
		return;
	/* The answers need room: ask only once the queue is empty. */
	if (s.overrun && empty) {
		s.overrun = false;
		start(ctx, s);
		return;
	}
	if (s.unanswered != nullptr && !s.overrun && wait::now_ms() >= s.repair_deadline)
		finish(ctx, s);
}

int repair_due_in(const Socket &s) {
	if (s.unanswered == nullptr)
		return -1;
	return wait::left_ms(s.repair_deadline);
}

}  // namespace klumo::peers

using klumo::LockGuard;
using klumo::PeerList;

/* The copy is made under the lock, so that the caller runs no code of its
 * own with it held and keeps the copy as long as it likes. */
int klumo_peer_table(struct msg_ctx *ctx, uint32_t *words, uint32_t capacity) {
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
