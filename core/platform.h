/*
 * What the core takes from its program besides the transport table. The
 * program that links the core provides these:
 * a non-blocking allocator (atomic in the kernel) and its free, the
 * calling thread's identity and the checksum. Zero fill
 * and byte copy come from the compiler builtins, which lower to the
 * platform's memset/memcpy/memmove.
 */
#ifndef KLUMO_CORE_PLATFORM_H
#define KLUMO_CORE_PLATFORM_H

#include <klumo/msg.h>

#ifdef __cplusplus
extern "C" {
#endif

void *msg_mem_alloc(size_t size);
void msg_mem_free(void *ptr);

/*
 * An identity of the calling thread, compared for equality only. Detach
 * needs it to tell a handler that detaches itself (which must not wait for
 * its own dispatcher) from another thread (which must wait until the
 * dispatcher has left the entry).
 */
const void *msg_thread_self(void);

/*
 * Lets the calling thread sleep a short while (a millisecond or two).
 * Detach calls it, holding no lock, between its checks of a
 * handler that another thread is still running, so that the wait costs no
 * CPU and a lock that does not hand over to sleepers can still be taken by
 * the dispatcher that must finish the handler. Never called in atomic
 * context.
 */
void msg_thread_pause(void);

/*
 * The frame checksum as the program computes it fastest: exactly the value
 * of msg_crc32 (CRC-32/BZIP2) for every range, whatever its length or
 * alignment. Sealing and verifying use it; msg_crc32 stays the reference,
 * and a program with nothing faster returns msg_crc32 itself.
 */
uint32_t msg_crc32_platform(const void *data, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
