/*
 * Kernel-side demo: code that sits beside klumo, as another kernel module
 * would, and uses only its exports. One source, two builds:
 *   make -f Makefile.sim && klumo-sim --load kernel-echo.so
 *                                    (klumo-sim ships it built, in LIBDIR/klumo)
 *   make -C <kernel build tree> M=$PWD modules       (Kbuild: klumo_echo.ko)
 *
 * Endpoint 0 then handles message 100: it answers each one with message 101
 * to the sender, carrying the same payload, publishes message 102 (the
 * number of requests served so far, a u32) to every endpoint that announced
 * it, and pushes a log record for the log service.
 */
#include <klumo/kmodule.h>

#define ECHO_ID_REQUEST 100u
#define ECHO_ID_REPLY   101u
#define ECHO_ID_SERVED  102u

static uint32_t echo_served;

static int echo_on_request(struct msg_ctx *ctx, const void *payload, uint32_t length,
			   uint32_t sender) {
	uint32_t served = __atomic_add_fetch(&echo_served, 1u, __ATOMIC_RELAXED);

	(void)ctx;
	msg_sendto(ECHO_ID_REPLY, payload, length, sender);
	msg_send(ECHO_ID_SERVED, &served, sizeof served);
	msg_push_log(1, "kernel-echo", served, "echoed %u bytes for endpoint %u", (unsigned)length,
		     (unsigned)sender);
	return 0;
}

static int echo_init(void) {
	/* A kernel wants a negative errno; -EINVAL is 22 everywhere. */
	return msg_attach_handler(ECHO_ID_REQUEST, echo_on_request) == 0 ? 0 : -22;
}

static void echo_exit(void) { msg_detach_handler(ECHO_ID_REQUEST, echo_on_request); }

KLUMO_MODULE(echo_init, echo_exit, "GPL", "klumo echo: answers message 100 with 101");
