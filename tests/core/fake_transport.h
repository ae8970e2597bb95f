// A recording transport table for the core's tests: logs every call with
// its arguments, returns what a test tells it to, and has real locks so
// that concurrency tests are real. One per test program, as the core
// expects exactly one table per program.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include "context.h"
#include "frame.h"
}

namespace fake {

enum class Op {
	open,
	prepare,
	set_size,
	set_value,
	bind,
	send,
	recv,
	close,
	lock_init,
	lock_destroy,
	lock,
	unlock
};

struct Call {
	Op op;
	int32_t handle = 0;                     // handle ops
	int32_t arg = 0;                        // set_size / set_value
	uint32_t id = 0, mask = 0;              // bind
	std::vector<uint8_t> frame;             // send: the bytes handed over
	uint32_t length = 0, dst = 0, src = 0;  // send
	msg_lock_word lock = 0;                 // lock ops: handle, or the word's address
};

struct Pending {
	std::vector<uint8_t> bytes;
	uint32_t sender = 0;
	uint32_t reported_length;  // what recv reports
	int32_t result = 0;        // what recv returns
};

// Per-operation results: a test sets a function of the call's 1-based
// number for that operation; unset operations succeed.
using Script = std::function<int32_t(int nth)>;

struct State {
	std::mutex mu;  // guards everything below
	std::vector<Call> calls;
	std::map<Op, Script> script;
	std::map<Op, int> counts;
	std::deque<Pending> rx;
	bool record_locks = true;
	int32_t next_handle = 3;
	std::function<void(const Call &)> on_send;  // runs outside mu
};

State &state();
void reset();  // clears calls, script, counts and queue

std::vector<Call> calls();
std::vector<Call> calls_of(Op op);
std::vector<Op> ops();  // the operations in call order
std::vector<Call> sends();
void queue(std::vector<uint8_t> frame, uint32_t sender);
void queue_raw(Pending p);
size_t pending();
void set(Op op, Script s);
void fail_nth(Op op, int nth, int32_t result = -1);

// Allocation with fault injection.
void alloc_fail_at(int nth);  // the nth call from now fails; 0: none
int alloc_calls();
long live_allocations();

// Frame helpers.
std::vector<uint8_t> make_frame(uint32_t src, uint32_t msg_id, const void *payload, uint32_t len,
				uint32_t dst);
std::vector<uint8_t> ids_bytes(const std::vector<uint32_t> &ids);
std::vector<uint32_t> payload_ids(const Call &send);
const msg_frame_hdr &hdr(const Call &send);

}  // namespace fake
