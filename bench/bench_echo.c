/*
 * Kernel-side object for the benchmarks (klumo-sim --load): endpoint 0
 * answers message 100 with message 101 to the sender, same payload, and
 * nothing else, so that a round trip through it is one request and one
 * reply, as a raw echo is.
 */
#include <klumo/msg.h>
#include <klumo/sim_module.h>

static int bench_on_request(struct msg_ctx *ctx, const void *payload, uint32_t length,
			    uint32_t sender) {
	(void)ctx;
	msg_sendto(101u, payload, length, sender);
	return 0;
}

int klumo_module_init(void) { return msg_attach_handler(100u, bench_on_request) == 0 ? 0 : -1; }

void klumo_module_exit(void) { msg_detach_handler(100u, bench_on_request); }
