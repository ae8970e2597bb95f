/* What the benchmark's program and modules say to each other. */
#ifndef KLUMO_BENCH_IDS_H
#define KLUMO_BENCH_IDS_H

/* Over klumo (protocol 30): message ids. */
#define BENCH_ID_ECHO      100u /* answered with BENCH_ID_REPLY, same payload */
#define BENCH_ID_REPLY     101u
#define BENCH_ID_PUBLISH   110u /* u32 size: publish BENCH_ID_TOPIC of that size */
#define BENCH_ID_PUBLISHED 111u /* u32 ns low, u32 ns high, i32 result */
#define BENCH_ID_TOPIC     200u
#define BENCH_ID_SERVE                                                                             \
	120u /* answered with BENCH_ID_SERVED to the
                                 * sender, then BENCH_ID_COUNT published */
#define BENCH_ID_SERVED     121u
#define BENCH_ID_COUNT      122u
#define BENCH_FLOOD_ID_BASE 1000u /* a flood peer's ids: base + 5 i */

/* The raw baseline: its own netlink protocol, message types. */
#define BENCH_RAW_PROTOCOL  31
#define BENCH_RAW_ECHO      1 /* answered with the same payload */
#define BENCH_RAW_SUBSCRIBE 2 /* the sender's port joins the subscribers */
#define BENCH_RAW_PUBLISH                                                                          \
	3 /* u32 size: one message of size + 24 bytes to
                                 * each subscriber; answered with the ns */
#define BENCH_RAW_CRC                                                                              \
	4 /* u32 size, u32 reps: that many crc32_be
                                 * passes over size bytes; answered with
                                 * the ns */
#define BENCH_RAW_MAX_SUBS 64

#endif
