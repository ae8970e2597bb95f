/*
 * The echo module built from examples/kernel-side/echo.c (klumo_echo.ko)
 * answers message 100 with 101 carrying the same bytes: one round trip from
 * a C program of libklumo over the real bus. Exit status 0 when the answer
 * came back whole.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <klumo/klumo.h>

static int answered;

static void on_101(void *arg, struct msg_ctx *ctx, uint32_t msg_id, const void *payload,
		   uint32_t length, uint32_t sender) {
	(void)arg;
	(void)ctx;
	(void)msg_id;
	if (sender == MSG_KERNEL_ID && length == 5 && memcmp(payload, "hello", 5) == 0)
		answered = 1;
}

int main(void) {
	struct msg_ctx *ep = klumo_open(KLUMO_ID_AUTO);
	int i;

	if (ep == NULL) {
		fprintf(stderr, "echo_check: klumo_open: %s\n", strerror(errno));
		return 1;
	}
	if (klumo_attach(ep, 101, on_101, NULL, NULL) != 0 ||
	    msg_ctx_sendto(ep, 100, "hello", 5, MSG_KERNEL_ID) != 0) {
		fprintf(stderr, "echo_check: attach or send failed\n");
		klumo_close(ep);
		return 1;
	}
	for (i = 0; i < 50 && !answered; ++i)
		klumo_poll(ep, 100);
	klumo_close(ep);
	if (!answered)
		fprintf(stderr, "echo_check: no answer 101 from the kernel endpoint\n");
	return answered ? 0 : 1;
}
