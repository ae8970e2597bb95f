/*
 * libklumo: a user-space endpoint of the klumo message bus.
 *
 * An endpoint is a struct msg_ctx bound to its endpoint id (a netlink port
 * of protocol 30). The library runs over the real bus when the kernel module
 * is loaded, or over the user-mode kernel klumo-sim on a development
 * machine: the sim is used when KLUMO_SIM_SOCKET names its socket, or when
 * the daemon's default socket exists ($XDG_RUNTIME_DIR/klumo-sim.sock, else
 * /tmp/klumo-sim-<uid>/klumo-sim.sock). KLUMO_BACKEND=netlink or
 * KLUMO_BACKEND=sim forces one or the other.
 *
 * The library has no thread of its own. A program polls klumo_fd() (or
 * msg_ctx_fd()) in its own event loop and, when it is readable, calls
 * klumo_dispatch(); handlers run inside that call, on that thread. Only one
 * thread may dispatch an endpoint at a time; sending, attaching and
 * detaching may happen from any thread.
 *
 * Signals: a wait with a limit (klumo_poll, klumo_wait_handler, klumo_open's
 * wait for answers, klumo-sim's answer to a request) ends on time whatever
 * signals arrive meanwhile; a signal ends a wait without a limit (-1) with
 * -1 and errno EINTR, as poll(2) does.
 *
 * fork: a child inherits its parent's endpoints, sockets and ports
 * included, so whatever it does with one acts as the parent's endpoint. A
 * child may only klumo_close an inherited endpoint, which closes the
 * child's descriptors and nothing else: it withdraws nothing, tells
 * klumo-sim nothing and calls no release function. klumo_dispatch,
 * klumo_poll, klumo_attach and klumo_detach refuse an inherited endpoint
 * (MSG_ERR, or -1 with EPERM); a child must not send on one either. A
 * child that wants the bus opens an endpoint of its own (a process forked
 * from a threaded parent may do so).
 *
 * After the receive queue overran (a burst the endpoint did not take in
 * time), frames are lost, notices of endpoints gone perhaps among them. The
 * dispatch that next finds the queue empty announces the endpoint again and
 * asks every endpoint for its ids; entries of peers that have not answered within a second of that
 * are dropped then (a peer that answers later comes back with its answer).
 *
 * Valid C99 and C++.
 */
#ifndef KLUMO_KLUMO_H
#define KLUMO_KLUMO_H

#include <klumo/msg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's own code is hidden by default; its interface is not. */
#ifndef KLUMO_API
#if defined(__GNUC__) || defined(__clang__)
#define KLUMO_API __attribute__((visibility("default")))
#else
#define KLUMO_API
#endif
#endif

/* Ask the library to pick a free endpoint id (it tries the process id
 * first). Never a port chosen by the kernel or the daemon. */
#define KLUMO_ID_AUTO 0u

/* klumo_open's wait for answers: it returns once no answer came for
 * KLUMO_OPEN_QUIET_MS, and at the latest KLUMO_OPEN_SETTLE_MS after its
 * query went out. */
#define KLUMO_OPEN_QUIET_MS  20
#define KLUMO_OPEN_SETTLE_MS 250

/*
 * Opens an endpoint with the given id, or with one the library picks for
 * KLUMO_ID_AUTO. The endpoint joins the bus at once: it announces its
 * handlers and asks every other endpoint for theirs, and takes in the
 * answers before it returns: the kernel endpoint's (there by the time the
 * query is out) and those of the endpoints that dispatch meanwhile (see
 * KLUMO_OPEN_QUIET_MS). So a publish right after the open reaches the
 * endpoints that are there and dispatching; one that answers later is
 * learnt at a later dispatch (klumo_wait_handler waits for one). Returns
 * null with errno set on failure (EADDRINUSE: the id is taken; EPROTONOSUPPORT: no kernel
 * module and no klumo-sim; EPERM: the default klumo-sim socket is not the
 * user's own; EUSERS or EMFILE: klumo-sim turned the connection away, as
 * many connections as it allows the user, or out of descriptors; each of
 * these three with a line on stderr that says why; ENOMEM).
 */
