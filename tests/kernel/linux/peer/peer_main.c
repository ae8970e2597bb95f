// SPDX-License-Identifier: GPL-2.0
/*
 * A module of another team, as far as klumo can tell: it uses nothing but
 * the ten exports of <klumo/msg.h>. User-space tests drive it with bus
 * messages (peer_ids.h) and read its answers.
 */
#include <linux/version.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/atomic.h>
#include <linux/completion.h>
#include <linux/kthread.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 11, 0)
#include <linux/sched/task.h> /* get/put_task_struct since 4.11 */
#else
#include <linux/sched.h>
#endif
#include <linux/delay.h>
#include <linux/slab.h>

#include <klumo/msg.h>
#include "peer_ids.h"

#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 13, 0)
/* reinit_completion arrived in 3.13; INIT_COMPLETION did the same before. */
#define reinit_completion(c) INIT_COMPLETION(*(c))
#endif

/*
 * For the test of the test harness only: at load, C++ code of this module
 * reads a freed block. A kernel with KASAN must report it, and the VM test
 * must count that report as a failure.
 */
static bool test_use_after_free;
module_param(test_use_after_free, bool, 0444);
MODULE_PARM_DESC(test_use_after_free, "test only: read freed memory at load");

uint32_t klumo_peer_read_freed(const uint32_t *freed);

static atomic_t peer_bait_count = ATOMIC_INIT(0);
static atomic_t peer_self_count = ATOMIC_INIT(0);
static atomic_t peer_echo_count = ATOMIC_INIT(0);
/* Who asked for the self-publish; handlers run one at a time. */
static u32 peer_self_requester;

static u32 word(const void *payload, u32 length, u32 index) {
	u32 w = 0;

	if (payload && length >= (index + 1) * 4)
		memcpy(&w, (const u8 *)payload + index * 4, 4);
	return w;
}

static void reply(u32 id, const u32 *words, u32 count, u32 dst) {
	int r = msg_sendto(id, words, count * 4, dst);

	if (r)
		printk(KERN_INFO "klumo_peer: reply %u to %u: %d\n", id, dst, r);
}

static int on_echo(struct msg_ctx *ctx, const void *payload, u32 length, u32 sender) {
	u32 out[2 + PEER_ECHO_MAX / 4] = {sender, length};
	u32 n = min_t(u32, length, PEER_ECHO_MAX);

	atomic_inc(&peer_echo_count);
	if (payload)
		memcpy(out + 2, payload, n);
	reply(PEER_ID_ECHO_REPLY, out, 2 + (n + 3) / 4, sender);
	return 0;
}

static int on_publish(struct msg_ctx *ctx, const void *payload, u32 length, u32 sender) {
	u32 topic = word(payload, length, 0);
	u32 result;

	if (length < 4)
		return -1;
	result = msg_send(topic, (const u8 *)payload + 4, length - 4);
	reply(PEER_ID_PUBLISH_REPLY, &result, 1, sender);
	return 0;
}

static int on_log(struct msg_ctx *ctx, const void *payload, u32 length, u32 sender) {
	u32 level = word(payload, length, 0);
	u32 value = word(payload, length, 1);
	u32 result =
		msg_push_log(level, PEER_LOG_NAME, value, "log from %u value %u", sender, value);

	reply(PEER_ID_LOG_REPLY, &result, 1, sender);
	return 0;
}

static int on_self(struct msg_ctx *ctx, const void *payload, u32 length, u32 sender) {
	u32 seq = word(payload, length, 0);
	u32 count = clamp_t(u32, word(payload, length, 1), 1, 1000);
	u32 i, r, result = 0;

	peer_self_requester = sender;
	/* Runs inside klumo's input path: the frames to ourselves must come
	 * back later, not here. */
	for (i = 0; i < count; i++, seq++) {
		r = msg_send(PEER_ID_SELF_TOPIC, &seq, 4);
		if (r && !result)
			result = r;
	}
	reply(PEER_ID_SELF_REPLY, &result, 1, sender);
	return 0;
}

static int on_self_topic(struct msg_ctx *ctx, const void *payload, u32 length, u32 sender) {
	u32 out[3] = {sender, word(payload, length, 0), 0};

	out[2] = atomic_inc_return(&peer_self_count);
	if (peer_self_requester)
		reply(PEER_ID_SELF_DONE, out, 3, peer_self_requester);
	return 0;
}

/* At most one burst thread at a time. Its task is kept referenced, so that
 * the next burst and the unload can wait until it has left this module. */
static struct task_struct *peer_burst_task;
static DECLARE_COMPLETION(peer_burst_done);
static u32 peer_burst_count, peer_burst_requester;

static int peer_burst(void *unused) {
	u32 i, failed = 0, out[2];

	for (i = 0; i < peer_burst_count; i++) {
		out[0] = i;
		out[1] = peer_burst_count;
		/* From a thread of our own, concurrently with the input path. */
		if (msg_send(PEER_ID_BURST_TOPIC, out, sizeof(out)))
			failed++;
		msg_push_log(1, PEER_LOG_NAME, i, "burst %u", i);
		if (i % 16 == 15)
			usleep_range(1000, 2000);
	}
	out[0] = i;
	out[1] = failed;
	reply(PEER_ID_BURST_DONE, out, 2, peer_burst_requester);
	complete(&peer_burst_done);
	return 0;
}

