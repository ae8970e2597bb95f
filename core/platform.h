/*
 * What the core takes from its program besides the transport table. The
 * program that links the core provides these:
 * a non-blocking allocator (atomic in the kernel) and its free. Zero fill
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
 * Lets the calling thread sleep a short while (a fraction of a
 * millisecond). Detach calls it, holding no lock, between its checks of a
 * handler that another thread is still running, so that the wait costs no
 * CPU and a lock that does not hand over to sleepers can still be taken by
 * the dispatcher that must finish the handler. Never called in atomic
 * context.
 */
void msg_thread_pause(void);

#ifdef __cplusplus
}
#endif

#endif
