/*
 * Replaces the transport, locks, allocator and thread calls beneath the core with in-memory ones a
 * test can steer and inspect. The core enters through the msg_transport table; the t_ functions
 * log their calls in state(), and several take their result from a script the test has set, or a
 * default. Received frames come from the rx queue, which queue and queue_raw fill. Log, scripts,
 * counts and queue share state().mu, while the allocation counters are atomics. This state
 * outlives a test, so reset must run between tests.
 */
#include "fake_transport.h"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace fake {

namespace {

std::atomic<int> g_alloc_calls{0};
std::atomic<int> g_alloc_fail_at{0};
std::atomic<long> g_live{0};
std::mutex g_reg_mutex;

// The count goes up even with no script set, so n is 1 for the first call since reset. A script
// runs with mu held and must not call helpers that take it, such as calls or queue.
int32_t scripted(Op op, int32_t dflt) {
	State &s = state();
	std::lock_guard<std::mutex> g(s.mu);
	int n = ++s.counts[op];
	auto it = s.script.find(op);
	return it == s.script.end() ? dflt : it->second(n);
}

void record(Call c) {
	State &s = state();
	if ((c.op == Op::lock || c.op == Op::unlock) && !s.record_locks)
		return;
	std::lock_guard<std::mutex> g(s.mu);
	s.calls.push_back(std::move(c));
}

// The registry lock's handle is not a pointer to a mutex, so it maps to a static one; other
// handles are the heap mutexes t_lock_init stored.
std::mutex *mutex_of(msg_lock_word h) {
	if (h == msg_registry_lock_handle())
		return &g_reg_mutex;
	return reinterpret_cast<std::mutex *>(h);
}

int32_t t_open() {
	int32_t h;
	{
		std::lock_guard<std::mutex> g(state().mu);
		h = state().next_handle++;
	}
	// A failed open still uses up a handle number, and the log holds the scripted result, not that
	// number.
	int32_t r = scripted(Op::open, h);
	record({.op = Op::open, .handle = r});
	return r;
}
int32_t t_prepare(int32_t h) {
	record({.op = Op::prepare, .handle = h});
	return scripted(Op::prepare, 0);
}
int32_t t_set_size(int32_t h, int32_t v) {
	record({.op = Op::set_size, .handle = h, .arg = v});
	return scripted(Op::set_size, 0);
}
int32_t t_set_value(int32_t h, int32_t v) {
	record({.op = Op::set_value, .handle = h, .arg = v});
	return scripted(Op::set_value, 0);
}
int32_t t_bind(int32_t h, uint32_t id, uint32_t mask) {
	record({.op = Op::bind, .handle = h, .id = id, .mask = mask});
	return scripted(Op::bind, 0);
}
int32_t t_send(int32_t h, const void *frame, uint32_t len, uint32_t dst, uint32_t mask,
	       uint32_t src) {
	Call c{.op = Op::send, .handle = h, .mask = mask, .length = len, .dst = dst, .src = src};
	c.frame.assign(static_cast<const uint8_t *>(frame),
		       static_cast<const uint8_t *>(frame) + len);
	record(c);
	// Runs after mu is released, so the hook may use the log and the queue, and before the result
	// is chosen, so it can still script this very send.
	if (state().on_send)
		state().on_send(c);
	return scripted(Op::send, 0);
}
int32_t t_recv(int32_t h, void *buf, uint32_t cap, uint32_t *len, uint32_t *sender) {
	record({.op = Op::recv, .handle = h, .length = cap});
	State &s = state();
	Pending p;
	{
		std::lock_guard<std::mutex> g(s.mu);
		if (s.rx.empty())
			return -1;
		// No script is consulted here: the result, like the reported length, travels with the
		// queued entry, and that length may differ from the bytes copied.
		p = std::move(s.rx.front());
		s.rx.pop_front();
	}
	std::memcpy(buf, p.bytes.data(), std::min<size_t>(cap, p.bytes.size()));
	*len = p.reported_length;
	*sender = p.sender;
	return p.result;
}
int32_t t_close(int32_t h) {
	record({.op = Op::close, .handle = h});
	return 0;
}
int32_t t_lock_init(msg_lock_word *w, msg_lock_role) {
	record({.op = Op::lock_init, .lock = reinterpret_cast<msg_lock_word>(w)});
	int32_t r = scripted(Op::lock_init, 0);
	// Only -1 leaves the word unwritten; another scripted result, even a nonzero one, still
	// creates a mutex.
	if (r != -1)
		*w = reinterpret_cast<msg_lock_word>(new std::mutex);
	return r;
}
int32_t t_lock_destroy(msg_lock_word *w) {
	record({.op = Op::lock_destroy, .lock = reinterpret_cast<msg_lock_word>(w)});
	delete reinterpret_cast<std::mutex *>(*w);
	*w = 0;
	return 0;
}
int32_t t_lock(msg_lock_word h) {
	// Logged before the wait, so the entry marks an attempt, not ownership; an unlock is logged
	// while the mutex is still held.
	record({.op = Op::lock, .lock = h});
	mutex_of(h)->lock();
	return 0;
}
int32_t t_unlock(msg_lock_word h) {
	record({.op = Op::unlock, .lock = h});
	mutex_of(h)->unlock();
	return 0;
}

}  // namespace

