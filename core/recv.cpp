// Receiving: drain a batch of frames and hand each to every handler of its
// id, newest first, with main_lock released around every call.
#include "internal.h"

using namespace klumo;

namespace {

// Whether an entry after n in its bucket would be called for this id.
bool later_entry_of(msg_list_head *b, msg_handler_node *n, uint32_t id) {
	for (msg_handler_node *m = HandlerList::after(b, n); m; m = HandlerList::after(b, m))
		if (m->id == id && !m->detached)
			return true;
	return false;
}

// Frees an entry that detached itself once no dispatcher holds it any
// more: on the way out of its call, or later, when its last dispatcher let
// go of it without the lock before it was marked. main_lock held.
void reclaim(msg_handler_table *t, msg_handler_node *n) {
	if (!n->detached || __atomic_load_n(&n->busy, __ATOMIC_ACQUIRE) != 0)
		return;
	HandlerList::unlink(n);
	msg_mem_free(n);
	t->count--;
}

}  // namespace

extern "C" int msg_dispatch_one(msg_ctx *ctx) {
	uint32_t length = 0;
	uint32_t sender = 0;
	if (!ctx)
		return MSG_ERR_NULL;
	const uint8_t *frame = ctx->rx_buf;
	if (msg_transport.recv_view) {
		const void *at = nullptr;
		if (msg_transport.recv_view(ctx->fd, &at, &length, &sender) == -1)
			return MSG_ERR_RECV;
		if (length > MSG_FRAME_BUF_SIZE)
			return MSG_ERR_TOOLONG;
		// Handlers may read the payload by words, as they may in rx_buf.
		if (reinterpret_cast<uintptr_t>(at) % 4 == 0)
			frame = static_cast<const uint8_t *>(at);
		else
			copy(ctx->rx_buf, at, length);
	} else if (msg_transport.recv(ctx->fd, ctx->rx_buf, MSG_FRAME_BUF_SIZE, &length, &sender) ==
		   -1) {
		return MSG_ERR_RECV;
	}
	if (length > MSG_FRAME_BUF_SIZE)
		return MSG_ERR_TOOLONG;
	if (int r = msg_frame_verify(frame, length); r < 0)
		return r;

	const auto *h = reinterpret_cast<const msg_frame_hdr *>(frame);
	const uint32_t id = h->msg_id;
	const uint32_t len = h->payload_len;
	const void *payload = frame + MSG_FRAME_HDR_SIZE;
	const void *self = msg_thread_self();

	// Bus plumbing rather than a handler of the table: it is neither
	// announced nor detachable, and an endpoint that knows nothing of it
	// never joins its group.
	if (id == MSG_ID_RELEASE)
		msg_on_release(ctx, payload, len, sender);

	msg_handler_table *t = ctx->handlers;
	msg_list_head *b = bucket_of(t, id);
	LockGuard g(ctx->main_lock);
	for (msg_handler_node *n = HandlerList::first(b); n;) {
		// Read under the lock: a self-detached entry is not called again.
		if (n->id != id || n->detached) {
			msg_handler_node *next = HandlerList::after(b, n);
			reclaim(t, n);
			n = next;
			continue;
		}
		__atomic_add_fetch(&n->busy, 1u, __ATOMIC_ACQ_REL);
		n->dispatcher = self;
		msg_handler_fn fn = n->handler;
		// Entries are only ever added in front: none taken after this one
		// can appear behind it while its handler runs.
		const bool last = !later_entry_of(b, n, id);
		g.release();
		fn(ctx, payload, len, sender);
		if (last && !__atomic_load_n(&n->detached, __ATOMIC_ACQUIRE)) {
			// Nothing left to walk: the entry is let go without the lock.
			// Past this decrement it may be freed at once by a detach
			// waiting for it, so it is not looked at again.
			__atomic_sub_fetch(&n->busy, 1u, __ATOMIC_ACQ_REL);
			return MSG_OK;
		}
		g.take();
		__atomic_sub_fetch(&n->busy, 1u, __ATOMIC_ACQ_REL);
		msg_handler_node *next = HandlerList::after(b, n);
		reclaim(t, n);
		n = next;
	}
	return MSG_OK;
}

extern "C" int msg_ctx_recv_handler(msg_ctx *ctx, int32_t handle) {
	if (!ctx || handle != ctx->fd)
		return MSG_ERR;
	int r = 0;
	for (int i = 0; i < MSG_RECV_BATCH; ++i) {
		r = msg_dispatch_one(ctx);
		if (r != 0)
			break;
	}
	return r;
}
