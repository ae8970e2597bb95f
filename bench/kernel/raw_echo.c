// SPDX-License-Identifier: GPL-2.0
/*
 * The benchmark's baseline: plain netlink on its own protocol, with no bus
 * on it. An echo answers each message with its payload; a publish sends
 * one message of a frame's size to every subscribed port, timed inside the
 * kernel, as klumo's publish is. It also times the kernel's crc32_be
 * alone, the pass klumo.ko makes over each frame it takes and each it
 * sends.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/ktime.h>
#include <linux/hrtimer.h> /* ktime_get() on 3.10 */
#include <linux/crc32.h>
#include <linux/mutex.h>
#include <linux/skbuff.h>
#include <linux/netlink.h>
#include <net/sock.h>
#include <net/netlink.h>
#include <net/net_namespace.h>

#include "bench_ids.h"

static struct sock *raw_sock;
static DEFINE_MUTEX(raw_lock);
static u32 raw_subs[BENCH_RAW_MAX_SUBS];
static int raw_sub_count;
static u8 raw_payload[8192 + 24];
static volatile u32 raw_crc_sink;

/* ktime_get_ns() is 3.17's; this reads the same clock on 3.10. */
static u64 raw_now_ns(void) { return ktime_to_ns(ktime_get()); }

static int raw_send(u32 port, int type, const void *data, u32 len) {
	struct sk_buff *skb = nlmsg_new(len, GFP_ATOMIC);
	struct nlmsghdr *nlh;

	if (!skb)
		return -ENOMEM;
	nlh = nlmsg_put(skb, 0, 0, type, len, 0);
	if (!nlh) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	memcpy(nlmsg_data(nlh), data, len);
	return netlink_unicast(raw_sock, skb, port, MSG_DONTWAIT);
}

static void raw_input(struct sk_buff *skb) {
	struct nlmsghdr *nlh = nlmsg_hdr(skb);
	u32 port = NETLINK_CB(skb).portid, len, size = 0, reps = 0, out[2], crc = 0;
	u64 t0, dt;
	int i;

	if (skb->len < NLMSG_HDRLEN || nlh->nlmsg_len < NLMSG_HDRLEN || nlh->nlmsg_len > skb->len)
		return;
	len = nlh->nlmsg_len - NLMSG_HDRLEN;
	mutex_lock(&raw_lock);
	switch (nlh->nlmsg_type) {
	case BENCH_RAW_ECHO:
		raw_send(port, BENCH_RAW_ECHO, nlmsg_data(nlh), len);
		break;
	case BENCH_RAW_SUBSCRIBE:
		if (raw_sub_count < BENCH_RAW_MAX_SUBS)
			raw_subs[raw_sub_count++] = port;
		break;
	case BENCH_RAW_PUBLISH:
		if (len >= 4)
			memcpy(&size, nlmsg_data(nlh), 4);
		if (size > 8192)
			size = 8192;
		t0 = raw_now_ns();
		for (i = 0; i < raw_sub_count; ++i)
			raw_send(raw_subs[i], BENCH_RAW_PUBLISH, raw_payload, size + 24);
		dt = raw_now_ns() - t0;
		out[0] = (u32)dt;
		out[1] = (u32)(dt >> 32);
		raw_send(port, BENCH_RAW_PUBLISH, out, sizeof out);
		break;
	case BENCH_RAW_CRC:
		if (len >= 8) {
			memcpy(&size, nlmsg_data(nlh), 4);
			memcpy(&reps, (u8 *)nlmsg_data(nlh) + 4, 4);
		}
		if (size > sizeof raw_payload)
			size = sizeof raw_payload;
		t0 = raw_now_ns();
		for (i = 0; i < (int)reps; ++i)
			crc = crc32_be(crc, raw_payload, size); /* each pass needs the last */
		dt = raw_now_ns() - t0;
		out[0] = (u32)dt;
		out[1] = (u32)(dt >> 32);
		raw_crc_sink = crc; /* keeps the passes */
		raw_send(port, BENCH_RAW_CRC, out, sizeof out);
		break;
	}
	mutex_unlock(&raw_lock);
}

static int __init raw_echo_init(void) {
	struct netlink_kernel_cfg cfg = {
		.input = raw_input,
		.flags = NL_CFG_F_NONROOT_RECV | NL_CFG_F_NONROOT_SEND,
	};

	memset(raw_payload, 0x5a, sizeof raw_payload);
	raw_sock = netlink_kernel_create(&init_net, BENCH_RAW_PROTOCOL, &cfg);
	return raw_sock ? 0 : -ENOMEM;
}

static void __exit raw_echo_exit(void) { netlink_kernel_release(raw_sock); }

module_init(raw_echo_init);
module_exit(raw_echo_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("raw netlink echo for the klumo benchmark");