KLUMO_API struct msg_ctx *klumo_open(uint32_t id);

/* Withdraws from the bus and frees the endpoint. Null is ignored. No other
 * call on the endpoint may run or start once this has begun. */
KLUMO_API void klumo_close(struct msg_ctx *ctx);

/* The descriptor to poll for input (readable: call klumo_dispatch). */
KLUMO_API int klumo_fd(struct msg_ctx *ctx);

/* The endpoint's id. */
KLUMO_API uint32_t klumo_id(struct msg_ctx *ctx);

/* "netlink" or "sim": which bus the endpoint is on; null for a null ctx. */
KLUMO_API const char *klumo_backend(struct msg_ctx *ctx);

/*
 * Receives and dispatches everything pending without waiting, batch after
 * batch, up to a bound that keeps one busy endpoint from starving the rest
 * of an event loop. Returns the number of frames that reached dispatch;
 * -1 (MSG_ERR) for a null context or one inherited through fork;
 * MSG_ERR_NOMEM when a frame reached only some of its id's handlers (more
 * than 16 of them, and no memory to list them all): the rest of that
 * frame's handlers were not called. Frames that fail verification are
 * dropped and not counted.
 */
KLUMO_API int klumo_dispatch(struct msg_ctx *ctx);

/*
 * Waits up to timeout_ms (-1: no limit) for input, then dispatches it.
 * Returns the number of frames dispatched (0 on timeout), or -1 with errno
 * set (ECONNRESET when the bus went away, as when klumo-sim stops; EINTR
 * when a signal ended a wait without limit; ENOMEM as klumo_dispatch's
 * MSG_ERR_NOMEM; EPERM for an endpoint inherited through fork). On the
 * kernel module's bus each call dispatches one frame, so that an answer
 * costs no receive beyond its own; what else is queued waits for the next
 * call, with the descriptor still readable.
 */
KLUMO_API int klumo_poll(struct msg_ctx *ctx, int timeout_ms);

/*
 * Handlers with a context argument. The handler gets the message id as
 * well, so one function can serve several ids. Several (fn, arg) pairs may
 * be attached to one id; the newest runs first. `release`, when not null,
 * is called with `arg` once the pair is detached and no call of it is
 * running any more (or when the endpoint is closed).
 */
typedef void (*klumo_handler_fn)(void *arg, struct msg_ctx *ctx, uint32_t msg_id,
				 const void *payload, uint32_t length, uint32_t sender);
typedef void (*klumo_release_fn)(void *arg);

/* For endpoints of klumo_open. 0; MSG_ERR for a null context, a null fn,
 * an endpoint not opened with klumo_open (or inherited through fork), or an
 * id the bus refuses (below 33, or 12289 to 20480); MSG_ERR_EXIST when the
 * pair is attached already; MSG_ERR_TOOLONG when the endpoint has as many
 * handler entries as one announce carries (2048, the bus's own three
 * included); MSG_ERR_NOMEM. The endpoint announces the new id. */
KLUMO_API int klumo_attach(struct msg_ctx *ctx, uint32_t msg_id, klumo_handler_fn fn, void *arg,
			   klumo_release_fn release);

/* 0, also when the pair was not attached; MSG_ERR for a null context or a
 * refused id. When it returns, no call of the pair is running, except one
 * that this very call is made from, which finishes normally. */
KLUMO_API int klumo_detach(struct msg_ctx *ctx, uint32_t msg_id, klumo_handler_fn fn, void *arg);

/*
 * Publishes as msg_ctx_send does, with the same result, and sets *reached
 * (when not null) to the number of endpoints the frame was handed to: the
 * peers that announced msg_id, and this endpoint itself when it handles
 * msg_id. Handed to is not handled yet: a receiver may still lose it (a
 * full receive queue on the kernel's bus). 0 when the call is refused.
 */
KLUMO_API int klumo_publish(struct msg_ctx *ctx, uint32_t msg_id, const void *payload,
			    uint32_t length, uint32_t *reached);

