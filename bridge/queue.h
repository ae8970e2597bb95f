// Telemetry on its way to the broker: a bounded queue that keeps the order
// the bus gave and, when full, lets the oldest message go, counting every
// one it lets go. The bus side only ever pushes: however long the broker
// is away, a push costs the same and never waits.
#ifndef KLUMO_BRIDGE_QUEUE_H
#define KLUMO_BRIDGE_QUEUE_H

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

namespace klumo::bridge {

struct Outgoing {
	std::string topic;
	std::string payload;
	uint32_t sender = 0;
	timespec when{};
	bool json = false;  // the payload is a JSON document (its content type)
};

class Queue {
public:
	explicit Queue(size_t bound) : bound_(bound) {}
	// Takes the message; when the queue holds `bound` already, the oldest
	// is dropped first.
	void push(Outgoing m);
	// Puts back, at the front where it was, what was just popped and could
	// not be handed on.
	void unpop(Outgoing m);
	bool empty() const { return q_.empty(); }
	size_t size() const { return q_.size(); }
	Outgoing pop();
	uint64_t dropped() const { return dropped_; }

private:
	size_t bound_;
	std::deque<Outgoing> q_;
	uint64_t dropped_ = 0;
};

}  // namespace klumo::bridge

#endif
