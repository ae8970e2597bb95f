// Sending: unicast, publish to self and subscribed peers, and the log
// path's send-if-subscribed.
#include "internal.h"

using namespace klumo;

namespace {

// The frame carries what the builder wrote: a null payload is an empty one,
// so the transport is always handed exactly the sealed frame.
uint32_t frame_length(const void *payload, uint32_t length) {
	return (payload ? length : 0) + MSG_FRAME_OVERHEAD;
}

// Refusals of the public send paths beyond the id ranges: a frame that
// every receiver would reject, and an id the 16-bit wire field cannot carry
// (it would reach the handlers of a different id).
int refuse_unsendable(uint32_t msg_id, const void *payload, uint32_t length) {
	if (msg_id > MSG_ID_WIRE_MAX)
		return MSG_ERR;
	if (!payload && length)
		return MSG_ERR_NULL;
	return MSG_OK;
}

// Readdresses the sealed frame in tx_buf to another peer, `left` peers
// (this one included) still to go. The table costs about as much as a
// checksum pass over a few hundred bytes; for fewer bytes than that in all,
// the trailer is sealed afresh instead.
void readdress(msg_ctx *ctx, uint32_t flen, uint32_t dst_id, uint32_t left) {
	if (ctx->dst_shift.frame_len != flen) {
		if (static_cast<uint64_t>(left) * flen < 512) {
			reinterpret_cast<msg_frame_hdr *>(ctx->tx_buf)->dst_id = dst_id;
			msg_frame_seal(ctx->tx_buf);
			return;
		}
		msg_dst_shift_init(&ctx->dst_shift, flen);
	}
	msg_frame_redirect(ctx->tx_buf, dst_id, &ctx->dst_shift);
}

struct UnicastFrame {
	uint32_t src_id;
	uint32_t msg_id;
	const void *payload;
	uint32_t length;
	uint32_t dst_id;
};

int32_t write_unicast(void *frame, void *arg) {
	const auto *u = static_cast<const UnicastFrame *>(arg);
	return msg_frame_write(frame, u->src_id, u->msg_id, u->payload, u->length, u->dst_id);
}

}  // namespace

// Flattened: where the transport is in the same unit (the kernel module),
// its send and the fill it is handed, known here, become one body, with no
// call through the table or through the fill's pointer.
extern "C" __attribute__((flatten)) int msg_unicast(msg_ctx *ctx, int32_t handle, uint32_t msg_id,
						    const void *payload, uint32_t length,
						    uint32_t dst_id) {
	if (length > MSG_MAX_PAYLOAD)
		return MSG_ERR_TOOLONG;
	if (msg_transport.send_filled) {
		// Straight into the message the transport sends: no transmit
		// buffer, so neither its copy nor its lock.
		UnicastFrame u{ctx->id, msg_id, payload, length, dst_id};
		return msg_transport.send_filled(handle, frame_length(payload, length), dst_id, 0,
						 ctx->id, write_unicast, &u);
	}
	LockGuard g(ctx->main_lock);
	clear_for_new_frame(ctx->tx_buf);
	int r = msg_frame_build(ctx->tx_buf, ctx->id, msg_id, payload, length, dst_id);
	if (r != 0)
		return r;
	return msg_transport.send(handle, ctx->tx_buf, frame_length(payload, length), dst_id, 0,
				  ctx->id);
}

