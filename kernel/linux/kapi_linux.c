// SPDX-License-Identifier: GPL-2.0
/*
 * kernel/kapi.h over the real kernel: each function is the one kernel call
 * it is named after. Kept free of any decision of the bus; those live in
 * the binding (kernel/ C++), which sees none of these headers.
 *
 * One source serves Linux 3.10 (the device) and current kernels; the
 * version guards below are the only places where they differ.
 */
#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/capability.h>
#include <linux/cred.h>
#include <linux/uidgid.h>
#include <linux/user_namespace.h>
#include <linux/workqueue.h>
#include <linux/notifier.h>
#include <linux/netlink.h>
#include <linux/skbuff.h>
#include <linux/rtc.h>
#include <linux/ratelimit.h>
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/net.h>
#include <linux/crc32.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/netlink.h>
#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 19, 0)
#include <linux/time.h>
#endif

#include "kapi.h"

/*
 * Opaque types of kapi.h: the binding holds only pointers to these, which
 * are the kernel's own objects cast (sockets, buffers) or small wrappers
 * (mutexes, work items).
 */
static inline struct sock *to_sock(struct kapi_sock *s) { return (struct sock *)s; }

static inline struct sk_buff *to_skb(struct kapi_skb *s) { return (struct sk_buff *)s; }

static inline const struct sk_buff *to_cskb(const struct kapi_skb *s) {
	return (const struct sk_buff *)s;
}

/* ------------------------------------------------------------------ */
/* Netlink kernel socket                                               */

/*
 * The kernel calls input with a struct sk_buff *; the binding's callback
 * takes the opaque type. A trampoline keeps the call through a pointer of
 * the right type (no function-pointer casts for CFI to trip over). There
 * is one socket at a time, so one slot suffices.
 */
static kapi_input_fn kapi_nl_input_fn;

static void kapi_nl_input(struct sk_buff *skb) {
	if (kapi_nl_input_fn)
		kapi_nl_input_fn((struct kapi_skb *)skb);
}

struct kapi_sock *kapi_netlink_kernel_create(int protocol, unsigned int groups, unsigned int flags,
					     kapi_input_fn input) {
	struct netlink_kernel_cfg cfg = {
		.groups = groups,
		.input = kapi_nl_input,
	};

	if (flags & KAPI_NL_CFG_F_NONROOT_RECV)
		cfg.flags |= NL_CFG_F_NONROOT_RECV;
	if (flags & KAPI_NL_CFG_F_NONROOT_SEND)
		cfg.flags |= NL_CFG_F_NONROOT_SEND;
	/* Set before the socket exists: input can start at once. */
	kapi_nl_input_fn = input;
	return (struct kapi_sock *)netlink_kernel_create(&init_net, protocol, &cfg);
}

void kapi_netlink_kernel_release(struct kapi_sock *sock) { netlink_kernel_release(to_sock(sock)); }

struct kapi_skb *kapi_nlmsg_new(uint32_t payload) {
	return (struct kapi_skb *)nlmsg_new(payload, GFP_ATOMIC);
}

void *kapi_nlmsg_put(struct kapi_skb *skb, uint32_t portid, uint32_t seq, int type,
		     uint32_t payload, int flags) {
	return nlmsg_put(to_skb(skb), portid, seq, type, payload, flags);
}

void kapi_kfree_skb(struct kapi_skb *skb) { kfree_skb(to_skb(skb)); }

struct kapi_skb *kapi_skb_get(struct kapi_skb *skb) {
	return (struct kapi_skb *)skb_get(to_skb(skb));
}

int kapi_netlink_unicast(struct kapi_sock *sock, struct kapi_skb *skb, uint32_t portid) {
	return netlink_unicast(to_sock(sock), to_skb(skb), portid, MSG_DONTWAIT);
}

int kapi_netlink_broadcast(struct kapi_sock *sock, struct kapi_skb *skb, uint32_t portid,
			   uint32_t group) {
	return netlink_broadcast(to_sock(sock), to_skb(skb), portid, group, GFP_ATOMIC);
}

int kapi_netlink_has_listeners(struct kapi_sock *sock, uint32_t group) {
	return netlink_has_listeners(to_sock(sock), group);
}

void *kapi_skb_data(struct kapi_skb *skb) { return to_skb(skb)->data; }

uint32_t kapi_skb_len(const struct kapi_skb *skb) { return to_cskb(skb)->len; }

