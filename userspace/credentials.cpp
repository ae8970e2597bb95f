/*
 * Who sent a frame, as the kernel (SCM_CREDENTIALS) or klumo-sim stamps it,
 * and the endpoint's own refusal of frames that the access policy does not
 * let their sender send: the module never sees a unicast between two user
 * endpoints, so only the receiver can refuse one.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <klumo/klumo.h>

#include "core/context.h"
#include "core/frame.h"
#include "core/policy.h"
#include "socket.h"

namespace klumo::transport {

namespace {

/* Root stands for an administrator: a receiver cannot ask another
 * process's capabilities. */
int sender_is_admin(const void *arg) { return *static_cast<const uint32_t *>(arg) == 0; }

}  // namespace

bool admitted(Socket &s, const void *frame, uint32_t length, uint32_t sender) {
	const uint8_t *p = s.policy;
	if (p == nullptr || sender == MSG_KERNEL_ID || length < MSG_FRAME_HDR_SIZE)
		return true; /* no policy, the kernel's, or the core's to refuse */
	msg_frame_hdr h;
	memcpy(&h, frame, sizeof h);
	if (h.msg_id <= MSG_ID_SYSTEM_MAX)
		return true; /* the bus's own plumbing, no message of an id */
	klumo_policy_hdr ph;
	memcpy(&ph, p, sizeof ph);
	/* Unknown credentials name nobody: only rules for any can fit. */
	const uint32_t uid = s.creds_known ? s.creds[1] : UINT32_MAX;
	const uint32_t gid = s.creds_known ? s.creds[2] : UINT32_MAX;
	const klumo_policy_subject who{uid, gid, nullptr, sender_is_admin, &who.uid};
	int d = klumo_policy_decide(reinterpret_cast<const klumo_policy_rule *>(p + sizeof ph),
				    ph.count, KLUMO_POLICY_SEND, h.msg_id, &who);
	if (d == KLUMO_POLICY_NO_RULE)
		d = klumo_policy_default(ph.flags);
	return d == KLUMO_POLICY_ALLOW;
}

void tell_refused(Socket &s, void *frame, uint32_t length, uint32_t sender) {
	if (s.on_refused == nullptr || sender != MSG_KERNEL_ID ||
	    length < MSG_FRAME_OVERHEAD + sizeof(msg_refused))
		return;
	msg_frame_hdr h;
	memcpy(&h, frame, sizeof h);
	if (h.msg_id != MSG_ID_REFUSED || h.payload_len != sizeof(msg_refused) ||
	    msg_frame_verify(frame, length) != MSG_OK)
		return;
	msg_refused r;
	memcpy(&r, static_cast<const uint8_t *>(frame) + MSG_FRAME_HDR_SIZE, sizeof r);
	s.on_refused(s.on_refused_arg, s.on_refused_ctx, &r);
}

int want_credentials(Socket &s) {
	if (s.backend == Backend::netlink)
		return netlink::want_credentials(s);
	if (!s.sim_creds) {
		errno = EOPNOTSUPP; /* a klumo-sim that does not stamp them */
		return -1;
	}
	s.want_creds = true;
	return 0;
}

bool last_credentials(int handle, uint32_t out[3]) {
	SocketRef s = table_find(handle);
	if (!s || !s->want_creds || !s->creds_known)
		return false;
	memcpy(out, s->creds, sizeof s->creds);
	return true;
}

}  // namespace klumo::transport

using namespace klumo::transport;

extern "C" int klumo_want_credentials(struct msg_ctx *ctx) {
	if (ctx == nullptr)
		return MSG_ERR;
	SocketRef s = table_find(ctx->fd);
	if (!s)
		return MSG_ERR;
	return want_credentials(*s) == 0 ? MSG_OK : MSG_ERR;
}

extern "C" int klumo_sender_credentials(struct msg_ctx *ctx, uint32_t *pid, uint32_t *uid,
					uint32_t *gid) {
	if (ctx == nullptr || pid == nullptr || uid == nullptr || gid == nullptr)
		return MSG_ERR;
	SocketRef s = table_find(ctx->fd);
	if (!s || !s->want_creds || !s->creds_known)
		return MSG_ERR;
	*pid = s->creds[0];
	*uid = s->creds[1];
	*gid = s->creds[2];
	return MSG_OK;
}

extern "C" int klumo_on_refused(struct msg_ctx *ctx, klumo_refused_fn fn, void *arg) {
	if (ctx == nullptr)
		return MSG_ERR;
	SocketRef s = table_find(ctx->fd);
	if (!s)
		return MSG_ERR;
	s->on_refused = fn;
	s->on_refused_arg = arg;
	s->on_refused_ctx = ctx;
	return MSG_OK;
}

extern "C" int klumo_set_policy(struct msg_ctx *ctx, const void *message, uint32_t length) {
	if (ctx == nullptr)
		return MSG_ERR;
	SocketRef s = table_find(ctx->fd);
	if (!s)
		return MSG_ERR;
	uint8_t *copy = nullptr;
	if (message != nullptr) {
		if (int r = klumo_policy_parse(message, length); r != MSG_OK)
			return r;
		klumo_policy_hdr h;
		memcpy(&h, message, sizeof h);
		if (h.op != KLUMO_POLICY_OP_LOAD)
			return MSG_ERR_FORMAT;
		if (want_credentials(*s) != 0)
			return MSG_ERR;
		copy = static_cast<uint8_t *>(malloc(length));
		if (copy == nullptr)
			return MSG_ERR_NOMEM;
		memcpy(copy, message, length);
	}
	const uint8_t *old = s->policy;
	s->policy = copy;
	free(const_cast<uint8_t *>(old));
	return MSG_OK;
}
