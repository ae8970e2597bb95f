/*
 * A kernel-side object that calls a function of klumo that is not one of
 * its ten exports. A kernel refuses to load such a module; so must
 * klumo-sim, naming the function.
 */
#include <klumo/sim_module.h>

struct msg_ctx;
int msg_ctx_send(struct msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length);

int klumo_module_init(void) { return msg_ctx_send((struct msg_ctx *)0, 100, "x", 1) == 0 ? 0 : -1; }
