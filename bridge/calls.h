// Calls from MQTT waiting for their answer from the bus. The bus has no
// call ids: a reply is known by the endpoint it comes from and its message
// id, so only one call per (endpoint, reply id) is on the bus at a time and
// the next waits its turn. Every call is answered: by its reply, or at its
// deadline (counted from when it came, waiting included). Held calls are
// bounded; time is given by the caller, so the table is tested as it is.
#ifndef KLUMO_BRIDGE_CALLS_H
#define KLUMO_BRIDGE_CALLS_H

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "topics.h"

namespace klumo::bridge {

struct PendingCall {
	uint64_t seq = 0;
	Call call;
	std::string payload;         // until it is sent
	std::string response_topic;  // where the answer goes
	std::string correlation;     // the request's correlation data
	bool has_correlation = false;
	int64_t deadline_ms = 0;
	bool sent = false;
};

class Calls {
public:
	explicit Calls(size_t bound) : bound_(bound) {}
	// false, and nothing kept, when `bound` calls are held already.
	bool add(PendingCall c);
	// The calls whose turn has come, marked sent (the payload moved out).
	std::vector<PendingCall> take_ready();
	// The sent call this reply answers, removed.
	std::optional<PendingCall> answer(uint32_t sender, uint32_t reply);
	// A sent call that the bus refused, removed.
	std::optional<PendingCall> remove(uint64_t seq);
	// The sent call of message `id` to `endpoint` that the endpoint
	// refused (the kernel's access policy names only the id), removed.
	std::optional<PendingCall> refused(uint32_t endpoint, uint32_t id);
	// Calls past their deadline, removed.
	std::vector<PendingCall> expire(int64_t now_ms);
	// Every call, removed (the bridge leaves the bus).
	std::vector<PendingCall> drain();
	int64_t next_deadline() const;  // INT64_MAX when none
	size_t size() const { return calls_.size(); }

private:
	bool key_busy(uint32_t endpoint, uint32_t reply) const;
	size_t bound_;
	std::list<PendingCall> calls_;  // in the order they came
};

}  // namespace klumo::bridge

#endif
