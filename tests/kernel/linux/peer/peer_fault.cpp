// The test peer's one C++ object: a read through a pointer its caller has
// already freed, for the test of the test harness (the peer's
// test_use_after_free parameter). Built like klumo's own C++ objects, so
// the kernel's checker can only report it if those objects carry the
// kernel's instrumentation.
#include <stdint.h>

extern "C" uint32_t klumo_peer_read_freed(const uint32_t *freed) {
	// volatile: the read must happen, in this object, where KASAN checks it.
	return *static_cast<const volatile uint32_t *>(freed);
}
