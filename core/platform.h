/*
 * Memory for the core. The program that links the core provides these two:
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

#ifdef __cplusplus
}
#endif

#endif
