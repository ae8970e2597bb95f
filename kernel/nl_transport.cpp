// The transport table over one netlink kernel socket of protocol 30: the
// kernel endpoint is port 0, a user endpoint is the port of its socket, and
// a frame is the payload of one netlink message.
#include "binding.h"

#include "kapi.h"

#include "context.h"
#include "frame.h"

namespace {

constexpr int kMsgType = 30;  // nlmsg_type of every message of the bus
constexpr unsigned kCfgFlags = KAPI_NL_CFG_F_NONROOT_RECV | KAPI_NL_CFG_F_NONROOT_SEND;

// nlmsghdr, in native byte order.
struct NlHeader {
	uint32_t len;
	uint16_t type;
	uint16_t flags;
	uint32_t seq;
	uint32_t pid;
};
static_assert(sizeof(NlHeader) == KAPI_NLMSG_HDRLEN);

void print_error(const char *what) { kapi_printk("%s | error\n", what); }

// For failures that other processes can cause at will (a full or vanished
// peer, memory pressure): the kernel log must not be theirs to flood. Each
// line has a budget of its own, so that a flood of one failure does not
// hide the first of another.
enum LimitedLine : unsigned {
	kLineReleaseNoMemory,
	kLineSelfQueueFull,
	kLineNlmsgNew,
	kLineNlmsgPut,
	kLineSendFailed,
};
static_assert(kLineSendFailed < KAPI_RATELIMIT_SITES);

void print_error_limited(LimitedLine line, const char *what) {
	kapi_printk_ratelimited(line, "%s | error\n", what);
}

// Frames the kernel endpoint may have waiting for delivery to itself; past
// it a frame is dropped rather than memory taken without end.
constexpr uint32_t kMaxSelfQueued = 1024;

template <class T> T load(T *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <class T> void store(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

kapi_mutex *lumo_lock() { return kapi_mutex_static(KAPI_MUTEX_LUMO); }

// lumo_lock, looked up once by open: every delivery takes it.
kapi_mutex *klumo_lumo;

class LumoGuard {
public:
	LumoGuard() : m_(load(&klumo_lumo)) { kapi_mutex_lock(m_); }
	~LumoGuard() { kapi_mutex_unlock(m_); }
	LumoGuard(const LumoGuard &) = delete;
	LumoGuard &operator=(const LumoGuard &) = delete;

private:
	kapi_mutex *m_;
};

// The one socket. Written by open and close (close under lumo_lock, so a
// delivery sees it either whole or gone); read by every sender.
kapi_sock *klumo_nl_sock;

// Frames the kernel endpoint addresses to itself wait here, in order, for a
// thread that holds none of the binding's or the core's locks.
kapi_workqueue *klumo_nl_wq;
bool klumo_nl_notifier_registered;
uint32_t klumo_self_queued;  // frames queued to self, not yet run

// The message being delivered and the thread delivering it. Written only
// under lumo_lock; `thread` is also read by receivers on other threads,
// which must find nothing.
struct PendingSlot {
	kapi_skb *skb;
	const void *thread;
};
PendingSlot klumo_nl_pending;

// Ports whose sockets went away, waiting for their peer entries to be
// dropped. Pushed from the release notifier (atomic context: no mutex), taken
// whole under lumo_lock.
struct ReleasedPort {
	ReleasedPort *next;
	uint32_t port;
};
ReleasedPort *klumo_released_ports;
// Set when a release could not be recorded (no memory in the notifier):
// which port went is unknown, so every peer entry is in doubt.
bool klumo_release_lost;

// Hands every released port to klumo_release_notify, oldest first, under
// lumo_lock and before the next delivery. Linux frees a port before it runs
// the notifier, so a new owner's announce may already have arrived: the
// notified side drops the entry, then queries the port directly, and a live
// owner's answer restores it.
void drop_released_ports() {
	ReleasedPort *list = __atomic_exchange_n(&klumo_released_ports, nullptr, __ATOMIC_ACQUIRE);
	ReleasedPort *ordered = nullptr;
	while (list) {
		ReleasedPort *next = list->next;
		list->next = ordered;
		ordered = list;
		list = next;
	}
	void (*gone)(uint32_t) = load(&klumo_release_notify);
	while (ordered) {
		ReleasedPort *next = ordered->next;
		if (gone)
			gone(ordered->port);
		kapi_free(ordered);
		ordered = next;
	}
	if (__atomic_exchange_n(&klumo_release_lost, false, __ATOMIC_ACQ_REL))
		if (void (*lost)(void) = load(&klumo_releases_lost))
			lost();
}

void discard_released_ports() {
	ReleasedPort *list = __atomic_exchange_n(&klumo_released_ports, nullptr, __ATOMIC_ACQUIRE);
	while (list) {
		ReleasedPort *next = list->next;
		kapi_free(list);
		list = next;
	}
}

// One delivery of one message, lumo_lock held.
void deliver(kapi_skb *skb) {
	if (load(&klumo_released_ports) || load(&klumo_release_lost))
		drop_released_ports();
	klumo_nl_pending.skb = skb;
	store(&klumo_nl_pending.thread, kapi_current());
	if (int (*notify)(int) = load(&klumo_recv_notify))
		notify(KLUMO_NL_HANDLE);
	// Whatever the drain did not take is dropped: the buffer is the
	// sender's and does not outlive this delivery.
	store(&klumo_nl_pending.thread, static_cast<const void *>(nullptr));
	klumo_nl_pending.skb = nullptr;
}

// Work item: a frame the kernel endpoint sent to itself. Once the socket is
// gone (unload) the frame is dropped, not delivered.
void deliver_later(void *arg) {
	auto *skb = static_cast<kapi_skb *>(arg);
	__atomic_sub_fetch(&klumo_self_queued, 1u, __ATOMIC_RELAXED);
	{
		LumoGuard g;
		if (load(&klumo_nl_sock) && kapi_skb_len(skb) >= KAPI_NLMSG_HDRLEN)
			deliver(skb);
	}
	kapi_kfree_skb(skb);
}

// Work item: drop the entries of released ports, serialised with deliveries.
void release_later(void *) {
	klumo_log_service_forget();
	LumoGuard g;
	if (load(&klumo_nl_sock))
		drop_released_ports();
}

// Release notifier, in atomic context: no mutex, no sleep.
void port_released(uint32_t port) {
	if (port == MSG_KERNEL_ID)
		return;
	klumo_log_service_released(port);
	auto *n = static_cast<ReleasedPort *>(kapi_alloc_atomic(sizeof(ReleasedPort)));
	if (!n) {
		print_error_limited(kLineReleaseNoMemory, "netlink release: out of memory");
		store(&klumo_release_lost, true);
		if (kapi_workqueue *wq = load(&klumo_nl_wq))
			kapi_workqueue_queue(wq, release_later, nullptr);
		return;
	}
	n->port = port;
	n->next = __atomic_load_n(&klumo_released_ports, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(&klumo_released_ports, &n->next, n, true,
					    __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
	}
	// Should queueing fail, the next delivery drops the entry instead.
	if (kapi_workqueue *wq = load(&klumo_nl_wq))
		kapi_workqueue_queue(wq, release_later, nullptr);
}

int queue_to_self(kapi_skb *skb) {
	if (__atomic_add_fetch(&klumo_self_queued, 1u, __ATOMIC_RELAXED) > kMaxSelfQueued) {
		__atomic_sub_fetch(&klumo_self_queued, 1u, __ATOMIC_RELAXED);
		kapi_kfree_skb(skb);
		print_error_limited(kLineSelfQueueFull, "queue_to_self():queue full");
		return -1;
	}
	kapi_workqueue *wq = load(&klumo_nl_wq);
	if (!wq || kapi_workqueue_queue(wq, deliver_later, skb) != 0) {
		__atomic_sub_fetch(&klumo_self_queued, 1u, __ATOMIC_RELAXED);
		kapi_kfree_skb(skb);
		return -1;
	}
	return 0;
}

// Bit n - 1 of a mask names multicast group n; a mask names one group.
uint32_t group_of(uint32_t mask) {
	uint32_t group = 1;
	while (!(mask & 1u)) {
		mask >>= 1;
		++group;
	}
	return group;
}

// One message of the bus around a frame of `length` bytes, which `fill`
// writes into it (0, or an error code returned unsent), to its
// destination.
template <class Fill>
int32_t send_message(int32_t handle, uint32_t length, uint32_t dst_id, uint32_t group_mask,
		     Fill fill) {
	if (handle != KLUMO_NL_HANDLE) {
		print_error("network_send():invalid parameter");
		return -1;
	}
	kapi_sock *sock = load(&klumo_nl_sock);
	if (!sock) {
		print_error("network_send():no socket");
		return -1;
	}
	kapi_skb *skb = kapi_nlmsg_new(length);
	if (!skb) {
		print_error_limited(kLineNlmsgNew, "nlmsg_new() failed");
		return -1;
	}
	auto *msg = static_cast<uint8_t *>(kapi_nlmsg_put(skb, 0, 0, kMsgType, length, 0));
	if (!msg) {
		kapi_kfree_skb(skb);
		print_error_limited(kLineNlmsgPut, "nlmsg_put() failed");
		return -1;
	}
	// The bus's nlmsg_len is the frame's length alone, not the netlink
	// convention's header + payload.
	__builtin_memcpy(msg, &length, sizeof length);
	const uint8_t *frame = msg + KAPI_NLMSG_HDRLEN;
	if (int32_t f = fill(msg + KAPI_NLMSG_HDRLEN); f != 0) {
		kapi_kfree_skb(skb);
		return f;
	}

	uint16_t msg_id = 0;
	if (length >= sizeof(msg_frame_hdr))
		__builtin_memcpy(&msg_id, frame + offsetof(msg_frame_hdr, msg_id), sizeof msg_id);
	int r;
	if (group_mask != 0)
		r = kapi_netlink_broadcast(sock, skb, 0, group_of(group_mask));
	else if (dst_id == MSG_KERNEL_ID)
		r = queue_to_self(skb);  // never on the sending thread: it holds locks
	else if (dst_id == MSG_LOG_SERVICE_ID && msg_id == MSG_ID_LOG)
		r = klumo_log_service_deliver(skb);  // to the proven socket, not the port
	else
		r = kapi_netlink_unicast(sock, skb, dst_id);
	if (r < 0) {
		// A query after a release asks a port that is often unbound by
		// now: no answer is the answer.
		if (msg_id != MSG_ID_QUERY || group_mask != 0 || dst_id == MSG_KERNEL_ID)
			print_error_limited(kLineSendFailed, "error:sock_send_netlink return < 0");
		return -1;
	}
	return 0;
}

// What take_pending hands out; frame is null when there is nothing.
struct Taken {
	const uint8_t *frame;
	kapi_skb *skb;
	uint32_t length;
	uint32_t sender;
};

// The frame of the message this thread's delivery holds, checked against
// its netlink header, and taken: a second receive finds nothing. Only the
// drain that a delivery started on this thread may take its message; a
// receive from anywhere else finds nothing. Inlined into both receives,
// where the result lives in registers.
__attribute__((always_inline)) inline Taken take_pending() {
	if (load(&klumo_nl_pending.thread) != kapi_current())
		return {};
	kapi_skb *skb = klumo_nl_pending.skb;
	store(&klumo_nl_pending.thread, static_cast<const void *>(nullptr));
	klumo_nl_pending.skb = nullptr;
	if (!skb)
		return {};
	const kapi_skb_fields v = kapi_skb_view(skb);
	if (v.len < KAPI_NLMSG_HDRLEN)
		return {};
	const auto *data = static_cast<const uint8_t *>(v.data);
	uint32_t declared, pid;
	__builtin_memcpy(&declared, data + offsetof(NlHeader, len), sizeof declared);
	__builtin_memcpy(&pid, data + offsetof(NlHeader, pid), sizeof pid);
	if (declared > v.len - KAPI_NLMSG_HDRLEN)
		return {};  // declares more than it carries
	if (pid != v.portid)
		return {};  // claims another sender than the one that sent it
	return {data + KAPI_NLMSG_HDRLEN, skb, declared, pid};
}

// Still on the sender's thread: the moment to ask who it is. What is
// checked is what the handlers get: the frame is only ever read, wherever
// it lies (a broadcast's members share the message's data, but none
// writes it).
int32_t admit(kapi_skb *skb, uint32_t sender, const uint8_t *frame, uint32_t length,
	      uint32_t capacity) {
	if (sender == MSG_LOG_SERVICE_ID && length <= capacity)
		klumo_log_service_heard(skb, sender, frame, length);
	// With no table in force, only a policy message is the policy's: the
	// others need not be handed to it at all.
	if (!klumo_policy_loaded) {
		uint16_t id = 0;
		if (length >= sizeof(msg_frame_hdr))
			__builtin_memcpy(&id, frame + offsetof(msg_frame_hdr, msg_id), sizeof id);
		if (id != MSG_ID_POLICY)
			return 0;
	}
	return klumo_policy_admit(skb, sender, frame, length, capacity) != 0 ? -1 : 0;
}

}  // namespace

extern "C" {

int (*klumo_recv_notify)(int handle);
void (*klumo_release_notify)(uint32_t port);
void (*klumo_releases_lost)(void);

int klumo_nl_group_listened(uint32_t group) {
	kapi_sock *sock = load(&klumo_nl_sock);
	return sock && kapi_netlink_has_listeners(sock, group);
}

int32_t klumo_nl_open(void) {
	if (load(&klumo_nl_sock))
		return KLUMO_NL_HANDLE;
	// Before the socket exists, so that no input meets it uninitialised.
	kapi_mutex_init(lumo_lock(), "&lumo_lock");
	store(&klumo_lumo, lumo_lock());
	if (!load(&klumo_nl_wq)) {
		kapi_workqueue *wq = kapi_workqueue_create("klumo");
		if (!wq) {
			print_error("alloc_workqueue failed");
			return -1;
		}
		store(&klumo_nl_wq, wq);
	}
	kapi_sock *sock =
		kapi_netlink_kernel_create(KLUMO_NL_PROTOCOL, 0, kCfgFlags, klumo_nl_input);
	if (!sock) {
		print_error("netlink_kernel_create failed");
		kapi_workqueue_destroy(
			__atomic_exchange_n(&klumo_nl_wq, nullptr, __ATOMIC_ACQ_REL));
		return -1;
	}
	// Without the notifier, no release would ever end a peer entry or the
	// log service's trust: no bus at all, rather than that one.
	if (kapi_netlink_notifier_register(KLUMO_NL_PROTOCOL, port_released) != 0) {
		print_error("netlink_register_notifier failed");
		kapi_netlink_kernel_release(sock);
		kapi_workqueue_destroy(
			__atomic_exchange_n(&klumo_nl_wq, nullptr, __ATOMIC_ACQ_REL));
		return -1;
	}
	klumo_nl_notifier_registered = true;
	store(&klumo_nl_sock, sock);
	return KLUMO_NL_HANDLE;
}

// The core's settings have no meaning for the kernel socket, which
// subscribes to no group.
int32_t klumo_nl_prepare(int32_t) { return 0; }
int32_t klumo_nl_set_size(int32_t, int32_t) { return 0; }
int32_t klumo_nl_set_value(int32_t, int32_t) { return 0; }
int32_t klumo_nl_bind(int32_t, uint32_t, uint32_t) { return 0; }

int32_t klumo_nl_send(int32_t handle, const void *frame, uint32_t length, uint32_t dst_id,
		      uint32_t group_mask, uint32_t) {
	if (!frame) {
		print_error("network_send():invalid parameter");
		return -1;
	}
	return send_message(handle, length, dst_id, group_mask, [frame, length](uint8_t *at) {
		__builtin_memcpy(at, frame, length);
		return 0;
	});
}

int32_t klumo_nl_send_filled(int32_t handle, uint32_t length, uint32_t dst_id, uint32_t group_mask,
			     uint32_t, int32_t (*fill)(void *frame, void *arg), void *arg) {
	if (!fill) {
		print_error("network_send():invalid parameter");
		return -1;
	}
	return send_message(handle, length, dst_id, group_mask,
			    [fill, arg](uint8_t *at) { return fill(at, arg); });
}

int32_t klumo_nl_recv(int32_t, void *buffer, uint32_t capacity, uint32_t *length_out,
		      uint32_t *sender_out) {
	const Taken t = take_pending();
	if (!t.frame || !buffer || !length_out || !sender_out)
		return -1;
	__builtin_memcpy(buffer, t.frame, t.length < capacity ? t.length : capacity);
	*length_out = t.length;
	*sender_out = t.sender;
	return admit(t.skb, t.sender, static_cast<const uint8_t *>(buffer), t.length, capacity);
}

int32_t klumo_nl_recv_view(int32_t, const void **frame_out, uint32_t *length_out,
			   uint32_t *sender_out) {
	const Taken t = take_pending();
	if (!t.frame || !frame_out || !length_out || !sender_out)
		return -1;
	*frame_out = t.frame;
	*length_out = t.length;
	*sender_out = t.sender;
	// The message lives until its delivery ends, after the drain.
	return admit(t.skb, t.sender, t.frame, t.length, MSG_FRAME_BUF_SIZE);
}

int32_t klumo_nl_close(int32_t) {
	kapi_sock *sock = load(&klumo_nl_sock);
	if (!sock)
		return 0;
	if (klumo_nl_notifier_registered) {
		kapi_netlink_notifier_unregister();
		klumo_nl_notifier_registered = false;
	}
	{
		// A delivery in progress finishes first; one that starts later,
		// and every deferred item, finds no socket.
		LumoGuard g;
		store(&klumo_nl_sock, static_cast<kapi_sock *>(nullptr));
	}
	kapi_netlink_kernel_release(sock);
	if (kapi_workqueue *wq = __atomic_exchange_n(&klumo_nl_wq, nullptr, __ATOMIC_ACQ_REL))
		kapi_workqueue_destroy(wq);
	discard_released_ports();
	store(&klumo_release_lost, false);
	klumo_log_service_reset();
	return 0;
}

void klumo_nl_input(kapi_skb *skb) {
	if (!skb || kapi_skb_len(skb) < KAPI_NLMSG_HDRLEN)
		return;
	LumoGuard g;
	// A message that reached the input as the socket was being released
	// finds no endpoint to deliver to: after close, unload frees it.
	if (load(&klumo_nl_sock))
		deliver(skb);
}

// One kernel mutex per lock word; the word holds its address. The
// registry's word is never initialised: its address names the static
// registry mutex.
int32_t klumo_lock_init(msg_lock_word *word, msg_lock_role role) {
	if (!word)
		return -1;
	kapi_mutex *m = role == MSG_LOCK_LOG
				? kapi_mutex_alloc("&ctx->log_lock", KAPI_MUTEX_CTX_LOG)
				: kapi_mutex_alloc("&ctx->main_lock", KAPI_MUTEX_CTX_MAIN);
	*word = reinterpret_cast<msg_lock_word>(m);
	return m ? 0 : -1;
}

int32_t klumo_lock_destroy(msg_lock_word *word) {
	if (!word)
		return -1;
	if (*word)
		kapi_mutex_free(reinterpret_cast<kapi_mutex *>(*word));
	*word = 0;
	return 0;
}

static kapi_mutex *mutex_of(msg_lock_word handle) {
	if (handle == msg_registry_lock_handle())
		return kapi_mutex_static(KAPI_MUTEX_REGISTRY);
	return reinterpret_cast<kapi_mutex *>(handle);
}

int32_t klumo_lock(msg_lock_word handle) {
	kapi_mutex *m = mutex_of(handle);
	if (!m)
		return -1;
	kapi_mutex_lock(m);
	return 0;
}

int32_t klumo_unlock(msg_lock_word handle) {
	kapi_mutex *m = mutex_of(handle);
	if (!m)
		return -1;
	kapi_mutex_unlock(m);
	return 0;
}

const struct msg_transport_ops klumo_nl_ops = {
	klumo_nl_open,      klumo_nl_prepare,     klumo_nl_set_size, klumo_nl_set_value,
	klumo_nl_bind,      klumo_nl_send,        klumo_nl_recv,     klumo_nl_close,
	klumo_lock_init,    klumo_lock_destroy,   klumo_lock,        klumo_unlock,
	klumo_nl_recv_view, klumo_nl_send_filled,
};

extern const struct msg_transport_ops msg_transport __attribute__((alias("klumo_nl_ops")));

}  // extern "C"
