/*
 * The endpoint: context record, handler table, registry, and every
 * context-level operation of the core (control protocol, send, receive).
 */
#ifndef KLUMO_CORE_CONTEXT_H
#define KLUMO_CORE_CONTEXT_H

#include <klumo/msg.h>
#include "frame.h"
#include "transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Circular, doubly linked, with a head; new elements go to the front. */
struct msg_list_head {
	struct msg_list_head *next;
	struct msg_list_head *prev;
};

/* A dispatch walks the table without main_lock; attach and detach change
 * it under main_lock. id and handler never change once the entry is in a
 * bucket. */
struct msg_handler_node {
	struct msg_list_head *next;
	struct msg_list_head *prev;
	uint32_t id;
	/* Dispatchers calling the entry's handler (atomic access only). */
	uint32_t busy;
	msg_handler_fn handler;
	/* The thread that last raised busy (atomic access only). */
	const void *dispatcher;
	/* Detached: never found, called or announced again. Set under
	 * main_lock before a detach waits for busy to fall; a dispatcher
	 * reads it after raising busy (atomic access only). */
	uint32_t detached;
	/* The next entry of the table's retired list. */
	struct msg_handler_node *retired_next;
};

struct msg_handler_table {
	uint32_t count;
	uint32_t nbuckets;
	struct msg_list_head *buckets;
	/* Dispatches walking the buckets now (atomic access only). */
	uint32_t walkers;
	/* Entries out of their buckets that a walk may still stand on: freed
	 * under main_lock once no dispatch walks. */
	struct msg_handler_node *retired;
};

struct msg_peer_entry {
	struct msg_list_head *next;
	struct msg_list_head *prev;
	uint32_t peer_id;
	uint32_t *ids;
	uint32_t id_count;
	/* Rises with each new entry: the peer sets keep the list's order by
	 * it (the list has its newest entry first). */
	uint32_t order;
};

/* The peers whose entries name one id, oldest entry first; `room` is
 * allocated. */
struct msg_peer_set {
	struct msg_peer_entry **peers;
	uint32_t count;
	uint32_t room;
};

/* The peer set of each id from 1 to 20480 (the ids a lookup can ask about),
 * in chunks allocated as ids are announced. */
#define MSG_PEER_INDEX_CHUNK_IDS 256u
#define MSG_PEER_INDEX_CHUNKS    (MSG_ID_RESERVED_MAX / MSG_PEER_INDEX_CHUNK_IDS)

struct msg_ctx {
	int32_t fd;
	int32_t self_fd;
	uint32_t id;
	uint32_t group_mask;
	uint8_t rx_buf[MSG_FRAME_BUF_SIZE] __attribute__((aligned(4)));
	struct msg_handler_table *handlers;
	struct msg_list_head peers;
	uint32_t peer_count;
	msg_lock_word main_lock;
	uint8_t tx_buf[MSG_FRAME_BUF_SIZE] __attribute__((aligned(4)));
	int32_t log_fd;
	msg_lock_word log_lock;
	uint8_t log_tx_buf[MSG_FRAME_BUF_SIZE] __attribute__((aligned(4)));
	/* Guarded by main_lock with the peer table it indexes. */
	struct msg_peer_set *peer_index[MSG_PEER_INDEX_CHUNKS];
	/* The last publish's readdressing table, kept for the next of its
	 * frame length; guarded by main_lock with tx_buf. */
	struct msg_dst_shift dst_shift;
};

struct msg_registry_node {
	struct msg_list_head *next;
	struct msg_list_head *prev;
	struct msg_ctx *ctx;
};

struct msg_registry {
	struct msg_list_head contexts;
	uint32_t count;
	msg_lock_word reg_lock;
};

/* Process-wide; valid without any initialisation call. */
extern struct msg_registry msg_registry;

/* The handle the core passes to lock/unlock for the registry. */
msg_lock_word msg_registry_lock_handle(void);

/* Context and handler table. */
struct msg_ctx *msg_ctx_create(uint32_t endpoint_id);
void msg_ctx_destroy(struct msg_ctx *ctx);
/* As msg_ctx_destroy, but nothing is sent: for an endpoint whose transport
 * is already gone (the module's unload). */
void msg_ctx_destroy_silent(struct msg_ctx *ctx);
struct msg_ctx *msg_ctx_find(uint32_t endpoint_id);
int msg_ctx_attach_handler(struct msg_ctx *ctx, uint32_t id, msg_handler_fn handler);
int msg_ctx_detach_handler(struct msg_ctx *ctx, uint32_t id, msg_handler_fn handler);
int msg_handler_attach(struct msg_ctx *ctx, uint32_t id, msg_handler_fn handler);
int msg_handler_detach(struct msg_ctx *ctx, uint32_t id, msg_handler_fn handler);
struct msg_handler_node *msg_handler_find(struct msg_handler_table *table, uint32_t id,
					  msg_handler_fn handler);
int msg_ctx_get_fd(struct msg_ctx *ctx);
int msg_ctx_fd(struct msg_ctx *ctx);
int msg_ctx_id(struct msg_ctx *ctx);
int msg_ctx_log_fd(struct msg_ctx *ctx);

/* Control protocol. */
int msg_system_broadcast(struct msg_ctx *ctx, uint32_t id, const void *payload, uint32_t length);
int msg_announce_handlers(struct msg_ctx *ctx);
int msg_on_announce(struct msg_ctx *ctx, const void *payload, uint32_t length, uint32_t sender);
int msg_on_withdraw(struct msg_ctx *ctx, const void *payload, uint32_t length, uint32_t sender);
int msg_on_query(struct msg_ctx *ctx, const void *payload, uint32_t length, uint32_t sender);
int msg_on_release(struct msg_ctx *ctx, const void *payload, uint32_t length, uint32_t sender);

/* Sending. */
int msg_ctx_send(struct msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length);
int msg_ctx_sendto(struct msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length,
		   uint32_t dst_id);
/* msg_ctx_send, also counting in *reached (when not null) the endpoints the
 * frame was handed to; left alone when the call is refused before any. */
int msg_ctx_publish(struct msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length,
		    uint32_t *reached);
int msg_send_by_id(uint32_t endpoint_id, uint32_t msg_id, const void *payload, uint32_t length);
int msg_sendto_by_id(uint32_t endpoint_id, uint32_t msg_id, const void *payload, uint32_t length,
		     uint32_t dst_id);
int msg_unicast(struct msg_ctx *ctx, int32_t handle, uint32_t msg_id, const void *payload,
		uint32_t length, uint32_t dst_id);
int msg_publish(struct msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length);
int msg_publish_counted(struct msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length,
			uint32_t *reached);
int msg_send_if_subscribed(struct msg_ctx *ctx, int32_t handle, uint32_t msg_id,
			   const void *payload, uint32_t length, uint32_t dst_id);

/* Receiving. */
int msg_ctx_recv_handler(struct msg_ctx *ctx, int32_t handle);
int msg_dispatch_one(struct msg_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
