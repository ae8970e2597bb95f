// Receiving: drain a batch of frames and hand each to every handler of its
// id, newest first, with no lock held around any call.
#include "internal.h"

using namespace klumo;

namespace {

// A dispatch ends its walk. The last walk to leave while entries wait
// retired frees them (under main_lock, which their retirement took).
void leave(msg_ctx *ctx, msg_handler_table *t) {
	if (__atomic_sub_fetch(&t->walkers, 1u, __ATOMIC_SEQ_CST) == 0 &&
	    __atomic_load_n(&t->retired, __ATOMIC_ACQUIRE)) {
		LockGuard g(ctx->main_lock);
		free_retired(t);
	}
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

	// The walk takes no lock: attach and detach change the buckets under
	// main_lock, in an order a walk can follow (see List), and free no
	// entry while a walk may stand on it (walkers, retired).
	msg_handler_table *t = ctx->handlers;
	msg_list_head *b = bucket_of(t, id);
	__atomic_add_fetch(&t->walkers, 1u, __ATOMIC_SEQ_CST);
	for (msg_handler_node *n = HandlerList::walk_first(b); n;
	     n = HandlerList::walk_after(b, n)) {
		if (n->id != id || is_detached(n))
			continue;
		__atomic_add_fetch(&n->busy, 1u, __ATOMIC_SEQ_CST);
		// Read after the raise: a detach that marked the entry before it
		// waits for busy to fall is seen here, or sees the raise and
		// waits for this call to end.
		if (__atomic_load_n(&n->detached, __ATOMIC_SEQ_CST)) {
			__atomic_sub_fetch(&n->busy, 1u, __ATOMIC_SEQ_CST);
			continue;
		}
		__atomic_store_n(&n->dispatcher, self, __ATOMIC_RELAXED);
		// Entries are only ever added in front: none attached during the
		// call appears behind this one.
		n->handler(ctx, payload, len, sender);
		__atomic_sub_fetch(&n->busy, 1u, __ATOMIC_SEQ_CST);
	}
	leave(ctx, t);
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
