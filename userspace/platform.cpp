/* What the core takes from a user-space program besides the transport
 * table. malloc never waits on a lock the core holds, which is all the
 * core's "non-blocking" asks of an allocator here. The checksum is the
 * fastest form this CPU runs. */
#include <stdlib.h>
#include <time.h>

#include "core/platform.h"
#include "core/user/crc_fast.h"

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

extern "C" uint32_t msg_crc32_platform(const void *data, uint32_t length) {
	return ~klumo_crc32_be(0xFFFFFFFFu, data, length);
}
extern "C" int msg_crc32_copy_platform(void *frame, uint32_t head, const void *src, uint32_t length,
				       uint32_t tail, uint32_t *crc) {
	uint32_t r;
	if (!klumo_crc32_be_copy_between(frame, head, src, length, tail, &r))
		return 0;
	*crc = ~r;
	return 1;
}
