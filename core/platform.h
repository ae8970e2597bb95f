/*
 * What the program that links the core provides besides the transport
 * table: a non-blocking allocator (atomic in the kernel) and its free, the
 * calling thread's identity, a short sleep and the checksum (alone, and
 * fused with a copy). Zero fill and byte copy are compiler builtins,
 * lowered to memset, memcpy and memmove.
 */
#ifndef KLUMO_CORE_PLATFORM_H
#define KLUMO_CORE_PLATFORM_H

#include <klumo/msg.h>

#ifdef __cplusplus
extern "C" {
#endif

void *msg_mem_alloc(size_t size);
void msg_mem_free(void *ptr);

/* The calling thread's identity, compared for equality only: detach tells
 * by it a handler detaching itself (which must not wait for its own
 * dispatcher) from another thread (which waits for the dispatcher). */
const void *msg_thread_self(void);

/* Sleeps a millisecond or two. Detach calls it, holding no lock, between
 * its looks at a handler another thread still runs: the wait costs no CPU,
 * and a lock that does not hand over to sleepers still lets the dispatcher
 * in to finish. Never called in atomic context. */
void msg_thread_pause(void);

/* The frame checksum as the program computes it fastest, equal to
 * msg_crc32 (CRC-32/BZIP2) for any range and alignment; sealing and
 * verifying use it. With nothing faster, msg_crc32 itself. */
uint32_t msg_crc32_platform(const void *data, uint32_t length);

/* Where the program checksums bytes as it copies them, so that a frame's
 * payload is read once: copies length bytes from src to frame + head,
 * between the head and tail bytes already in place around them, stores
 * the checksum (as msg_crc32) of all head + length + tail bytes in *crc
 * and returns non-zero. Returns 0 having done nothing where the copy is
 * better made apart (the kernel, which has no such form; a payload too
 * short to gain): the core then copies it and seals the frame in one pass
 * of msg_crc32_platform. src lies at frame + head or outside the frame. */
int msg_crc32_copy_platform(void *frame, uint32_t head, const void *src, uint32_t length,
			    uint32_t tail, uint32_t *crc);

#ifdef __cplusplus
}
#endif

#endif