static void peer_burst_reap(void) {
	if (peer_burst_task) {
		kthread_stop(peer_burst_task);
		put_task_struct(peer_burst_task);
		peer_burst_task = NULL;
	}
}

static int on_burst(struct msg_ctx *ctx, const void *payload, u32 length, u32 sender) {
	u32 result = 1;
	struct task_struct *t;

	if (!peer_burst_task || completion_done(&peer_burst_done)) {
		peer_burst_reap();
		reinit_completion(&peer_burst_done);
		peer_burst_count = word(payload, length, 0);
		peer_burst_requester = sender;
		t = kthread_create(peer_burst, NULL, "klumo_peer_burst");
		if (IS_ERR(t)) {
			result = 2;
		} else {
			get_task_struct(t);
			peer_burst_task = t;
			wake_up_process(t);
			result = 0;
		}
	}
	reply(PEER_ID_BURST_REPLY, &result, 1, sender);
	return 0;
}

static int on_stats(struct msg_ctx *ctx, const void *payload, u32 length, u32 sender) {
	u32 out[3] = {
		atomic_read(&peer_bait_count),
		atomic_read(&peer_self_count),
		atomic_read(&peer_echo_count),
	};

	reply(PEER_ID_STATS_REPLY, out, 3, sender);
	return 0;
}

static int on_bait(struct msg_ctx *ctx, const void *payload, u32 length, u32 sender) {
	atomic_inc(&peer_bait_count);
	return 0;
}

static int on_time(struct msg_ctx *ctx, const void *payload, u32 length, u32 sender) {
	int32_t t, tm[6] = {0}, keep[6] = {-7, -7, -7, -7, -7, -7};
	u32 out[8];
	int i, nulls_ok;

	t = k_time(&t);
	nulls_ok = k_time(NULL) == 0 && !k_localtime(NULL, tm) && !k_localtime(&t, NULL) &&
		   !k_localtime(NULL, keep);
	for (i = 0; i < 6; i++)
		nulls_ok = nulls_ok && keep[i] == -7;
	if (k_localtime(&t, tm) != tm)
		nulls_ok = 0;
	out[0] = t;
	for (i = 0; i < 6; i++)
		out[1 + i] = tm[i];
	out[7] = nulls_ok;
	reply(PEER_ID_TIME_REPLY, out, 8, sender);
	return 0;
}

static int on_extra(struct msg_ctx *ctx, const void *payload, u32 length, u32 sender) {
	reply(PEER_ID_EXTRA_REPLY, &sender, 1, sender);
	return 0;
}

/* A kernel-side module attaching and detaching at run time, on the
 * requester's thread. */
static int on_attach(struct msg_ctx *ctx, const void *payload, u32 length, u32 sender) {
	u32 result = word(payload, length, 0) ? msg_attach_handler(PEER_ID_EXTRA, on_extra)
					      : msg_detach_handler(PEER_ID_EXTRA, on_extra);

	reply(PEER_ID_ATTACH_REPLY, &result, 1, sender);
	return 0;
}

static const struct {
	u32 id;
	msg_handler_fn fn;
} peer_handlers[] = {
	{PEER_ID_ECHO, on_echo},
	{PEER_ID_PUBLISH, on_publish},
	{PEER_ID_LOG, on_log},
	{PEER_ID_SELF, on_self},
	{PEER_ID_STATS, on_stats},
	{PEER_ID_BAIT, on_bait},
	{PEER_ID_TIME, on_time},
	{PEER_ID_BURST, on_burst},
	{PEER_ID_SELF_TOPIC, on_self_topic},
	{PEER_ID_ATTACH, on_attach},
};

static void peer_detach(int count) {
	while (count-- > 0)
		msg_detach_handler(peer_handlers[count].id, peer_handlers[count].fn);
}

static int __init klumo_peer_init(void) {
	u32 seq = 0;
	int i, r;

	if (test_use_after_free) {
		u32 *block = kmalloc(16, GFP_KERNEL);

		if (block) {
			kfree(block);
			printk(KERN_INFO "klumo_peer: read after free: %u\n",
			       klumo_peer_read_freed(block));
		}
	}

	for (i = 0; i < ARRAY_SIZE(peer_handlers); i++) {
		r = msg_attach_handler(peer_handlers[i].id, peer_handlers[i].fn);
		if (r) {
			printk(KERN_ERR "klumo_peer: attach %u: %d\n", peer_handlers[i].id, r);
			peer_detach(i);
			return -EINVAL;
		}
	}
	/* A publish to ourselves from the loader's thread, outside any input
	 * path: counted by on_self_topic once it comes back. */
	r = msg_send(PEER_ID_SELF_TOPIC, &seq, 4);
	printk(KERN_INFO "klumo_peer: loaded, fd %d, self publish %d, debug %d\n", msg_get_fd(), r,
	       msg_debug(2, PEER_LOG_NAME, 0, "loaded"));
	return 0;
}

static void __exit klumo_peer_exit(void) {
	msg_detach_handler(PEER_ID_EXTRA, on_extra); /* if still attached */
	peer_detach(ARRAY_SIZE(peer_handlers));
	peer_burst_reap();
}

module_init(klumo_peer_init);
module_exit(klumo_peer_exit);

MODULE_DESCRIPTION("klumo test peer");
MODULE_LICENSE("GPL");
