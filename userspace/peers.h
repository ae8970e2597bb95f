/*
 * What the library adds to the core's peer table: whether some peer
 * handles an id, and the table's repair after the receive queue overran.
 */
#ifndef KLUMO_USERSPACE_PEERS_H
#define KLUMO_USERSPACE_PEERS_H

#include <stdint.h>

#include "socket.h"

struct msg_ctx;

namespace klumo::peers {

/* How long peers have to answer the query of a repair before the entries
 * of those that did not are dropped. A peer that answers later comes back
 * with its answer. */
constexpr int kRepairAnswerMs = 1000;

/* Whether some peer announced msg_id (a public id). */
bool handled(msg_ctx *ctx, uint32_t msg_id);

/* After the dispatcher took a frame from `s`. */
void frame_taken(transport::Socket &s);

/* After a drain of `s`; `empty`: the last receive found nothing queued.
 * After an overrun, once the queue is empty, asks every endpoint for its
 * ids again; once the answers had their time, and no overrun came
 * meanwhile, drops the peers that did not answer. */
void drained(msg_ctx *ctx, transport::Socket &s, bool empty);

/* Milliseconds until a repair of `s` is due to end, or -1 for none. */
int repair_due_in(const transport::Socket &s);

}  // namespace klumo::peers

#endif