/*
 * Dispatches (as klumo_poll) until some peer handles msg_id (a public id,
 * 33 to 12288; this endpoint itself does not count). 0 once one does, at
 * once when one does already; -1 with errno ETIMEDOUT after timeout_ms
 * (-1: no limit), ECONNRESET when the bus went away, EINTR when a signal
 * ended a wait without limit, EINVAL for a null context or another id, or
 * klumo_poll's other errors.
 */
KLUMO_API int klumo_wait_handler(struct msg_ctx *ctx, uint32_t msg_id, int timeout_ms);

/*
 * Who sent a frame. After klumo_want_credentials, klumo_sender_credentials
 * gives, inside a handler, the pid, uid and gid of the process that sent
 * the frame being dispatched, as the kernel stamps them (SO_PASSCRED; all 0
 * for the kernel endpoint) or klumo-sim does. 0, or MSG_ERR (null argument,
 * credentials not asked for, or none came with the frame;
 * klumo_want_credentials: a klumo-sim that does not stamp them).
 */
KLUMO_API int klumo_want_credentials(struct msg_ctx *ctx);
KLUMO_API int klumo_sender_credentials(struct msg_ctx *ctx, uint32_t *pid, uint32_t *uid,
				       uint32_t *gid);

/*
 * The endpoint refuses, before any handler sees them, frames from other
 * user endpoints that `message` (a compiled access policy, as `klumo policy
 * load` sends it) does not let their sender send ("send" rules, by the
 * frame's uid and gid; root counts as admin; supplementary groups are not
 * known here). The kernel module cannot guard these unicasts on Linux: they
 * never pass through it. Frames of the kernel endpoint and the bus's
 * control frames always pass. Null turns it off. Call it before the
 * endpoint is dispatched or from the thread that dispatches it. 0, or
 * MSG_ERR, the policy parser's code, MSG_ERR_NOMEM.
 */
KLUMO_API int klumo_set_policy(struct msg_ctx *ctx, const void *message, uint32_t length);

/*
 * The kernel's refusals: a frame that the module's access policy refused
 * (a call of one of its handlers, an announce) is answered with
 * MSG_ID_REFUSED from the kernel endpoint, which no handler can take. fn
 * (null: none) is given each such answer's struct msg_refused inside the
 * dispatch that receives it, on the dispatching thread. Call it before the
 * endpoint is dispatched or from the thread that dispatches it. 0, or
 * MSG_ERR for a null context.
 */
typedef void (*klumo_refused_fn)(void *arg, struct msg_ctx *ctx, const struct msg_refused *r);
KLUMO_API int klumo_on_refused(struct msg_ctx *ctx, klumo_refused_fn fn, void *arg);

/*
 * The bus as this endpoint knows it: for each peer that has announced
 * itself (newest first), its endpoint id, the number n of ids it announced
 * and those n ids, as u32 words into `words`. Returns the number of words
 * the whole table takes; they are written only when that is at most
 * `capacity` (ask with 0 first, or try again with more room: the table
 * may grow in between). MSG_ERR for a null context, or null words with a
 * capacity above 0.
 */
KLUMO_API int klumo_peer_table(struct msg_ctx *ctx, uint32_t *words, uint32_t capacity);

/* A text for one of the bus's error codes (MSG_ERR_*). */
KLUMO_API const char *klumo_strerror(int code);

