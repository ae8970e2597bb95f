/*
 * The one table through which the core reaches the world: eight handle
 * operations, four lock operations, and optional forms of receive and send
 * that spare a copy. Each program defines exactly one
 * table under the name msg_transport (the kernel binding's klumo_nl_ops is
 * that table); the core never receives it as an argument.
 */
#ifndef KLUMO_CORE_TRANSPORT_H
#define KLUMO_CORE_TRANSPORT_H

#include <klumo/msg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One machine word: 32 bits on the device. */
typedef uintptr_t msg_lock_word;

/* The locks of a context: main_lock and log_lock, which the core takes
 * nested (main_lock under log_lock). */
enum msg_lock_role {
	MSG_LOCK_MAIN = 0,
	MSG_LOCK_LOG = 1,
};

struct msg_transport_ops {
	int32_t (*open)(void);
	int32_t (*prepare)(int32_t handle);
	int32_t (*set_size)(int32_t handle, int32_t size);
	int32_t (*set_value)(int32_t handle, int32_t value);
	int32_t (*bind)(int32_t handle, uint32_t id, uint32_t group_mask);
	int32_t (*send)(int32_t handle, const void *frame, uint32_t length, uint32_t dst_id,
			uint32_t group_mask, uint32_t src_id);
	int32_t (*recv)(int32_t handle, void *buffer, uint32_t capacity, uint32_t *length_out,
			uint32_t *sender_out);
	int32_t (*close)(int32_t handle);
	/* role: which of a context's two locks the word is (a kernel gives
	 * each role a lock class of its own for its lock checker). */
	int32_t (*lock_init)(msg_lock_word *word, enum msg_lock_role role);
	int32_t (*lock_destroy)(msg_lock_word *word);
	/* A context lock's handle is the value its word holds; the registry
	 * lock's handle is the address of its word (msg_registry_lock_handle). */
	int32_t (*lock)(msg_lock_word handle);
	int32_t (*unlock)(msg_lock_word handle);
	/* Optional (null: the core copies with recv). As recv, but the frame
	 * stays where the transport holds it: *frame_out points at it, to be
	 * read, never written, until the drain that took it returns. */
	int32_t (*recv_view)(int32_t handle, const void **frame_out, uint32_t *length_out,
			     uint32_t *sender_out);
	/* Optional (null: the core builds into a transmit buffer and calls
	 * send). As send, but into the transport's own buffer: fill writes
	 * the frame's `length` bytes there and returns 0, or an error code,
	 * which is returned after the buffer is dropped unsent. */
	int32_t (*send_filled)(int32_t handle, uint32_t length, uint32_t dst_id,
			       uint32_t group_mask, uint32_t src_id,
			       int32_t (*fill)(void *frame, void *arg), void *arg);
};

extern const struct msg_transport_ops msg_transport;

#define MSG_TRANSPORT_OPEN_SIZE  32768
#define MSG_TRANSPORT_OPEN_VALUE 10

#ifdef __cplusplus
}
#endif

#endif
