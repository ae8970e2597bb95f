// Load and unload of the module, its default endpoint (id 0) and the six
// exported messaging functions, each a forwarder to the default endpoint.
#include "binding.h"

#include "context.h"

namespace {

// A user socket went away without a withdraw: drop its entry, so a later
// owner of the port gets nothing it did not ask for, and tell the user
// endpoints, which cannot learn it otherwise. A new owner's announce may
// have come before this notice: the port is then queried directly, and its
// owner's answer, which comes after this drop, brings its entry back.
void drop_peer(uint32_t port) {
	if (msg_ctx *ctx = klumo_default()) {
		msg_on_withdraw(ctx, nullptr, 0, port);
		// Nobody listening is the common case (no endpoint left, or only
		// ones that predate the notice), not a failure worth a line.
		if (klumo_nl_group_listened(MSG_ID_RELEASE))
			msg_system_broadcast(ctx, MSG_ID_RELEASE, &port, sizeof port);
		msg_unicast(ctx, msg_ctx_get_fd(ctx), MSG_ID_QUERY, nullptr, 0, port);
	}
}

// A release went unrecorded: any entry may be a dead port's, and a dead
// port's next owner would be sent what it never asked for. Every entry is
// dropped and every endpoint asked again; the live ones answer.
void drop_all_peers() {
	msg_ctx *ctx = klumo_default();
	if (!ctx)
		return;
	for (;;) {
		klumo_lock(ctx->main_lock);
		msg_list_head *h = &ctx->peers;
		const bool empty = h->next == h;
		const uint32_t port =
			empty ? 0 : reinterpret_cast<msg_peer_entry *>(h->next)->peer_id;
		klumo_unlock(ctx->main_lock);
		if (empty)
			break;
		msg_on_withdraw(ctx, nullptr, 0, port);
	}
	msg_system_broadcast(ctx, MSG_ID_QUERY, nullptr, 0);
}

}  // namespace

extern "C" {

// A delivery hands over one message: its drain is one dispatch, not a
// batch whose every later receive finds nothing.
int klumo_dispatch_delivered(int handle) {
	msg_ctx *ctx = klumo_default();
	if (!ctx || handle != ctx->fd)
		return MSG_ERR;
	return msg_dispatch_one(ctx);
}

struct msg_ctx *klumo_default_ctx;

int klumo_create_default(uint32_t id) {
	if (klumo_default())
		return 0;
	msg_ctx *ctx = msg_ctx_create(id);
	__atomic_store_n(&klumo_default_ctx, ctx, __ATOMIC_RELEASE);
	return ctx ? 0 : -1;
}

int klumo_init(void) {
	__atomic_store_n(&klumo_recv_notify, &klumo_dispatch_delivered, __ATOMIC_RELEASE);
	__atomic_store_n(&klumo_release_notify, &drop_peer, __ATOMIC_RELEASE);
	__atomic_store_n(&klumo_releases_lost, &drop_all_peers, __ATOMIC_RELEASE);
	return klumo_create_default(MSG_KERNEL_ID);
}

// Nothing goes out on the bus: the socket is released first, and with it
// every delivery and deferred item has finished or finds no socket. Only then
// is the default endpoint freed, with everything it owns: once the module's
// code is gone nothing could reach it. Other modules that used the exports
// are unloaded already (the kernel unloads a module only when none does).
void klumo_exit(void) {
	msg_transport.close(0);
	msg_ctx *ctx = __atomic_exchange_n(&klumo_default_ctx, nullptr, __ATOMIC_ACQ_REL);
	__atomic_store_n(&klumo_recv_notify, nullptr, __ATOMIC_RELEASE);
	__atomic_store_n(&klumo_release_notify, nullptr, __ATOMIC_RELEASE);
	__atomic_store_n(&klumo_releases_lost, nullptr, __ATOMIC_RELEASE);
	msg_ctx_destroy_silent(ctx);
	klumo_policy_clear();
}

int msg_attach_handler(uint32_t id, msg_handler_fn handler) {
	return msg_ctx_attach_handler(klumo_default(), id, handler);
}

int msg_detach_handler(uint32_t id, msg_handler_fn handler) {
	return msg_ctx_detach_handler(klumo_default(), id, handler);
}

int msg_get_fd(void) { return msg_ctx_get_fd(klumo_default()); }

int msg_recv_handler(int handle) { return msg_ctx_recv_handler(klumo_default(), handle); }

int msg_send(uint32_t id, const void *payload, uint32_t length) {
	return msg_ctx_send(klumo_default(), id, payload, length);
}

// A handler's answer: flattened, so the public checks and the send are one
// body, not a chain of calls.
__attribute__((flatten)) int msg_sendto(uint32_t id, const void *payload, uint32_t length,
					uint32_t dst_id) {
	return msg_ctx_sendto(klumo_default(), id, payload, length, dst_id);
}

}  // extern "C"
