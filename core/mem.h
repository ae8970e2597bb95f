// Zero fill and byte copy through the compiler, which lowers them to the
// platform's memset/memcpy; allocation through the program's allocator.
#ifndef KLUMO_CORE_MEM_H
#define KLUMO_CORE_MEM_H

#include "platform.h"

namespace klumo {

inline void zero(void *p, size_t n) { __builtin_memset(p, 0, n); }
inline void copy(void *dst, const void *src, size_t n) { __builtin_memcpy(dst, src, n); }
inline void move(void *dst, const void *src, size_t n) { __builtin_memmove(dst, src, n); }

template <class T> T *alloc_zeroed(size_t count = 1) {
	void *p = msg_mem_alloc(sizeof(T) * count);
	if (p)
		zero(p, sizeof(T) * count);
	return static_cast<T *>(p);
}

}  // namespace klumo

#endif