// Every subscriber gets its send whatever the sends before it returned: one
// stalled or vanished peer must not cut off the others. The caller still
// learns of the first failure, and `reached` (when not null) how many
// endpoints took the frame.
extern "C" int msg_publish_counted(msg_ctx *ctx, uint32_t msg_id, const void *payload,
				   uint32_t length, uint32_t *reached) {
	if (reached)
		*reached = 0;
	if (length > MSG_MAX_PAYLOAD)
		return MSG_ERR_TOOLONG;
	int first_failure = MSG_OK;
	{
		LockGuard g(ctx->main_lock);
		bool self = ctx->handlers && handles(ctx->handlers, msg_id);
		g.release();
		if (self) {
			if (msg_unicast(ctx, ctx->self_fd, msg_id, payload, length, ctx->id) != 0)
				first_failure = MSG_ERR;
			else if (reached)
				++*reached;
		}
	}
	if (msg_id > MSG_ID_RESERVED_MAX)
		return first_failure;

	LockGuard g(ctx->main_lock);
	// The index names the peers that take the id: a publish costs nothing
	// for the peers that do not, however many they are.
	const msg_peer_set *takers = peers_of(ctx, msg_id);
	if (!takers)
		return first_failure;
	clear_for_new_frame(ctx->tx_buf);
	const uint32_t flen = frame_length(payload, length);
	// Newest entry first, the peer list's order. The frame is built and
	// sealed once; for each later peer only its destination and trailer
	// change (tx_buf is this loop's alone, under main_lock).
	for (uint32_t i = takers->count; i-- > 0;) {
		const msg_peer_entry *p = takers->peers[i];
		int r = MSG_OK;
		if (i + 1 == takers->count)
			// A build fails for what the message is, not for whom: no
			// peer could be sent it.
			r = msg_frame_build(ctx->tx_buf, ctx->id, msg_id, payload, length,
					    p->peer_id);
		else
			readdress(ctx, flen, p->peer_id, i + 1);
		if (r != 0)
			return first_failure != MSG_OK ? first_failure : r;
		r = msg_transport.send(ctx->fd, ctx->tx_buf, flen, p->peer_id, 0, ctx->id);
		if (r == 0 && reached)
			++*reached;
		if (r != 0 && first_failure == MSG_OK)
			first_failure = r;
	}
	return first_failure;
}

extern "C" int msg_publish(msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length) {
	return msg_publish_counted(ctx, msg_id, payload, length, nullptr);
}

extern "C" int msg_send_if_subscribed(msg_ctx *ctx, int32_t handle, uint32_t msg_id,
				      const void *payload, uint32_t length, uint32_t dst_id) {
	if (!ctx)
		return MSG_ERR_NULL;
	if (length > MSG_MAX_PAYLOAD)
		return MSG_ERR_TOOLONG;
	LockGuard g(ctx->log_lock);
	clear_for_new_frame(ctx->log_tx_buf);
	if (msg_id <= MSG_ID_RESERVED_MAX) {
		// The peer table changes under main_lock on the receive path; it
		// is read under the same lock, taken after log_lock (no path takes
		// log_lock while holding main_lock) and let go before the build.
		bool subscribed;
		{
			LockGuard peers(ctx->main_lock);
			subscribed = any_peer_announced(ctx, msg_id);
		}
		if (!subscribed)
			return MSG_OK;
	}
	int r = msg_frame_build(ctx->log_tx_buf, ctx->id, msg_id, payload, length, dst_id);
	if (r != 0)
		return r;
	return msg_transport.send(handle, ctx->log_tx_buf, frame_length(payload, length), dst_id, 0,
				  ctx->id);
}

extern "C" int msg_ctx_publish(msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length,
			       uint32_t *reached) {
	if (!ctx || is_refused_public_id(msg_id))
		return MSG_ERR;
	if (int r = refuse_unsendable(msg_id, payload, length))
		return r;
	return msg_publish_counted(ctx, msg_id, payload, length, reached);
}

extern "C" int msg_ctx_send(msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length) {
	return msg_ctx_publish(ctx, msg_id, payload, length, nullptr);
}

extern "C" int msg_ctx_sendto(msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length,
			      uint32_t dst_id) {
	if (!ctx || is_refused_public_id(msg_id))
		return MSG_ERR;
	if (msg_id > MSG_ID_RESERVED_MAX && dst_id != ctx->id)
		return MSG_ERR;
	if (int r = refuse_unsendable(msg_id, payload, length))
		return r;
	return msg_unicast(ctx, ctx->fd, msg_id, payload, length, dst_id);
}

extern "C" int msg_send_by_id(uint32_t endpoint_id, uint32_t msg_id, const void *payload,
			      uint32_t length) {
	return msg_ctx_send(msg_ctx_find(endpoint_id), msg_id, payload, length);
}

extern "C" int msg_sendto_by_id(uint32_t endpoint_id, uint32_t msg_id, const void *payload,
				uint32_t length, uint32_t dst_id) {
	return msg_ctx_sendto(msg_ctx_find(endpoint_id), msg_id, payload, length, dst_id);
}
