// Lock pairs by guard: every lock taken through the transport table is
// released on every path, and code that must let go of a lock for a while
// (detach's wait, the dispatcher's walk) does so through the same guard.
#ifndef KLUMO_CORE_LOCK_H
#define KLUMO_CORE_LOCK_H

#include "transport.h"

namespace klumo {

class LockGuard {
public:
	explicit LockGuard(msg_lock_word handle) : handle_(handle) { take(); }
	~LockGuard() {
		if (held_)
			release();
	}
	LockGuard(const LockGuard &) = delete;
	LockGuard &operator=(const LockGuard &) = delete;

	void take() {
		msg_transport.lock(handle_);
		held_ = true;
	}
	void release() {
		held_ = false;
		msg_transport.unlock(handle_);
	}

private:
	msg_lock_word handle_;
	bool held_ = false;
};

}  // namespace klumo

#endif
