// What the core takes from the kernel besides the transport: non-blocking
// memory, the identity of the calling thread and a short sleep.
#include "kapi.h"
#include "platform.h"

extern "C" {

void *msg_mem_alloc(size_t size) { return kapi_alloc_atomic(size); }
void msg_mem_free(void *ptr) { kapi_free(ptr); }
const void *msg_thread_self(void) { return kapi_current(); }
void msg_thread_pause(void) { kapi_sleep_us(100, 500); }

}  // extern "C"
