/*
 * The kernel binding's own names: the netlink transport table and its
 * operations, the module's load and unload, and the module-wide state that
 * the platform glue and the tests reach. Valid C and C++; the binding's
 * sources are freestanding C++, the glue of a real kernel is C.
 */
#ifndef KLUMO_KERNEL_BINDING_H
#define KLUMO_KERNEL_BINDING_H

#include <klumo/msg.h>

#include "transport.h"

#if !defined(__cplusplus) && !defined(__KERNEL__)
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Module load and unload: the module's init and exit entries. */
int klumo_init(void);
void klumo_exit(void);

/* Creates the default endpoint unless one exists; 0 or -1. */
int klumo_create_default(uint32_t id);

/* Endpoint 0, or null while none exists. Written during load, cleared by
 * unload before the endpoint is freed. */
extern struct msg_ctx *klumo_default_ctx;

/* What the input path calls for every accepted message (msg_recv_handler
 * once the module is loaded). */
extern int (*klumo_recv_notify)(int handle);

/* What the binding calls, serialised with deliveries, for every user port
 * whose socket went away: the module drops that peer's entry. */
extern void (*klumo_release_notify)(uint32_t port);
/* What the binding calls, the same way, once a release could not be
 * recorded: some port went, nobody knows which. */
extern void (*klumo_releases_lost)(void);

/* Whether some user socket listens to a multicast group (1 to 32). */
int klumo_nl_group_listened(uint32_t group);

/* The log filter's threshold (0 to 2), and its setter, which no other
 * module can reach. */
extern uint32_t msg_log_level;
int msg_set_log_level(uint32_t level);

/* Who may be the log service (endpoint 5000): a socket opened and written
 * by holders of CAP_NET_ADMIN (netlink_capable), or opened and written by
 * the effective uid klumo_log_service_uid when that is 0 or more, or anyone
 * while klumo_log_service_any is set. Set before load (module parameters).
 * An access policy with rules for "log" stands in for the capability. */
extern int32_t klumo_log_service_uid;
extern bool klumo_log_service_any;
struct kapi_skb;
/* The input path reports each frame it hands to the core, on the sender's
 * thread, with the message that carried it: a verified announce from port
 * 5000 proves (or disproves) the socket that sent it. `frame` is only
 * read. */
void klumo_log_service_heard(const struct kapi_skb *skb, uint32_t sender, const void *frame,
			     uint32_t length);
/* A released port 5000 is trusted no more; safe in atomic context. */
void klumo_log_service_released(uint32_t port);
/* Lets go of the socket of a proof that a release ended. */
void klumo_log_service_forget(void);
/* Whether log records may go to endpoint 5000. */
int klumo_log_service_trusted(void);
/* Into the proven socket's queue; consumes skb. 0, or -1 when there is none
 * or it is full. */
int klumo_log_service_deliver(struct kapi_skb *skb);
/* Ends any proof and lets go of its socket (unload). */
void klumo_log_service_reset(void);

/* The access policy (kernel/policy.cpp). klumo_nl_recv asks it about every
 * frame from a user socket, on the sender's thread with lumo_lock held,
 * once `frame` holds its `length` bytes: 0 hands the frame to the core, -1
 * means it was refused (and answered) or was the policy's own message. */
int klumo_policy_admit(struct kapi_skb *skb, uint32_t sender, const void *frame, uint32_t length,
		       uint32_t capacity);
/* Whether a table is in force; without one, klumo_policy_admit acts only
 * on policy messages. Written and read under lumo_lock. */
extern bool klumo_policy_loaded;
/* Whether the sender of skb may be the log service by the policy (with no
 * rule for it: CAP_NET_ADMIN, as netlink_capable sees it). 1 or 0. */
int klumo_policy_log_service(const struct kapi_skb *skb);
/* Puts a LOAD message in force at once (klumo-sim's --policy): 0, or the
 * parser's code and the old table stays. */
int klumo_policy_install(const void *message, uint32_t length);
/* Drops the table (unload). */
void klumo_policy_clear(void);
/* Requests refused since load. */
uint32_t klumo_policy_refused(void);
/* klumo-sim's question, on the sending thread, for a netlink message
 * (header, then frame) one user socket sends another: a Linux kernel never
 * sees those, the user-mode kernel's daemon does. 1 when the "send" rules
 * let the calling thread send it, 0 when refused (counted and logged). */
int klumo_policy_user_send(uint32_t sender, uint32_t dst, const void *message, uint32_t length);

/* The transport table; msg_transport is the same object. */
extern const struct msg_transport_ops klumo_nl_ops;

/* The table's operations, and the netlink input callback. */
int32_t klumo_nl_open(void);
int32_t klumo_nl_recv_view(int32_t handle, const void **frame_out, uint32_t *length_out,
			   uint32_t *sender_out);
int32_t klumo_nl_prepare(int32_t handle);
int32_t klumo_nl_set_size(int32_t handle, int32_t size);
int32_t klumo_nl_set_value(int32_t handle, int32_t value);
int32_t klumo_nl_bind(int32_t handle, uint32_t id, uint32_t group_mask);
int32_t klumo_nl_send(int32_t handle, const void *frame, uint32_t length, uint32_t dst_id,
		      uint32_t group_mask, uint32_t src_id);
int32_t klumo_nl_send_filled(int32_t handle, uint32_t length, uint32_t dst_id, uint32_t group_mask,
			     uint32_t src_id, int32_t (*fill)(void *frame, void *arg), void *arg);
int32_t klumo_nl_recv(int32_t handle, void *buffer, uint32_t capacity, uint32_t *length_out,
		      uint32_t *sender_out);
int32_t klumo_nl_close(int32_t handle);
int32_t klumo_lock_init(msg_lock_word *word, enum msg_lock_role role);
int32_t klumo_lock_destroy(msg_lock_word *word);
int32_t klumo_lock(msg_lock_word handle);
int32_t klumo_unlock(msg_lock_word handle);
void klumo_nl_input(struct kapi_skb *skb);

#ifdef __cplusplus
}
#endif

#endif
