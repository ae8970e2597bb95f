/*
 * The narrow C interface through which the kernel binding reaches its
 * kernel. Each function mirrors one kernel call the binding needs. It is
 * implemented twice: over the real kernel headers (kernel/linux/) and in
 * user space by the user-mode kernel (sim/). No kernel or libc header stands
 * behind this file: only the compiler's own (the kernel's types when the C
 * glue includes it).
 */
#ifndef KLUMO_KAPI_H
#define KLUMO_KAPI_H

#if defined(__KERNEL__) && !defined(__cplusplus)
#include <linux/types.h>
#include <linux/version.h>
/* The kernel ships its own stdarg.h since 5.15; before, the compiler's. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 15, 0)
#include <linux/stdarg.h>
#else
#include <stdarg.h>
#endif
#else
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Netlink kernel socket and message buffers (struct sock, struct sk_buff). */
struct kapi_sock;
struct kapi_skb;

typedef void (*kapi_input_fn)(struct kapi_skb *skb);

#define KAPI_NL_CFG_F_NONROOT_RECV 1u
#define KAPI_NL_CFG_F_NONROOT_SEND 2u
#define KAPI_NLMSG_HDRLEN          16u

/* netlink_kernel_create(&init_net, protocol, cfg) with the module as owner;
 * groups 0 gives the kernel's default of 32. Null on failure. */
struct kapi_sock *kapi_netlink_kernel_create(int protocol, unsigned int groups, unsigned int flags,
					     kapi_input_fn input);
void kapi_netlink_kernel_release(struct kapi_sock *sock);

/* nlmsg_new(payload, GFP_ATOMIC): room for one message of that payload. */
struct kapi_skb *kapi_nlmsg_new(uint32_t payload);
/* nlmsg_put: appends the 16-byte header (fill bytes zeroed) and returns its
 * address, or null when the buffer has no room. */
void *kapi_nlmsg_put(struct kapi_skb *skb, uint32_t portid, uint32_t seq, int type,
		     uint32_t payload, int flags);
void kapi_kfree_skb(struct kapi_skb *skb);
/* skb_get: one more reference, released by kapi_kfree_skb. */
struct kapi_skb *kapi_skb_get(struct kapi_skb *skb);
/* netlink_unicast(sock, skb, portid, MSG_DONTWAIT); consumes skb. */
int kapi_netlink_unicast(struct kapi_sock *sock, struct kapi_skb *skb, uint32_t portid);
/* netlink_broadcast(sock, skb, portid, group, GFP_ATOMIC); consumes skb. */
int kapi_netlink_broadcast(struct kapi_sock *sock, struct kapi_skb *skb, uint32_t portid,
			   uint32_t group);
/* netlink_has_listeners(sock, group): some user socket is subscribed. */
int kapi_netlink_has_listeners(struct kapi_sock *sock, uint32_t group);
/* skb->data and skb->len. */
void *kapi_skb_data(struct kapi_skb *skb);
uint32_t kapi_skb_len(const struct kapi_skb *skb);
/* NETLINK_CB(skb).portid: the sending socket's port, 0 for the kernel. */
uint32_t kapi_skb_portid(const struct kapi_skb *skb);
/* The three at once, for the input path: returned by value, in registers
 * where the ABI allows. */
struct kapi_skb_fields {
	void *data;
	uint32_t len;
	uint32_t portid;
};
struct kapi_skb_fields kapi_skb_view(struct kapi_skb *skb);

/* Who sent a buffer, for the access policy; all ids as the initial
 * namespace sees them. NETLINK_CB(skb).creds: the sending process's tgid,
 * uid and gid, as its sendmsg stamped them. */
void kapi_skb_creds(const struct kapi_skb *skb, uint32_t *pid, uint32_t *uid, uint32_t *gid);
/* The file credentials of the sending socket (NETLINK_CB(skb).sk's
 * sk_socket->file->f_cred), that is of whoever opened it: euid and egid.
 * -1 when the socket has no file (the kernel's own), else 0. */
int kapi_skb_opener(const struct kapi_skb *skb, uint32_t *uid, uint32_t *gid);
/* groups_search over the opener's supplementary groups: 1 or 0. */
int kapi_skb_opener_in_group(const struct kapi_skb *skb, uint32_t gid);
/* in_group_p(gid): the calling thread's fsgid or one of its supplementary
 * groups, 1 or 0. */
int kapi_in_group_p(uint32_t gid);

/* Called (in atomic context) when a user socket of the protocol is
 * released; portid is the port it was bound to. */
typedef void (*kapi_release_fn)(uint32_t portid);
int kapi_netlink_notifier_register(int protocol, kapi_release_fn fn);
void kapi_netlink_notifier_unregister(void);

/* Mutexes. The two the binding keeps for itself are the kernel's statics;
 * one per context lock word is allocated. */
