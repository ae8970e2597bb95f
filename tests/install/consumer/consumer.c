/*
 * A C99 program of libklumo's, built against an installed tree only. With
 * a bus (KLUMO_SIM_SOCKET names a running klumo-sim) it publishes to itself
 * and waits for the message; without one it uses what needs no bus.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <klumo/klumo.h>

static int received;

static void on_200(void *arg, struct msg_ctx *ctx, uint32_t msg_id, const void *payload,
		   uint32_t length, uint32_t sender) {
	(void)ctx;
	(void)sender;
	if (msg_id == 200 && length == 5 && memcmp(payload, "hello", 5) == 0)
		*(int *)arg += 1;
}

int main(void) {
	struct msg_ctx *ep;
	int i;

	if (klumo_strerror(MSG_ERR_CHECKSUM) == NULL || klumo_backend(NULL) != NULL) {
		fprintf(stderr, "consumer: the calls without a bus misbehave\n");
		return 1;
	}
	if (getenv("KLUMO_SIM_SOCKET") == NULL) {
		printf("consumer: no bus, linked and ran\n");
		return 0;
	}
	ep = klumo_open(KLUMO_ID_AUTO);
	if (ep == NULL) {
		perror("consumer: klumo_open");
		return 1;
	}
	if (klumo_attach(ep, 200, on_200, &received, NULL) != 0 ||
	    msg_ctx_send(ep, 200, "hello", 5) != 0) {
		fprintf(stderr, "consumer: attach or send failed\n");
		return 1;
	}
	for (i = 0; i < 50 && received == 0; ++i)
		if (klumo_poll(ep, 100) < 0)
			break;
	printf("consumer: endpoint %u on the %s bus, %d message(s)\n", (unsigned)klumo_id(ep),
	       klumo_backend(ep), received);
	klumo_close(ep);
	return received == 1 ? 0 : 1;
}
