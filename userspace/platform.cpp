/* What the core takes from a user-space program besides the transport
 * table. malloc never waits on a lock the core holds, which is all the
 * core's "non-blocking" asks of an allocator here. The checksum hooks are
 * core/user/crc_platform.cpp. */
#include <stdlib.h>
#include <time.h>

#include "core/platform.h"

namespace {
/* Its address is unique to each live thread. */
thread_local char thread_tag;
}  // namespace

extern "C" void *msg_mem_alloc(size_t size) { return malloc(size); }
extern "C" void msg_mem_free(void *ptr) { free(ptr); }
extern "C" const void *msg_thread_self(void) { return &thread_tag; }
extern "C" void msg_thread_pause(void) {
	const timespec ts{0, 1000 * 1000};
	nanosleep(&ts, nullptr);
}
