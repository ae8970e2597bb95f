// SPDX-License-Identifier: GPL-2.0
/*
 * Beside klumo, through its exports only: an echo for round trips and a
 * publish timed inside the kernel, for the benchmark (vm-bench.sh).
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/ktime.h>
#include <linux/hrtimer.h> /* ktime_get() on 3.10 */

#include <klumo/msg.h>
#include "bench_ids.h"

static u8 bench_payload[8192];

static int bench_echo(struct msg_ctx *ctx, const void *payload, uint32_t length, uint32_t sender) {
	msg_sendto(BENCH_ID_REPLY, payload, length, sender);
	return 0;
}

/* The shape of a service's handler: answer the sender, publish a count. */
static int bench_serve(struct msg_ctx *ctx, const void *payload, uint32_t length, uint32_t sender) {
	static u32 served;

	++served;
	msg_sendto(BENCH_ID_SERVED, payload, length, sender);
	msg_send(BENCH_ID_COUNT, &served, sizeof served);
	return 0;
}

static int bench_publish(struct msg_ctx *ctx, const void *payload, uint32_t length,
			 uint32_t sender) {
	u32 size = 0, out[3];
	u64 t0, dt;
	int r;

	if (length >= 4)
		memcpy(&size, payload, 4);
	if (size > sizeof bench_payload)
		size = sizeof bench_payload;
	/* ktime_get_ns() is 3.17's; this reads the same clock on 3.10. */
	t0 = ktime_to_ns(ktime_get());
	r = msg_send(BENCH_ID_TOPIC, bench_payload, size);
	dt = ktime_to_ns(ktime_get()) - t0;
	out[0] = (u32)dt;
	out[1] = (u32)(dt >> 32);
	out[2] = (u32)r;
	msg_sendto(BENCH_ID_PUBLISHED, out, sizeof out, sender);
	return 0;
}

static int __init klumo_bench_init(void) {
	memset(bench_payload, 0x5a, sizeof bench_payload);
	if (msg_attach_handler(BENCH_ID_ECHO, bench_echo))
		return -EINVAL;
	if (msg_attach_handler(BENCH_ID_PUBLISH, bench_publish))
		goto detach_echo;
	if (msg_attach_handler(BENCH_ID_SERVE, bench_serve))
		goto detach_publish;
	return 0;
detach_publish:
	msg_detach_handler(BENCH_ID_PUBLISH, bench_publish);
detach_echo:
	msg_detach_handler(BENCH_ID_ECHO, bench_echo);
	return -EINVAL;
}

static void __exit klumo_bench_exit(void) {
	msg_detach_handler(BENCH_ID_SERVE, bench_serve);
	msg_detach_handler(BENCH_ID_PUBLISH, bench_publish);
	msg_detach_handler(BENCH_ID_ECHO, bench_echo);
}

module_init(klumo_bench_init);
module_exit(klumo_bench_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("klumo benchmark peer");
