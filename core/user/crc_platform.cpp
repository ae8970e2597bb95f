/*
 * The core's checksum hooks for a user-space program: the fastest form of
 * the checksum this CPU runs, and the copy that seals as it goes. One copy
 * for libklumo and for the tests and benchmarks that link the core alone;
 * klumo-sim's kernel side takes the module's instead.
 */
#include "core/platform.h"
#include "core/user/crc_fast.h"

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
