// What the core takes from a program, for benchmarks that link the core
// alone: libklumo's checksum and plain malloc.
#include <cstdlib>
#include <ctime>

#include "core/user/crc_fast.h"
#include "platform.h"

extern "C" {
void *msg_mem_alloc(size_t size) { return std::malloc(size); }
void msg_mem_free(void *ptr) { std::free(ptr); }
const void *msg_thread_self(void) {
	static thread_local char self;
	return &self;
}
void msg_thread_pause(void) {
	const timespec ts{0, 1000 * 1000};
	nanosleep(&ts, nullptr);
}
uint32_t msg_crc32_platform(const void *data, uint32_t length) {
	return ~klumo_crc32_be(0xFFFFFFFFu, data, length);
}
int msg_crc32_copy_platform(void *frame, uint32_t head, const void *src, uint32_t length,
			    uint32_t tail, uint32_t *crc) {
	uint32_t r;
	if (!klumo_crc32_be_copy_between(frame, head, src, length, tail, &r))
		return 0;
	*crc = ~r;
	return 1;
}
}
