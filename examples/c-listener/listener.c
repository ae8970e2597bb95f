/*
 * libklumo from C: an endpoint that prints every message of the ids given
 * on the command line, driven by its own poll loop.
 *
 *   c-listener ID...
 */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <klumo/klumo.h>

/* Set in the signal handler and read by main's loop; volatile sig_atomic_t is the type C provides
   for that. */
static volatile sig_atomic_t stopping;

static void on_signal(int sig) {
	(void)sig;
	stopping = 1;
}

/* Runs on the thread that calls klumo_dispatch, here main's, so the count behind arg needs no
   lock. */
static void print_message(void *arg, struct msg_ctx *ctx, uint32_t msg_id, const void *payload,
			  uint32_t length, uint32_t sender) {
	const unsigned char *b = payload;
	unsigned long *count = arg;
	uint32_t i;

	(void)ctx;
	printf("msg %u from %u, %u bytes:", (unsigned)msg_id, (unsigned)sender, (unsigned)length);
	/* A 40-byte payload shows 32 bytes and then " ...". */
	for (i = 0; i < length && i < 32; ++i)
		printf(" %02x", b[i]);
	printf(length > 32 ? " ...\n" : "\n");
	fflush(stdout);
	++*count;
}

int main(int argc, char **argv) {
	struct msg_ctx *ep;
	struct pollfd p;
	unsigned long count = 0;
	int i;

	if (argc < 2) {
		fprintf(stderr, "usage: c-listener ID...\n");
		return 2;
	}
	signal(SIGINT, on_signal);
	signal(SIGTERM, on_signal);

	ep = klumo_open(KLUMO_ID_AUTO);
	if (ep == NULL) {
		fprintf(stderr, "c-listener: cannot open an endpoint: %s\n", strerror(errno));
		return 1;
	}
	for (i = 1; i < argc; ++i) {
		/* Base 0 reads the prefix: 100 and 0x64 are the same id, while 0100 is octal, 64. */
		uint32_t id = (uint32_t)strtoul(argv[i], NULL, 0);
		/* No destroy function: count lives in main's frame, which outlasts the endpoint. */
		int r = klumo_attach(ep, id, print_message, &count, NULL);
		if (r != 0) {
			fprintf(stderr, "c-listener: id %s: %s\n", argv[i], klumo_strerror(r));
			klumo_close(ep);
			return 2;
		}
	}
	printf("endpoint %u listening\n", (unsigned)klumo_id(ep));
	fflush(stdout);

	/* The program's own loop: poll the endpoint's descriptor, drain it. */
	p.fd = klumo_fd(ep);
	p.events = POLLIN;
	while (!stopping) {
		/* A signal landing just before poll does not interrupt it; the timeout bounds that delay
		   to half a second. */
		int r = poll(&p, 1, 500);
		if (r < 0 && errno != EINTR)
			break;
		if (r > 0 && (p.revents & POLLIN))
			klumo_dispatch(ep);
		/* Tested after the drain, so messages that arrive together with a hangup are still
		   dispatched. */
		if (r > 0 && (p.revents & (POLLHUP | POLLERR)))
			break;
	}
	klumo_close(ep);
	printf("%lu message(s)\n", count);
	return 0;
}
