// The core alone, over a transport table of this file: frame verification
// and building, the announce handler called directly, and the receive path
// (msg_ctx_recv_handler) fed with frames the input describes. The first
// byte chooses which; the allocator can be made to fail at a point the
// input chooses.
//
// Checked besides the sanitizers: verification never changes a frame and
// accepts only frames of the length they declare; a built frame verifies;
// an announce replaces its sender's entry with exactly its ids or leaves
// the whole table as it was; a release notice drops the peers it names
// when it comes from port 0 and nothing otherwise; a sound frame of the
// watched id reaches its
// handler with its payload and nothing else does; every frame the core
// sends verifies; no lock is taken twice or released unheld; and after
// every input all memory but the endpoint's own is back.
#include <algorithm>
#include <cstring>
#include <map>

#include "context.h"
#include "fuzz.h"
#include "platform.h"
#include "transport.h"

using namespace fuzz;

namespace {

// --- the platform and the transport table ---------------------------------

long g_live_allocs;
// Allocations left before one fails; negative: none fails.
long g_fail_in = -1;

struct Lock {
	bool held;
};
Lock g_registry_lock;

// What the next recv hands out: the message the kernel would have queued.
struct Pending {
	bool present = false;
	Bytes frame;
	uint32_t reported = 0;
	uint32_t sender = 0;
};
Pending g_pending;
std::vector<Bytes> g_sent;  // frames the core sent during this input

int32_t t_open() {
	static int32_t next = 3;
	return next++;
}
int32_t t_ok(int32_t) { return 0; }
int32_t t_ok2(int32_t, int32_t) { return 0; }
int32_t t_bind(int32_t, uint32_t, uint32_t) { return 0; }

int32_t t_send(int32_t handle, const void *frame, uint32_t length, uint32_t, uint32_t, uint32_t) {
	FUZZ_CHECK(handle > 0 && frame);
	FUZZ_CHECK(length >= MSG_FRAME_OVERHEAD && length <= MSG_FRAME_BUF_SIZE);
	Bytes f(static_cast<const uint8_t *>(frame), static_cast<const uint8_t *>(frame) + length);
	FUZZ_CHECK(msg_frame_verify(f.data(), length) == 0);
	g_sent.push_back(std::move(f));
	return 0;
}

// As a kernel or socket recv: at most `capacity` bytes copied, the length
// the message declared reported.
int32_t t_recv(int32_t, void *buffer, uint32_t capacity, uint32_t *length, uint32_t *sender) {
	if (!g_pending.present)
		return -1;
	g_pending.present = false;
	const uint32_t n = std::min<uint32_t>(g_pending.reported, capacity);
	FUZZ_CHECK(n <= g_pending.frame.size());
	if (n)
		std::memcpy(buffer, g_pending.frame.data(), n);
	*length = g_pending.reported;
	*sender = g_pending.sender;
	return 0;
}

int32_t t_close(int32_t) { return 0; }

Lock *lock_of(msg_lock_word h) {
	if (h == msg_registry_lock_handle())
		return &g_registry_lock;
	FUZZ_CHECK(h != 0);
	return reinterpret_cast<Lock *>(h);
}

int32_t t_lock_init(msg_lock_word *word, msg_lock_role) {
	*word = reinterpret_cast<msg_lock_word>(new Lock{false});
	return 0;
}
int32_t t_lock_destroy(msg_lock_word *word) {
	delete reinterpret_cast<Lock *>(*word);
	*word = 0;
	return 0;
}
// One thread: a lock taken twice is a deadlock in the kernel.
int32_t t_lock(msg_lock_word h) {
	Lock *l = lock_of(h);
	FUZZ_CHECK(!l->held);
	l->held = true;
	return 0;
}
int32_t t_unlock(msg_lock_word h) {
	Lock *l = lock_of(h);
	FUZZ_CHECK(l->held);
	l->held = false;
	return 0;
}

}  // namespace