State &state() {
	static State s;
	return s;
}

void reset() {
	State &s = state();
	std::lock_guard<std::mutex> g(s.mu);
	s.calls.clear();
	s.script.clear();
	s.counts.clear();
	s.rx.clear();
	s.record_locks = true;
	s.on_send = nullptr;
	// Calls count from 1, so 0 matches none. The live count is kept, letting a test compare it
	// across a reset.
	g_alloc_fail_at = 0;
}

std::vector<Call> calls() {
	std::lock_guard<std::mutex> g(state().mu);
	return state().calls;
}
std::vector<Call> calls_of(Op op) {
	std::vector<Call> out;
	for (auto &c : calls())
		if (c.op == op)
			out.push_back(c);
	return out;
}
std::vector<Op> ops() {
	std::vector<Op> out;
	for (auto &c : calls())
		out.push_back(c.op);
	return out;
}
std::vector<Call> sends() { return calls_of(Op::send); }
void queue(std::vector<uint8_t> frame, uint32_t sender) {
	Pending p;
	// Read before the move below empties the frame.
	p.reported_length = static_cast<uint32_t>(frame.size());
	p.bytes = std::move(frame);
	p.sender = sender;
	queue_raw(std::move(p));
}
void queue_raw(Pending p) {
	std::lock_guard<std::mutex> g(state().mu);
	state().rx.push_back(std::move(p));
}
size_t pending() {
	std::lock_guard<std::mutex> g(state().mu);
	return state().rx.size();
}
void set(Op op, Script s) {
	std::lock_guard<std::mutex> g(state().mu);
	state().script[op] = std::move(s);
}
void fail_nth(Op op, int nth, int32_t result) {
	set(op, [nth, result, op](int n) -> int32_t {
		if (n == nth)
			return result;
		// The script replaces the default handle, so open needs its own: with nth 2, the first
		// call gives 4 and the third 6.
		return op == Op::open ? 3 + n : 0;
	});
}

void alloc_fail_at(int nth) {
	// Restarting the count makes nth relative to this call, whereas fail_nth counts from the last
	// reset.
	g_alloc_calls = 0;
	g_alloc_fail_at = nth;
}
int alloc_calls() { return g_alloc_calls; }
long live_allocations() { return g_live; }

std::vector<uint8_t> make_frame(uint32_t src, uint32_t msg_id, const void *payload, uint32_t len,
				uint32_t dst) {
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE, 0);
	msg_frame_build(buf.data(), src, msg_id, payload, len, dst);
	// A null payload counts as empty whatever len says.
	buf.resize((payload ? len : 0) + MSG_FRAME_OVERHEAD);
	return buf;
}
std::vector<uint8_t> ids_bytes(const std::vector<uint32_t> &ids) {
	std::vector<uint8_t> b(ids.size() * 4);
	if (!ids.empty())
		std::memcpy(b.data(), ids.data(), b.size());
	return b;
}
std::vector<uint32_t> payload_ids(const Call &send) {
	const msg_frame_hdr &h = hdr(send);
	// Division drops an incomplete last id: 10 payload bytes give 2 ids.
	std::vector<uint32_t> out(h.payload_len / 4);
	if (!out.empty())
		std::memcpy(out.data(), send.frame.data() + MSG_FRAME_HDR_SIZE, out.size() * 4);
	return out;
}
const msg_frame_hdr &hdr(const Call &send) {
	// The reference points into the Call's own bytes, so the Call must outlive it.
	return *reinterpret_cast<const msg_frame_hdr *>(send.frame.data());
}

}  // namespace fake

extern "C" {

const struct msg_transport_ops msg_transport = {
	fake::t_open,      fake::t_prepare,      fake::t_set_size, fake::t_set_value,
	fake::t_bind,      fake::t_send,         fake::t_recv,     fake::t_close,
	fake::t_lock_init, fake::t_lock_destroy, fake::t_lock,     fake::t_unlock,
};

void *msg_mem_alloc(size_t size) {
	int n = ++fake::g_alloc_calls;
	if (n == fake::g_alloc_fail_at)
		return nullptr;
	void *p = std::malloc(size);
	if (p)
		++fake::g_live;
	return p;
}

void msg_mem_free(void *p) {
	if (p)
		--fake::g_live;
	std::free(p);
}

const void *msg_thread_self(void) {
	// Only the address matters: it differs between threads alive at the same time.
	static thread_local char self;
	return &self;
}

void msg_thread_pause(void) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
}