uint32_t kapi_skb_portid(const struct kapi_skb *skb) {
	/* Named portid since 3.7, so 3.10 and later agree. */
	return NETLINK_CB(to_cskb(skb)).portid;
}

struct kapi_skb_fields kapi_skb_view(struct kapi_skb *skb) {
	struct kapi_skb_fields v = {
		.data = to_skb(skb)->data,
		.len = to_skb(skb)->len,
		.portid = NETLINK_CB(to_skb(skb)).portid,
	};

	return v;
}

/* ------------------------------------------------------------------ */
/* Who sent a buffer                                                   */

void kapi_skb_creds(const struct kapi_skb *skb, uint32_t *pid, uint32_t *uid, uint32_t *gid) {
	const struct scm_creds *c = &NETLINK_CB(to_cskb(skb)).creds;

	*pid = c->pid;
	*uid = from_kuid_munged(&init_user_ns, c->uid);
	*gid = from_kgid_munged(&init_user_ns, c->gid);
}

/* The opener's credentials; null for a socket without a file. */
static const struct cred *kapi_opener_cred(const struct kapi_skb *skb) {
	const struct sock *sk = NETLINK_CB(to_cskb(skb)).sk;

	if (!sk || !sk->sk_socket || !sk->sk_socket->file)
		return NULL;
	return sk->sk_socket->file->f_cred;
}

int kapi_skb_opener(const struct kapi_skb *skb, uint32_t *uid, uint32_t *gid) {
	const struct cred *c = kapi_opener_cred(skb);

	if (!c)
		return -1;
	*uid = from_kuid_munged(&init_user_ns, c->euid);
	*gid = from_kgid_munged(&init_user_ns, c->egid);
	return 0;
}

/* groups_search is not exported (3.10, 6.1): the same walk by hand. The
 * file's credentials live as long as the file, which the sender holds for
 * the whole delivery. */
int kapi_skb_opener_in_group(const struct kapi_skb *skb, uint32_t gid) {
	const struct cred *c = kapi_opener_cred(skb);
	kgid_t g = make_kgid(&init_user_ns, gid);
	int i;

	if (!c || !c->group_info || !gid_valid(g))
		return 0;
	for (i = 0; i < c->group_info->ngroups; i++) {
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 9, 0)
		if (gid_eq(c->group_info->gid[i], g))
			return 1;
#else
		if (gid_eq(GROUP_AT(c->group_info, i), g))
			return 1;
#endif
	}
	return 0;
}

int kapi_in_group_p(uint32_t gid) {
	kgid_t g = make_kgid(&init_user_ns, gid);

	return gid_valid(g) && in_group_p(g) ? 1 : 0;
}

/* ------------------------------------------------------------------ */
/* Release notifier                                                    */

static kapi_release_fn kapi_release_cb;
static int kapi_release_protocol;

static int kapi_netlink_event(struct notifier_block *nb, unsigned long event, void *ptr) {
	/* struct netlink_notify: net, portid, protocol since 3.7. */
	struct netlink_notify *n = ptr;

	if (event != NETLINK_URELEASE || !kapi_release_cb)
		return NOTIFY_DONE;
	/* Ports are per namespace; the bus socket lives in init_net only. */
	if (n->protocol != kapi_release_protocol || !net_eq(n->net, &init_net))
		return NOTIFY_DONE;
	kapi_release_cb(n->portid);
	return NOTIFY_DONE;
}

static struct notifier_block kapi_netlink_nb = {
	.notifier_call = kapi_netlink_event,
};

int kapi_netlink_notifier_register(int protocol, kapi_release_fn fn) {
	/* Set before registering; the chain's lock orders them for readers. */
	kapi_release_protocol = protocol;
	kapi_release_cb = fn;
	return netlink_register_notifier(&kapi_netlink_nb);
}

void kapi_netlink_notifier_unregister(void) {
	/* Returns once no callback runs any more (RCU or rwsem inside). */
	netlink_unregister_notifier(&kapi_netlink_nb);
	kapi_release_cb = NULL;
}

/* ------------------------------------------------------------------ */
/* Mutexes                                                             */

struct kapi_mutex {
	struct mutex m;
};

/*
 * The two mutexes the binding keeps for itself. Initialised statically so
 * that they work even before kapi_mutex_init gives them their names.
 */
