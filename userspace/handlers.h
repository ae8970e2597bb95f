/*
 * The table of handlers with arguments that each endpoint of klumo_open
 * has (klumo_attach, klumo_detach).
 */
#ifndef KLUMO_USERSPACE_HANDLERS_H
#define KLUMO_USERSPACE_HANDLERS_H

struct msg_ctx;

namespace klumo::handlers {

/* Held across fork (fork.cpp). */
void lock_registry();
void unlock_registry();

/* Makes the endpoint's table; false when out of memory. */
bool add_endpoint(msg_ctx *ctx);
/* Takes the endpoint's table away and calls the release function of every
 * pair still attached, unless the endpoint was inherited through fork. */
void remove_endpoint(msg_ctx *ctx);

}  // namespace klumo::handlers

#endif