extern "C" {

const struct msg_transport_ops msg_transport = {
	t_open, t_ok,    t_ok2,       t_ok2,          t_bind, t_send,
	t_recv, t_close, t_lock_init, t_lock_destroy, t_lock, t_unlock,
};

void *msg_mem_alloc(size_t size) {
	if (g_fail_in == 0)
		return nullptr;
	if (g_fail_in > 0)
		--g_fail_in;
	++g_live_allocs;
	return std::malloc(size);
}

void msg_mem_free(void *ptr) {
	if (ptr)
		--g_live_allocs;
	std::free(ptr);
}

const void *msg_thread_self(void) { return &g_registry_lock; }
void msg_thread_pause(void) {}
uint32_t msg_crc32_platform(const void *data, uint32_t length) { return msg_crc32(data, length); }
// The reference table a byte at a time, after a plain copy.
int msg_crc32_copy_platform(void *frame, uint32_t head, const void *src, uint32_t length,
			    uint32_t tail, uint32_t *crc) {
	// Copied apart but from here, so that the core's other path runs too.
	uint8_t *p = static_cast<uint8_t *>(frame);
	if (length % 2)
		return 0;
	if (length && p + head != src)
		std::memcpy(p + head, src, length);
	*crc = msg_crc32(p, head + length + tail);
	return 1;
}

}  // extern "C"

