// What the core takes from a program, for benchmarks that link the core
// alone: plain malloc (libklumo's checksum hooks are core/user/crc_platform.cpp).
#include <cstdlib>
#include <ctime>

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
}