struct kapi_mutex;
enum kapi_static_mutex {
	KAPI_MUTEX_LUMO = 0,        /* the netlink input path's "&lumo_lock" */
	KAPI_MUTEX_REGISTRY = 1,    /* the core's registry lock */
	KAPI_MUTEX_LOG_SERVICE = 2, /* the log service's socket; taken last */
};
struct kapi_mutex *kapi_mutex_static(enum kapi_static_mutex which);
void kapi_mutex_init(struct kapi_mutex *m, const char *name);
/* The roles of allocated mutexes: a kernel's lock checker gets one class
 * per role (a context's main_lock is taken under its log_lock). */
enum kapi_mutex_role {
	KAPI_MUTEX_CTX_MAIN = 0,
	KAPI_MUTEX_CTX_LOG = 1,
};
struct kapi_mutex *kapi_mutex_alloc(const char *name,
				    enum kapi_mutex_role role); /* null on failure */
void kapi_mutex_free(struct kapi_mutex *m);
void kapi_mutex_lock(struct kapi_mutex *m);
void kapi_mutex_unlock(struct kapi_mutex *m);

/* The calling thread (current), as an opaque identity. */
const void *kapi_current(void);
/* usleep_range(min_us, max_us): sleeps, so never in atomic context. */
void kapi_sleep_us(uint32_t min_us, uint32_t max_us);

/* crc32_be(crc, p, len) of <linux/crc32.h>: the big-endian CRC-32 shift
 * register carried over len bytes, with no inversion on either side (the
 * frame checksum is ~kapi_crc32_be(~0, p, len)). */
uint32_t kapi_crc32_be(uint32_t crc, const void *p, size_t len);

/* netlink_capable(skb, CAP_NET_ADMIN), 1 or 0: the process that opened the
 * sending socket had the capability then, and the sending thread has it
 * now (root has it). Only on the input path, where the sender is running. */
int kapi_netlink_capable_net_admin(const struct kapi_skb *skb);
/* sock_i_uid(NETLINK_CB(skb).sk): the uid that opened the sending socket,
 * as the initial namespace sees it. Only on the input path. */
uint32_t kapi_skb_sock_uid(const struct kapi_skb *skb);
/* capable(CAP_NET_ADMIN) for the calling thread, 1 or 0 (root has it): for
 * klumo-sim's sends between user sockets, which carry no message to ask
 * netlink_capable about. */
int kapi_capable_net_admin(void);
/* The calling thread's effective uid, as the initial namespace sees it. */
uint32_t kapi_current_euid(void);
/* current_egid() and task_tgid_vnr(current): the calling thread's. */
uint32_t kapi_current_egid(void);
uint32_t kapi_current_tgid(void);

/* A user socket held by reference: sock_hold(NETLINK_CB(skb).sk) on the
 * input path, sock_put to let go (safe in atomic context). */
struct kapi_usock;
struct kapi_usock *kapi_skb_sock_hold(const struct kapi_skb *skb);
void kapi_sock_put(struct kapi_usock *sk);
/* sock_queue_rcv_skb(sk, skb): into that very socket's receive queue,
 * whatever port it is or was bound to; once the socket is closed the
 * buffer waits there for the socket's end. Consumes skb; 0, or a negative
 * errno (-ENOMEM when its queue is full). */
int kapi_sock_queue_rcv_skb(struct kapi_usock *sk, struct kapi_skb *skb);

/* kmalloc(size, GFP_ATOMIC) / kfree; large blocks may come from the page
 * allocator. */
void *kapi_alloc_atomic(size_t size);
void kapi_free(void *ptr);

/* printk with no level of its own, and vsnprintf. */
int kapi_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* printk_ratelimited: the line is dropped while its call site prints
 * faster than the kernel's default rate, a burst of 10 in 5 s. The macro
 * keeps one budget per call site; here each site passes a number of its
 * own, under KAPI_RATELIMIT_SITES. For lines that input from outside the
 * kernel can trigger. */
#define KAPI_RATELIMIT_SITES 8u
void kapi_printk_ratelimited(unsigned int site, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
int kapi_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);

/* Wall clock in whole seconds (do_gettimeofday / ktime_get_real_seconds). */
int64_t kapi_wall_seconds(void);
/* rtc_time_to_tm / rtc_time64_to_tm: the first six fields of struct
 * rtc_time (sec, min, hour, mday, mon, year), in that order. */
void kapi_time_to_tm(uint32_t seconds, int32_t out[6]);

/* An ordered workqueue: items run one at a time, in queueing order, on a
 * kernel thread that holds none of the binding's locks. */
struct kapi_workqueue;
typedef void (*kapi_work_fn)(void *arg);
struct kapi_workqueue *kapi_workqueue_create(const char *name);
/* Runs everything still queued, then frees the queue. */
void kapi_workqueue_destroy(struct kapi_workqueue *wq);
/* Queues fn(arg); the item is allocated atomically. 0, or -1. */
int kapi_workqueue_queue(struct kapi_workqueue *wq, kapi_work_fn fn, void *arg);

#ifdef __cplusplus
}
#endif

#endif