namespace {

msg_ctx *g_ctx;
long g_base_allocs;
std::vector<Bytes> g_watched;  // payloads the watched handler got

int on_watched(msg_ctx *ctx, const void *payload, uint32_t length, uint32_t) {
	FUZZ_CHECK(ctx == g_ctx);
	g_watched.push_back(copy_payload(payload, length));
	return 0;
}

void setup() {
	g_ctx = msg_ctx_create(77);
	FUZZ_CHECK(g_ctx);
	FUZZ_CHECK(msg_ctx_attach_handler(g_ctx, kWatchedId, on_watched) == 0);
	g_base_allocs = g_live_allocs;
}

using PeerTable = std::map<uint32_t, std::vector<uint32_t>>;

PeerTable peers() {
	PeerTable t;
	for (msg_list_head *n = g_ctx->peers.next; n != &g_ctx->peers; n = n->next) {
		auto *p = reinterpret_cast<msg_peer_entry *>(n);
		FUZZ_CHECK(p->id_count >= 1 && !t.count(p->peer_id));
		t[p->peer_id].assign(p->ids, p->ids + p->id_count);
	}
	return t;
}

// Every input starts from an endpoint that knows no peer.
void forget_peers() {
	for (const auto &[id, ids] : peers())
		FUZZ_CHECK(msg_on_withdraw(g_ctx, nullptr, 0, id) == 0);
}

void fuzz_verify(Reader &r, bool misaligned) {
	const Bytes in = r.rest();
	// Exactly the received length, so that a read past it is caught.
	auto *buf = static_cast<uint8_t *>(std::malloc(in.size() + 1));
	uint8_t *frame = buf + (misaligned ? 1 : 0);
	if (!in.empty())
		std::memcpy(frame, in.data(), in.size());
	const uint32_t n = static_cast<uint32_t>(in.size());
	const int v = msg_frame_verify(frame, n);
	FUZZ_CHECK(in.empty() || std::memcmp(frame, in.data(), in.size()) == 0);
	FUZZ_CHECK(v == 0 || v == MSG_ERR_FORMAT || v == MSG_ERR_TOOLONG || v == MSG_ERR_CHECKSUM);
	if (v == 0) {
		FUZZ_CHECK(n >= MSG_FRAME_OVERHEAD && get16(frame + 18) + MSG_FRAME_OVERHEAD == n);
		FUZZ_CHECK(get32(frame) == MSG_FRAME_MAGIC &&
			   get16(frame + 4) == MSG_FRAME_VERSION);
	}
	std::free(buf);
}

void fuzz_build(Reader &r) {
	const uint32_t src = r.u32();
	const uint32_t msg_id = r.u32();
	const uint32_t dst = r.u32();
	const Bytes payload = r.rest();
	static uint8_t buf[MSG_FRAME_BUF_SIZE];
	std::memset(buf, 0, sizeof buf);
	const uint32_t len = static_cast<uint32_t>(payload.size());
	const int b = msg_frame_build(buf, src, msg_id, payload.data(), len, dst);
	if (len > MSG_MAX_PAYLOAD) {
		FUZZ_CHECK(b == MSG_ERR_NULL);
		return;
	}
	FUZZ_CHECK(b == 0);
	FUZZ_CHECK(msg_frame_verify(buf, len + MSG_FRAME_OVERHEAD) == 0);
	FUZZ_CHECK(get16(buf + 16) == static_cast<uint16_t>(msg_id) && get32(buf + 12) == dst);
	FUZZ_CHECK(len == 0 || std::memcmp(buf + MSG_FRAME_HDR_SIZE, payload.data(), len) == 0);
}

void fuzz_announce(Reader &r) {
	const uint32_t sender = r.u8() % 4;
	const uint8_t fail = r.u8();
	const Bytes in = r.rest();
	// The payload alone in its own block, as long as the frame says.
	auto *payload = static_cast<uint8_t *>(std::malloc(in.size() + 1));
	if (!in.empty())
		std::memcpy(payload, in.data(), in.size());
	const uint32_t len = static_cast<uint32_t>(in.size());
	const PeerTable before = peers();
	g_fail_in = fail & 0x80 ? fail & 3 : -1;
	const int a = msg_on_announce(g_ctx, payload, len, sender);
	g_fail_in = -1;
	const PeerTable after = peers();

	const uint32_t n = len / 4;
	bool zero = false;
	for (uint32_t i = 0; i < n; ++i)
		zero = zero || get32(payload + 4 * i) == 0;
	if (n == 0)
		FUZZ_CHECK(a == MSG_ERR_NULL);
	else if (zero)
		FUZZ_CHECK(a == MSG_ERR_FORMAT);
	else
		FUZZ_CHECK(a == 0 || a == MSG_ERR_NOMEM);
	if (a == 0) {
		PeerTable expect = before;
		expect[sender].assign(n, 0);
		std::memcpy(expect[sender].data(), payload, 4 * n);
		std::sort(expect[sender].begin(), expect[sender].end());  // kept for lookup
		FUZZ_CHECK(after == expect);
	} else {
		FUZZ_CHECK(after == before);
	}
	std::free(payload);
}

// A release notice is the kernel's word alone: from port 0 it drops every
// peer it names (the endpoint itself excepted, which announces again);
// from anyone else, or unsound, it changes nothing.
void check_release(const BusMessage &m, uint32_t sender, const PeerTable &before) {
	PeerTable expect = before;
	if (m.sound && sender == MSG_KERNEL_ID)
		for (std::size_t i = 0; i + 4 <= m.payload.size(); i += 4)
			expect.erase(get32(&m.payload[i]));
	FUZZ_CHECK(peers() == expect);
}

// Messages as the kernel's recv hands them to the core: the frame behind
// the netlink header, the declared length, and a sender of a few.
void fuzz_receive(Reader &r) {
	const uint8_t fail = r.u8();
	g_fail_in = fail & 0x80 ? fail & 7 : -1;
	for (int i = 0; i < 8 && !r.empty(); ++i) {
		const uint32_t sender = r.u8() % 4;
		BusMessage m = read_message(r, sender);
		const bool whole = m.bytes.size() >= kNlHdr;
		const uint32_t declared = whole ? get32(m.bytes.data()) : 0;
		g_pending.present = whole && declared <= m.bytes.size() - kNlHdr;
		if (g_pending.present)
			g_pending.frame.assign(m.bytes.begin() + kNlHdr, m.bytes.end());
		g_pending.reported = declared;
		g_pending.sender = sender;

		const size_t seen = g_watched.size();
		const PeerTable before = peers();
		FUZZ_CHECK(msg_ctx_recv_handler(g_ctx, g_ctx->fd) != 0);
		FUZZ_CHECK(!g_pending.present);
		if (m.msg_id == MSG_ID_RELEASE)
			check_release(m, sender, before);
		if (m.sound && m.msg_id == kWatchedId) {
			FUZZ_CHECK(g_watched.size() == seen + 1);
			FUZZ_CHECK(g_watched.back() == m.payload);
		} else {
			FUZZ_CHECK(g_watched.size() == seen);
		}
	}
	g_fail_in = -1;
	g_pending = Pending{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static const bool ready = (setup(), true);
	(void)ready;
	Reader r(data, size);
	const uint8_t mode = r.u8();
	switch (mode & 3) {
	case 0:
		fuzz_verify(r, mode & 4);
		break;
	case 1:
		fuzz_build(r);
		break;
	case 2:
		fuzz_announce(r);
		break;
	default:
		fuzz_receive(r);
		break;
	}
	forget_peers();
	g_sent.clear();
	g_watched.clear();
	FUZZ_CHECK(g_live_allocs == g_base_allocs);
	FUZZ_CHECK(!g_registry_lock.held);
	return 0;
}