/*
 * Calls: a request of msg_id sent to endpoint dst, answered by the first
 * message of reply_id that dst sends back (later ones, and reply_id from
 * anyone else, are not the reply). From its first call with reply_id on,
 * the endpoint handles (and announces) reply_id until it closes, doing
 * nothing with what no call takes: so a call costs a send and its reply,
 * not also an announce and a withdraw.
 *
 * klumo_call sends and waits up to timeout_ms (-1: no limit) for the
 * reply, dispatching the endpoint meanwhile, so it is the endpoint's
 * dispatcher for that time (other handlers run inside it). The reply's
 * first reply_cap bytes go to reply and its length to *reply_len. Returns
 * 0; MSG_ERR_TOOLONG for a request above MSG_MAX_PAYLOAD, or a reply above
 * reply_cap (*reply_len then says how long it was); MSG_ERR_NOMEM; or
 * MSG_ERR (-1) with errno: EINVAL for a null context, a refused id (below
 * 33, or 12289 to 20480), or an endpoint not opened with klumo_open;
 * ETIMEDOUT when no reply came in time; ECONNRESET when the bus went away;
 * ECANCELED after klumo_cancel; EINTR when a signal ended a wait without
 * limit (one with a limit keeps its deadline); else why the send failed
 * (ECONNREFUSED: no endpoint dst).
 */
KLUMO_API int klumo_call(struct msg_ctx *ctx, uint32_t dst, uint32_t msg_id, const void *req,
			 uint32_t req_len, uint32_t reply_id, void *reply, uint32_t reply_cap,
			 uint32_t *reply_len, int timeout_ms);

/* Makes every klumo_call (and klumo_call_wait) waiting on ctx now return
 * at once with ECANCELED: for a thread that means to close an endpoint
 * another one is calling on. Calls that start later wait as usual. */
KLUMO_API void klumo_cancel(struct msg_ctx *ctx);

/*
 * A call without waiting, for event loops: klumo_call_start attaches for
 * the reply and sends; the reply is taken by whoever dispatches the
 * endpoint, and `done` (when not null) runs inside that dispatch once it
 * is there. Returns what klumo_call returns, before any waiting, and the
 * open call in *call. Until klumo_call_end, klumo_call_reply gives the
 * reply (owned by the call) and its length, or null while there is none.
 * klumo_call_end detaches and frees the call, from any thread, the done
 * callback included; klumo_close ends the calls still open, after which
 * their handles are gone.
 *
 * klumo_call_wait dispatches the endpoint until the reply is there, up to
 * timeout_ms (-1: no limit): 0 then, at once when it came already; -1 with
 * errno ETIMEDOUT, ECONNRESET, ECANCELED, or EINTR when a signal came (the
 * caller handles it and may wait again: the call stays open).
 */
struct klumo_pending;
typedef void (*klumo_call_done_fn)(void *arg, struct klumo_pending *call);
KLUMO_API int klumo_call_start(struct msg_ctx *ctx, uint32_t dst, uint32_t msg_id, const void *req,
			       uint32_t req_len, uint32_t reply_id, klumo_call_done_fn done,
			       void *arg, struct klumo_pending **call);
KLUMO_API const void *klumo_call_reply(const struct klumo_pending *call, uint32_t *length);
KLUMO_API int klumo_call_wait(struct klumo_pending *call, int timeout_ms);
KLUMO_API void klumo_call_end(struct klumo_pending *call);

/*
 * The endpoint core's context-level operations, for programs that use
 * msg_handler_fn handlers directly or manage contexts themselves
 * (msg_ctx_create binds exactly the id it is given; 0 is refused).
 */
struct msg_ctx *msg_ctx_create(uint32_t endpoint_id);
void msg_ctx_destroy(struct msg_ctx *ctx);
int msg_ctx_attach_handler(struct msg_ctx *ctx, uint32_t id, msg_handler_fn handler);
int msg_ctx_detach_handler(struct msg_ctx *ctx, uint32_t id, msg_handler_fn handler);
/* Publishes to every endpoint that announced msg_id, and to this endpoint
 * itself when it handles msg_id. */
int msg_ctx_send(struct msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length);
/* Sends to one endpoint. */
int msg_ctx_sendto(struct msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length,
		   uint32_t dst_id);
/* Drains up to MSG_RECV_BATCH frames; handle must be msg_ctx_fd(ctx).
 * MSG_ERR_RECV means nothing more was pending. */
int msg_ctx_recv_handler(struct msg_ctx *ctx, int32_t handle);
int msg_ctx_fd(struct msg_ctx *ctx);
int msg_ctx_id(struct msg_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif /* KLUMO_KLUMO_H */
