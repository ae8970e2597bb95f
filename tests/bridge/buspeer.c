/*
 * A bus endpoint for the bridge tests:
 *   buspeer pub ID COUNT [H]  publish COUNT messages of ID, payload "N" (1..COUNT),
 *                             once H endpoints (default 1) handle ID, a breath after every
 *                             100 so that a receiver that keeps up loses nothing;
 *                             prints the time taken
 *   buspeer sub ID COUNT MS   count messages of ID until COUNT or MS; prints
 *                             "ready ENDPOINT", then "got N in-order M"
 *   buspeer log NAME TEXT     publish one log record (message 34)
 */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <klumo/klumo.h>

static double now_s(void) {
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* How many peers handle id, as this endpoint knows them. */
static int handled(struct msg_ctx *ep, uint32_t id) {
	static uint32_t words[65536];
	int n = klumo_peer_table(ep, words, 65536), peers = 0;
	for (int at = 0; at + 2 <= n;) {
		uint32_t count = words[at + 1];
		for (uint32_t i = 0; i < count; ++i)
			if (words[at + 2 + (int)i] == id)
				peers++;
		at += 2 + (int)count;
	}
	return peers;
}

struct counter {
	long got, in_order, last, gaps;
};

static void on_msg(void *arg, struct msg_ctx *ctx, uint32_t id, const void *p, uint32_t n,
		   uint32_t sender) {
	struct counter *c = arg;
	char buf[32] = {0};
	(void)ctx, (void)id, (void)sender;
	memcpy(buf, p, n < 31 ? n : 31);
	long v = atol(buf);
	c->got++;
	/* Each run of `pub` counts from 1 again. */
	if (v == c->last + 1 || v == 1)
		c->in_order++;
	else if (c->gaps++ < 5)
		fprintf(stderr, "buspeer: message %ld after %ld\n", v, c->last);
	c->last = v;
}

int main(int argc, char **argv) {
	if (argc < 3) {
		fprintf(stderr, "usage: buspeer pub|sub|log ...\n");
		return 2;
	}
	struct msg_ctx *ep = klumo_open(KLUMO_ID_AUTO);
	if (ep == NULL) {
		perror("buspeer: klumo_open");
		return 1;
	}
	if (strcmp(argv[1], "pub") == 0 && (argc == 4 || argc == 5)) {
		uint32_t id = (uint32_t)atol(argv[2]);
		long count = atol(argv[3]);
		int want = argc == 5 ? atoi(argv[4]) : 1;
		double until = now_s() + 10;
		while (handled(ep, id) < want && now_s() < until)
			klumo_poll(ep, 10);
		struct timespec breath = {0, 200000};
		double start = now_s();
		for (long i = 1; i <= count; ++i) {
			char buf[32];
			int len = snprintf(buf, sizeof buf, "%ld", i);
			if (msg_ctx_send(ep, id, buf, (uint32_t)len) != 0) {
				fprintf(stderr, "buspeer: send %ld failed\n", i);
				return 1;
			}
			klumo_dispatch(ep);
			/* A receiver whose queue is full fails the send at once, as
			 * on netlink: the pace is one a loaded machine's
			 * subscribers keep up with. */
			if (i % 10 == 0)
				nanosleep(&breath, NULL);
		}
		printf("published %ld in %.6f s\n", count, now_s() - start);
	} else if (strcmp(argv[1], "sub") == 0 && argc == 5) {
		struct counter c = {0, 0, 0, 0};
		long count = atol(argv[3]);
		klumo_attach(ep, (uint32_t)atol(argv[2]), on_msg, &c, NULL);
		printf("ready %u\n", klumo_id(ep));
		fflush(stdout);
		double until = now_s() + atol(argv[4]) / 1000.0;
		while (c.got < count && now_s() < until)
			klumo_poll(ep, 50);
		printf("got %ld in-order %ld\n", c.got, c.in_order);
		klumo_close(ep);
		return c.got == count && c.in_order == count ? 0 : 1;
	} else if (strcmp(argv[1], "log") == 0 && argc == 4) {
		struct msg_log_record r;
		memset(&r, 0, sizeof r);
		r.level = 1;
		r.value = 7;
		r.time = 86400;
		strncpy(r.name, argv[2], sizeof r.name - 1);
		strncpy(r.text, argv[3], sizeof r.text - 1);
		double until = now_s() + 10;
		while (!handled(ep, MSG_ID_LOG) && now_s() < until)
			klumo_poll(ep, 10);
		if (msg_ctx_send(ep, MSG_ID_LOG, &r, sizeof r) != 0)
			return 1;
	} else {
		fprintf(stderr, "buspeer: bad arguments\n");
		return 2;
	}
	klumo_close(ep);
	return 0;
}