static struct kapi_mutex kapi_lumo_lock = {
	.m = __MUTEX_INITIALIZER(kapi_lumo_lock.m),
};
static struct kapi_mutex kapi_registry_lock = {
	.m = __MUTEX_INITIALIZER(kapi_registry_lock.m),
};
static struct kapi_mutex kapi_log_service_lock = {
	.m = __MUTEX_INITIALIZER(kapi_log_service_lock.m),
};

struct kapi_mutex *kapi_mutex_static(enum kapi_static_mutex which) {
	switch (which) {
	case KAPI_MUTEX_LUMO:
		return &kapi_lumo_lock;
	case KAPI_MUTEX_REGISTRY:
		return &kapi_registry_lock;
	case KAPI_MUTEX_LOG_SERVICE:
		return &kapi_log_service_lock;
	}
	return NULL;
}

/*
 * One lock class per lock role, each from a static key (every kernel
 * version takes those; dynamic keys came only in 5.1). One class per
 * call site would lump all allocated mutexes together, and the core takes
 * a context's main_lock while holding its log_lock, which lockdep would
 * then report as recursive locking.
 */
static struct lock_class_key kapi_lumo_key, kapi_registry_key, kapi_log_service_key;
static struct lock_class_key kapi_ctx_main_key, kapi_ctx_log_key;

static struct lock_class_key *kapi_mutex_key(const struct kapi_mutex *m) {
	if (m == &kapi_lumo_lock)
		return &kapi_lumo_key;
	if (m == &kapi_log_service_lock)
		return &kapi_log_service_key;
	return &kapi_registry_key;
}

void kapi_mutex_init(struct kapi_mutex *m, const char *name) {
	__mutex_init(&m->m, name, kapi_mutex_key(m));
}

struct kapi_mutex *kapi_mutex_alloc(const char *name, enum kapi_mutex_role role) {
	/* Lock words are set up on the core's non-blocking paths. */
	struct kapi_mutex *m = kmalloc(sizeof(*m), GFP_ATOMIC);

	if (!m)
		return NULL;
	__mutex_init(&m->m, name,
		     role == KAPI_MUTEX_CTX_LOG ? &kapi_ctx_log_key : &kapi_ctx_main_key);
	return m;
}

void kapi_mutex_free(struct kapi_mutex *m) {
	if (m) {
		mutex_destroy(&m->m);
		kfree(m);
	}
}

void kapi_mutex_lock(struct kapi_mutex *m) { mutex_lock(&m->m); }

void kapi_mutex_unlock(struct kapi_mutex *m) { mutex_unlock(&m->m); }

const void *kapi_current(void) { return current; }

void kapi_sleep_us(uint32_t min_us, uint32_t max_us) {
	might_sleep();
	usleep_range(min_us, max_us);
}

/* The frame checksum is the kernel's own crc32_be; a kernel without the
 * CRC-32 library has nothing to link it against. */
#if !IS_ENABLED(CONFIG_CRC32)
#error "klumo needs a kernel configured with CONFIG_CRC32"
#endif

u32 kapi_crc32_be(u32 crc, const void *p, size_t len) { return crc32_be(crc, p, len); }

int kapi_netlink_capable_net_admin(const struct kapi_skb *skb) {
	return netlink_capable(to_cskb(skb), CAP_NET_ADMIN) ? 1 : 0;
}

uint32_t kapi_skb_sock_uid(const struct kapi_skb *skb) {
	return from_kuid_munged(&init_user_ns, sock_i_uid(NETLINK_CB(to_cskb(skb)).sk));
}

int kapi_capable_net_admin(void) { return capable(CAP_NET_ADMIN) ? 1 : 0; }

uint32_t kapi_current_euid(void) { return from_kuid_munged(&init_user_ns, current_euid()); }

uint32_t kapi_current_egid(void) { return from_kgid_munged(&init_user_ns, current_egid()); }

uint32_t kapi_current_tgid(void) { return task_tgid_vnr(current); }

/* ------------------------------------------------------------------ */
/* User sockets by reference                                           */

struct kapi_usock *kapi_skb_sock_hold(const struct kapi_skb *skb) {
	struct sock *sk = NETLINK_CB(to_cskb(skb)).sk;

	sock_hold(sk);
	return (struct kapi_usock *)sk;
}

void kapi_sock_put(struct kapi_usock *sk) { sock_put((struct sock *)sk); }

