/* What the benchmark's program and modules say to each other. */
#ifndef KLUMO_BENCH_IDS_H
#define KLUMO_BENCH_IDS_H

/* Over klumo (protocol 30): message ids. */
#define BENCH_ID_ECHO 100u      /* answered with BENCH_ID_REPLY, same payload */
#define BENCH_ID_REPLY 101u
#define BENCH_ID_PUBLISH 110u   /* u32 size: publish BENCH_ID_TOPIC of that size */
#define BENCH_ID_PUBLISHED 111u /* u32 ns low, u32 ns high, i32 result */
#define BENCH_ID_TOPIC 200u

/* The raw baseline: its own netlink protocol, message types. */
#define BENCH_RAW_PROTOCOL 31
#define BENCH_RAW_ECHO 1        /* answered with the same payload */
#define BENCH_RAW_SUBSCRIBE 2   /* the sender's port joins the subscribers */
#define BENCH_RAW_PUBLISH 3     /* u32 size: one message of size + 24 bytes to
                                 * each subscriber; answered with the ns */
#define BENCH_RAW_MAX_SUBS 64

#endif
