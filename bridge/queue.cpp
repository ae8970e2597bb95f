#include "queue.h"

namespace klumo::bridge {

void Queue::push(Outgoing m) {
	if (q_.size() >= bound_) {
		q_.pop_front();
		++dropped_;
	}
	q_.push_back(std::move(m));
}

void Queue::unpop(Outgoing m) {
	// Its place is free: the caller popped it under the same lock.
	q_.push_front(std::move(m));
}

Outgoing Queue::pop() {
	Outgoing m = std::move(q_.front());
	q_.pop_front();
	return m;
}

}  // namespace klumo::bridge
