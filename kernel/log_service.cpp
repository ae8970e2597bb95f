// Who may be the log service. Endpoint 5000 receives every kernel log
// record, and any process may bind a netlink port, so the port alone proves
// nothing: its owner proves itself when it announces, on its own thread
// (the input path runs on the sender's), by being privileged or being the
// one user the module was told to trust. The proof ends with the port.
#include "binding.h"

#include "frame.h"
#include "kapi.h"

namespace {

// Written on the sender's thread (announce) or in the release notifier
// (atomic context): a plain word, no lock.
uint32_t klumo_log_service_proven;

bool sender_may_serve_log(kapi_skb *skb) {
	if (__atomic_load_n(&klumo_log_service_any, __ATOMIC_RELAXED))
		return true;
	// The uid first: a trusted service need not be asked for a capability
	// it does not have (a denied capable() may be audited).
	const int32_t uid = __atomic_load_n(&klumo_log_service_uid, __ATOMIC_RELAXED);
	if (uid >= 0 && kapi_current_euid() == static_cast<uint32_t>(uid))
		return true;
	// The policy's rule for the log service, by default an administrator.
	return klumo_policy_log_service(skb) != 0;
}

}  // namespace

extern "C" {

int32_t klumo_log_service_uid = -1;
bool klumo_log_service_any;

void klumo_log_service_heard(kapi_skb *skb, uint32_t sender, const void *frame,
                             uint32_t length) {
	if (sender != MSG_LOG_SERVICE_ID || !frame || length < sizeof(msg_frame_hdr))
		return;
	msg_frame_hdr hdr;
	__builtin_memcpy(&hdr, frame, sizeof hdr);
	if (hdr.msg_id != MSG_ID_ANNOUNCE)
		return;
	// Every announce decides anew: one from an unprivileged thread ends
	// the trust even on a socket that a privileged one opened.
	__atomic_store_n(&klumo_log_service_proven, sender_may_serve_log(skb) ? 1u : 0u,
	                 __ATOMIC_RELEASE);
}

// Linux frees a port before it runs the release notifier, so a quick new
// owner may have proved itself already when the old owner's notice clears
// the trust. That errs on the safe side, and heals: the kernel endpoint
// then tells the bus the port was released, and an endpoint named in such
// a notice announces again, proving itself anew.
void klumo_log_service_released(uint32_t port) {
	if (port == MSG_LOG_SERVICE_ID)
		__atomic_store_n(&klumo_log_service_proven, 0u, __ATOMIC_RELEASE);
}

int klumo_log_service_trusted(void) {
	return __atomic_load_n(&klumo_log_service_proven, __ATOMIC_ACQUIRE) != 0;
}

}  // extern "C"
