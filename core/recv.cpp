// Receiving: drain a batch of frames and hand each to every handler of its
// id, newest first, with main_lock released around every call.
#include "internal.h"

using namespace klumo;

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
		n->busy++;
		n->dispatcher = self;
		// Read under the lock: a self-detached entry is not called again.
		bool call = n->id == id && !n->detached;
		msg_handler_fn fn = n->handler;
		g.release();
		if (call)
			fn(ctx, payload, len, sender);
		g.take();
		if (--n->busy == 0)
			n->dispatcher = nullptr;
		msg_handler_node *next = HandlerList::after(b, n);
		if (n->detached && n->busy == 0) {
			HandlerList::unlink(n);
			msg_mem_free(n);
			t->count--;
		}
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
