// Who may be the log service. Endpoint 5000 receives every kernel log
// record, and any process may bind a port, so the port proves nothing. Its
// owner proves itself when it announces: the frame must verify, and then
// netlink_capable(CAP_NET_ADMIN) must hold for the sender and, unless the
// sender named the destination, the socket's opener (a privileged process
// made to write into another's socket, as a setuid program writes to its
// stdout, proves nothing); or opener and sender are both the one trusted
// uid. An access policy with rules for "log" decides instead.
//
// The proof belongs to the socket, not the port: records go into its queue,
// so a process that binds 5000 between a release and its notice gets
// nothing. A release notice for 5000 ends it (even an earlier owner's: that
// errs safe and heals, as the owner named announces again), as does any
// announce on 5000 that fails to prove itself. As with Linux's bind-time
// checks, a proven socket handed to another process keeps receiving.
#include "binding.h"

#include "frame.h"
#include "kapi.h"

namespace {

kapi_mutex *service_lock() { return kapi_mutex_static(KAPI_MUTEX_LOG_SERVICE); }

class ServiceGuard {
public:
	ServiceGuard() { kapi_mutex_lock(service_lock()); }
	~ServiceGuard() { kapi_mutex_unlock(service_lock()); }
	ServiceGuard(const ServiceGuard &) = delete;
	ServiceGuard &operator=(const ServiceGuard &) = delete;
};

// The proven socket, held by reference, and the count of releases of port
// 5000 when it proved itself: it stays proven while no release has come
// since. Socket and count change under the service lock; the release
// notifier (atomic context, no mutex) only counts.
kapi_usock *klumo_log_service_sock;
uint32_t klumo_log_service_proven_at;
uint32_t klumo_log_service_releases;

// Lets go of a proof that a release has ended. Service lock held.
void forget_if_released() {
	if (klumo_log_service_sock &&
	    klumo_log_service_proven_at !=
		    __atomic_load_n(&klumo_log_service_releases, __ATOMIC_ACQUIRE)) {
		kapi_sock_put(klumo_log_service_sock);
		klumo_log_service_sock = nullptr;
	}
}

bool sender_may_serve_log(const kapi_skb *skb) {
	if (__atomic_load_n(&klumo_log_service_any, __ATOMIC_RELAXED))
		return true;
	// The uid first: a trusted service need not be asked for a capability
	// it does not have (a denied capability may be audited).
	const int32_t uid = __atomic_load_n(&klumo_log_service_uid, __ATOMIC_RELAXED);
	if (uid >= 0 && kapi_skb_sock_uid(skb) == static_cast<uint32_t>(uid) &&
	    kapi_current_euid() == static_cast<uint32_t>(uid))
		return true;
	// The policy's rule for the log service; with none, netlink_capable.
	return klumo_policy_log_service(skb) != 0;
}

}  // namespace

extern "C" {

int32_t klumo_log_service_uid = -1;
bool klumo_log_service_any;

// Only for port 5000's frames: not inlined into the flattened dispatch.
__attribute__((noinline)) void klumo_log_service_heard(const kapi_skb *skb, uint32_t sender,
						       const void *frame, uint32_t length) {
	if (sender != MSG_LOG_SERVICE_ID || !skb || !frame || length < sizeof(msg_frame_hdr))
		return;
	msg_frame_hdr hdr;
	__builtin_memcpy(&hdr, frame, sizeof hdr);
	if (hdr.msg_id != MSG_ID_ANNOUNCE)
		return;
	// Only a whole frame decides: a corrupt one is dropped by the core, and
	// must neither grant nor end the trust.
	if (msg_frame_verify(frame, length) != MSG_OK)
		return;
	const uint32_t releases = __atomic_load_n(&klumo_log_service_releases, __ATOMIC_ACQUIRE);
	kapi_usock *proven = sender_may_serve_log(skb) ? kapi_skb_sock_hold(skb) : nullptr;
	kapi_usock *old;
	{
		ServiceGuard g;
		old = klumo_log_service_sock;
		klumo_log_service_sock = proven;
		klumo_log_service_proven_at = releases;
	}
	if (old)
		kapi_sock_put(old);
}

void klumo_log_service_released(uint32_t port) {
	if (port == MSG_LOG_SERVICE_ID)
		__atomic_add_fetch(&klumo_log_service_releases, 1u, __ATOMIC_ACQ_REL);
}

void klumo_log_service_forget(void) {
	ServiceGuard g;
	forget_if_released();
}

int klumo_log_service_trusted(void) {
	ServiceGuard g;
	forget_if_released();
	return klumo_log_service_sock != nullptr;
}

// Only for log records: not inlined into the flattened sends.
__attribute__((noinline)) int klumo_log_service_deliver(kapi_skb *skb) {
	ServiceGuard g;
	forget_if_released();
	if (!klumo_log_service_sock) {
		kapi_kfree_skb(skb);
		return -1;
	}
	return kapi_sock_queue_rcv_skb(klumo_log_service_sock, skb) < 0 ? -1 : 0;
}

void klumo_log_service_reset(void) {
	kapi_usock *old;
	{
		ServiceGuard g;
		old = klumo_log_service_sock;
		klumo_log_service_sock = nullptr;
	}
	if (old)
		kapi_sock_put(old);
}

}  // extern "C"
