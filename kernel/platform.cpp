// What the core takes from the kernel besides the transport: non-blocking
// memory, the identity of the calling thread, a short sleep, and the
// kernel's own CRC, which is whatever its configuration chose (the byte-wise
// table on a small device, slicing or a hardware fold on larger ones).
#include "kapi.h"
#include "platform.h"

extern "C" {

void *msg_mem_alloc(size_t size) { return kapi_alloc_atomic(size); }
void msg_mem_free(void *ptr) { kapi_free(ptr); }
const void *msg_thread_self(void) { return kapi_current(); }
void msg_thread_pause(void) { kapi_sleep_us(1000, 2000); }
uint32_t msg_crc32_platform(const void *data, uint32_t length) {
	return ~kapi_crc32_be(0xFFFFFFFFu, data, length);
}
// The kernel has no checksum fused with a copy: the core copies the
// payload and seals with crc32_be, as it always has.
int msg_crc32_copy_platform(void *, uint32_t, const void *, uint32_t, uint32_t, uint32_t *) {
	return 0;
}

}  // extern "C"