int kapi_sock_queue_rcv_skb(struct kapi_usock *sk, struct kapi_skb *skb) {
	int r = sock_queue_rcv_skb((struct sock *)sk, to_skb(skb));

	if (r < 0)
		kfree_skb(to_skb(skb));
	return r;
}

/* ------------------------------------------------------------------ */
/* Memory                                                              */

void *kapi_alloc_atomic(size_t size) {
	gfp_t gfp = GFP_ATOMIC;

	/*
	 * Above a page kmalloc hands the request to the page allocator
	 * (a context is about 25 KiB). The core answers a failure with its
	 * own error code, so the allocator's warning would only be noise.
	 */
	if (size > PAGE_SIZE)
		gfp |= __GFP_NOWARN;
	return kmalloc(size, gfp);
}

void kapi_free(void *ptr) { kfree(ptr); }

/* ------------------------------------------------------------------ */
/* Printing and time                                                   */

int kapi_printk(const char *fmt, ...) {
	va_list args;
	int r;

	va_start(args, fmt);
	r = vprintk(fmt, args);
	va_end(args);
	return r;
}

/*
 * printk_ratelimited takes its arguments as a macro, with a state of its
 * own at each call site; with a va_list the same is kept by hand, one state
 * per site number.
 */
static struct ratelimit_state kapi_ratelimits[KAPI_RATELIMIT_SITES] = {
	[0 ... KAPI_RATELIMIT_SITES - 1] =
		{
			.lock = __RAW_SPIN_LOCK_UNLOCKED(kapi_ratelimits.lock),
			.interval = DEFAULT_RATELIMIT_INTERVAL,
			.burst = DEFAULT_RATELIMIT_BURST,
		},
};

void kapi_printk_ratelimited(unsigned int site, const char *fmt, ...) {
	va_list args;

	if (site >= KAPI_RATELIMIT_SITES)
		site = KAPI_RATELIMIT_SITES - 1;
	if (!__ratelimit(&kapi_ratelimits[site]))
		return;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

int kapi_vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
	return vsnprintf(buf, size, fmt, args);
}

int64_t kapi_wall_seconds(void) {
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 19, 0)
	return ktime_get_real_seconds();
#else
	struct timeval tv;

	do_gettimeofday(&tv);
	return tv.tv_sec;
#endif
}

void kapi_time_to_tm(uint32_t seconds, int32_t out[6]) {
	struct rtc_time tm;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 19, 0)
	rtc_time64_to_tm((time64_t)seconds, &tm);
#else
	/* unsigned long is 32 bits on the device: no wrap beyond u32. */
	rtc_time_to_tm(seconds, &tm);
#endif
	out[0] = tm.tm_sec;
	out[1] = tm.tm_min;
	out[2] = tm.tm_hour;
	out[3] = tm.tm_mday;
	out[4] = tm.tm_mon;
	out[5] = tm.tm_year;
}

/* ------------------------------------------------------------------ */
/* Ordered workqueue                                                   */

struct kapi_workqueue {
	struct workqueue_struct *wq;
};

struct kapi_work {
	struct work_struct work;
	kapi_work_fn fn;
	void *arg;
};

static void kapi_work_run(struct work_struct *work) {
	struct kapi_work *w = container_of(work, struct kapi_work, work);

	w->fn(w->arg);
	kfree(w);
}

struct kapi_workqueue *kapi_workqueue_create(const char *name) {
	struct kapi_workqueue *q = kmalloc(sizeof(*q), GFP_KERNEL);

	if (!q)
		return NULL;
	q->wq = alloc_ordered_workqueue("%s", 0, name);
	if (!q->wq) {
		kfree(q);
		return NULL;
	}
	return q;
}

void kapi_workqueue_destroy(struct kapi_workqueue *q) {
	if (!q)
		return;
	/* Drains the queue (items queued by running items included). */
	destroy_workqueue(q->wq);
	kfree(q);
}

int kapi_workqueue_queue(struct kapi_workqueue *q, kapi_work_fn fn, void *arg) {
	/* Queued from send paths that hold the core's locks: no sleeping. */
	struct kapi_work *w = kmalloc(sizeof(*w), GFP_ATOMIC);

	if (!w)
		return -1;
	INIT_WORK(&w->work, kapi_work_run);
	w->fn = fn;
	w->arg = arg;
	queue_work(q->wq, &w->work);
	return 0;
}
