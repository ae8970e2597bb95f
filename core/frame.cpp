// Frames and their CRC-32/BZIP2 trailer.
#include "frame.h"

#include "mem.h"

namespace {

constexpr uint32_t kCrcPoly = 0x04C11DB7u;

struct CrcTable {
	uint32_t v[256];
};

constexpr CrcTable make_crc_table() {
	CrcTable t{};
	for (uint32_t i = 0; i < 256; ++i) {
		uint32_t r = i << 24;
		for (int b = 0; b < 8; ++b)
			r = (r & 0x80000000u) ? (r << 1) ^ kCrcPoly : (r << 1);
		t.v[i] = r;
	}
	return t;
}

constexpr CrcTable kCrc = make_crc_table();
static_assert(kCrc.v[1] == kCrcPoly);
static_assert(sizeof(msg_frame_hdr) == MSG_FRAME_HDR_SIZE);
static_assert(offsetof(msg_frame_hdr, src_id) == 8);
static_assert(offsetof(msg_frame_hdr, msg_id) == 16);
static_assert(offsetof(msg_frame_hdr, payload_len) == 18);

msg_frame_hdr *hdr(void *frame) { return static_cast<msg_frame_hdr *>(frame); }
uint8_t *bytes(void *frame) { return static_cast<uint8_t *>(frame); }

// The checksum is linear: two frames of one length that differ only in
// dst_id have checksums that differ by the checksum, from a clear register,
// of the difference alone. That is the four xor bytes W followed by the
// frame's remaining n - 16 bytes of zeros, which is W * x^(8 * (n - 12))
// mod P: a product of the constants x^(8 * 2^j) for the set bits of n - 12.
constexpr uint32_t mul_mod(uint32_t a, uint32_t b) {
	uint32_t r = 0;
	for (int i = 31; i >= 0; --i) {
		r = (r & 0x80000000u) ? (r << 1) ^ kCrcPoly : (r << 1);
		if ((b >> i) & 1u)
			r ^= a;
	}
	return r;
}

// n - 12 is at most 8204, under 2^14.
constexpr int kShiftBits = 14;

// x^(8 * 2^j) mod P. Fifty-six bytes: the module keeps no table of its own
// for this beyond msg_crc_table.
struct Powers {
	uint32_t p[kShiftBits];
};

constexpr Powers make_powers() {
	Powers s{};
	uint32_t power = 1u << 8;  // x^8
	for (int j = 0; j < kShiftBits; ++j) {
		s.p[j] = power;
		power = mul_mod(power, power);
	}
	return s;
}

constexpr Powers kPowers = make_powers();
static_assert(kPowers.p[0] == 1u << 8);
static_assert(kPowers.p[1] == 1u << 16);

// a * c mod P a byte of c at a time, most significant first: the register
// moves on by x^8 through msg_crc_table, then takes a times the byte, whose
// bits above the 32nd are reduced through the same table.
uint32_t times(uint32_t a, uint32_t c) {
	uint32_t r = 0;
	for (int k = 24; k >= 0; k -= 8) {
		r = msg_crc_table[r >> 24] ^ (r << 8);
		const uint32_t b = (c >> k) & 0xffu;
		uint32_t lo = 0, hi = 0;
		for (int i = 7; i >= 0; --i) {
			hi = (hi << 1) | (lo >> 31);
			lo <<= 1;
			lo ^= a & (0u - ((b >> i) & 1u));
		}
		r ^= msg_crc_table[hi] ^ lo;
	}
	return r;
}

// The change from one dst_id to another as the checksum reads it: the
// xor of their bytes in memory order, the first most significant.
uint32_t dst_diff(uint32_t old_dst, uint32_t new_dst) {
	const uint32_t x = old_dst ^ new_dst;
	uint8_t d[4];
	klumo::copy(d, &x, 4);
	return static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 |
	       static_cast<uint32_t>(d[2]) << 8 | d[3];
}

// How the checksum of a frame of frame_len bytes changes when dst_id
// changes by `w` (a dst_diff).
uint32_t dst_change(uint32_t w, uint32_t frame_len) {
	uint32_t shift = frame_len - 12;
	for (int j = 0; shift != 0; ++j, shift >>= 1)
		if (shift & 1u)
			w = times(w, kPowers.p[j]);
	return w;
}

// What msg_frame_seal last wrote into a buffer: its address, the trailer,
// dst_id and the other header bytes. A buffer is used only under its
// owner's lock, but two buffers may share a slot, so every field is read
// and written whole.
struct SealNote {
	const void *frame;
	uint32_t crc;
	uint32_t dst;
	uint32_t head[4];  // header bytes 0-11 and 16-19
};

constexpr int kSealSlots = 32;
SealNote g_seals[kSealSlots];

SealNote &seal_slot(const void *frame) {
	uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(frame) >> 3);
	return g_seals[(a * 0x9E3779B1u) >> 27];
}
static_assert(kSealSlots == 1 << (32 - 27));

// The header's words but dst_id, read by bytes.
void head_of(const void *frame, uint32_t out[4]) {
	const uint8_t *b = static_cast<const uint8_t *>(frame);
	klumo::copy(&out[0], b, 12);
	klumo::copy(&out[3], b + 16, 4);
}

void note_seal(const void *frame, uint32_t crc, uint32_t dst) {
	SealNote &n = seal_slot(frame);
	uint32_t head[4];
	head_of(frame, head);
	__atomic_store_n(&n.frame, nullptr, __ATOMIC_RELAXED);
	__atomic_store_n(&n.crc, crc, __ATOMIC_RELAXED);
	__atomic_store_n(&n.dst, dst, __ATOMIC_RELAXED);
	for (int i = 0; i < 4; ++i)
		__atomic_store_n(&n.head[i], head[i], __ATOMIC_RELAXED);
	__atomic_store_n(&n.frame, frame, __ATOMIC_RELEASE);
}

void forget_seal(const void *frame) {
	SealNote &n = seal_slot(frame);
	if (__atomic_load_n(&n.frame, __ATOMIC_ACQUIRE) == frame)
		__atomic_store_n(&n.frame, nullptr, __ATOMIC_RELAXED);
}

bool sealed_here(const void *frame, uint32_t crc, uint32_t dst) {
	SealNote &n = seal_slot(frame);
	if (__atomic_load_n(&n.frame, __ATOMIC_ACQUIRE) != frame ||
	    __atomic_load_n(&n.crc, __ATOMIC_RELAXED) != crc ||
	    __atomic_load_n(&n.dst, __ATOMIC_RELAXED) != dst)
		return false;
	uint32_t head[4];
	head_of(frame, head);
	for (int i = 0; i < 4; ++i)
		if (__atomic_load_n(&n.head[i], __ATOMIC_RELAXED) != head[i])
			return false;
	return true;
}

// A compare is a fraction of a checksum's pass: the platform's memcmp.
bool same_bytes(const uint8_t *a, const uint8_t *b, uint32_t n) {
	return __builtin_memcmp(a, b, n) == 0;
}

// Whether [a, a + an) and [b, b + bn) share a byte.
bool overlaps(const void *a, uint32_t an, const void *b, uint32_t bn) {
	const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
	return x < y + bn && y < x + an;
}

}  // namespace

// Computed by the compiler: the table exists complete before the first
// checksum, so concurrent first uses cannot meet a half-built table.
extern "C" const uint32_t msg_crc_table[256] = {
#define E(i) kCrc.v[(i)], kCrc.v[(i) + 1], kCrc.v[(i) + 2], kCrc.v[(i) + 3]
#define R(i) E(i), E((i) + 4), E((i) + 8), E((i) + 12)
	R(0),   R(16),  R(32),  R(48),  R(64),  R(80),  R(96),  R(112),
	R(128), R(144), R(160), R(176), R(192), R(208), R(224), R(240),
#undef R
#undef E
};

extern "C" uint32_t msg_crc32(const void *data, uint32_t length) {
	const uint8_t *p = static_cast<const uint8_t *>(data);
	uint32_t c = 0xFFFFFFFFu;
	for (uint32_t i = 0; i < length; ++i)
		c = msg_crc_table[(c >> 24) ^ p[i]] ^ (c << 8);
	return ~c;
}

namespace {

// Writes header h, len payload bytes and the trailer into frame b and
// returns the trailer. Where the platform checksums as it copies, the
// payload is copied so, and read once; else it is copied here and the
// frame sealed in one pass (the kernel's path: a copy the compiler
// expands in place, then crc32_be). A payload in the
// frame's own memory is moved into place first (where it lies already,
// nothing is copied): the header must not overwrite it before it is read,
// and the platform's copy takes no other overlap.
__attribute__((always_inline)) inline uint32_t write_whole(uint8_t *b, const msg_frame_hdr &h,
							   const void *payload, uint32_t len) {
	uint8_t *body = b + MSG_FRAME_HDR_SIZE;
	if (len && payload != body && overlaps(payload, len, b, len + MSG_FRAME_OVERHEAD)) {
		klumo::move(body, payload, len);
		payload = body;
	}
	klumo::copy(b, &h, sizeof h);
	// The trailer is sealed as four zero bytes.
	klumo::zero(body + len, 4);
	uint32_t c;
	if (!len || payload == body ||
	    !msg_crc32_copy_platform(b, MSG_FRAME_HDR_SIZE, payload, len, 4, &c)) {
		if (len && payload != body)
			klumo::copy(body, payload, len);
		c = msg_crc32_platform(b, len + MSG_FRAME_OVERHEAD);
	}
	// Unaligned whenever the payload length is not a multiple of four.
	klumo::copy(body + len, &c, 4);
	return c;
}

msg_frame_hdr header(uint32_t src_id, uint32_t dst_id, uint32_t msg_id, uint32_t len) {
	msg_frame_hdr h{};
	h.magic = MSG_FRAME_MAGIC;
	h.version = MSG_FRAME_VERSION;
	h.src_id = src_id;
	h.dst_id = dst_id;
	h.msg_id = static_cast<uint16_t>(msg_id);
	h.payload_len = static_cast<uint16_t>(len);
	return h;
}

}  // namespace

extern "C" int msg_frame_init(void *frame, uint32_t src_id, uint32_t dst_id, uint32_t msg_id,
			      uint32_t payload_len) {
	if (!frame)
		return MSG_ERR_NULL;
	msg_frame_hdr *h = hdr(frame);
	h->magic = MSG_FRAME_MAGIC;
	h->version = MSG_FRAME_VERSION;
	h->src_id = src_id;
	h->dst_id = dst_id;
	h->msg_id = static_cast<uint16_t>(msg_id);
	h->payload_len = static_cast<uint16_t>(payload_len);
	forget_seal(frame);
	return MSG_OK;
}

extern "C" int msg_frame_seal(void *frame) {
	if (!frame)
		return MSG_ERR_NULL;
	uint32_t len = hdr(frame)->payload_len;
	uint8_t *trailer = bytes(frame) + MSG_FRAME_HDR_SIZE + len;
	klumo::zero(trailer, 4);
	uint32_t c = msg_crc32_platform(frame, len + MSG_FRAME_OVERHEAD);
	// The trailer is unaligned whenever the payload length is not a
	// multiple of four: copy bytes, never store a word.
	klumo::copy(trailer, &c, 4);
	note_seal(frame, c, hdr(frame)->dst_id);
	return MSG_OK;
}

extern "C" int msg_frame_write(void *frame, uint32_t src_id, uint32_t msg_id, const void *payload,
			       uint32_t length, uint32_t dst_id) {
	if (!frame || length > MSG_MAX_PAYLOAD)
		return MSG_ERR_NULL;
	const uint32_t len = payload ? length : 0;
	write_whole(bytes(frame), header(src_id, dst_id, msg_id, len), payload, len);
	return MSG_OK;
}

extern "C" int msg_frame_build(void *frame, uint32_t src_id, uint32_t msg_id, const void *payload,
			       uint32_t length, uint32_t dst_id) {
	if (!frame || length > MSG_MAX_PAYLOAD)
		return MSG_ERR_NULL;
	uint32_t len = payload ? length : 0;
	msg_frame_hdr *h = hdr(frame);
	uint8_t *body = bytes(frame) + MSG_FRAME_HDR_SIZE;
	// A publish sends one message to each peer in turn. The trailer is
	// amended for the new dst_id, with no pass over the payload, only when
	// the buffer holds what it was last sealed with (header, dst_id and
	// trailer as noted) and that matches the caller's arguments, payload
	// included but never read from the buffer itself (an id above 65535
	// never equals the 16-bit field). Senders clear the header before each
	// new message. Unseen: a payload rewritten in the buffer since the seal
	// to the very bytes passed; only this builder writes a transmit buffer.
	const uint8_t *src = static_cast<const uint8_t *>(payload);
	const bool inside = len != 0 && src == body;
	if (h->magic == MSG_FRAME_MAGIC && h->version == MSG_FRAME_VERSION && h->msg_id == msg_id &&
	    h->payload_len == len && h->src_id == src_id && !inside &&
	    (len == 0 || same_bytes(body, src, len))) {
		uint8_t *trailer = body + len;
		uint32_t old_crc;
		klumo::copy(&old_crc, trailer, 4);
		const uint32_t old_dst = h->dst_id;
		if (!sealed_here(frame, old_crc, old_dst)) {
			h->dst_id = dst_id;
			return msg_frame_seal(frame);
		}
		h->dst_id = dst_id;
		const uint32_t c =
			old_crc ^ dst_change(dst_diff(old_dst, dst_id), len + MSG_FRAME_OVERHEAD);
		klumo::copy(trailer, &c, 4);
		note_seal(frame, c, dst_id);
		return MSG_OK;
	}
	// Built and sealed in full, the payload copied as it is checksummed
	// (one already in place, the inside case, only checksummed). The
	// reserved bytes stay as the sender left them, as msg_frame_init
	// leaves them; the seal is noted for the next build's shortcut as
	// msg_frame_seal notes its own.
	msg_frame_hdr fresh = header(src_id, dst_id, msg_id, len);
	klumo::copy(fresh.reserved, h->reserved, sizeof fresh.reserved);
	const uint32_t c = write_whole(bytes(frame), fresh, payload, len);
	note_seal(frame, c, dst_id);
	return MSG_OK;
}

extern "C" void msg_dst_shift_init(msg_dst_shift *s, uint32_t frame_len) {
	// The trailer changes by the change's word times x^(8 * (n - 12));
	// row k holds that product for each nibble value at bits 4k to 4k + 3.
	uint32_t b = dst_change(1, frame_len);
	for (int k = 0; k < 8; ++k) {
		uint32_t *row = s->t[k];
		row[0] = 0;
		for (int j = 0; j < 4; ++j) {
			row[1u << j] = b;
			b = (b & 0x80000000u) ? (b << 1) ^ kCrcPoly : (b << 1);
		}
		for (uint32_t v = 3; v < 16; ++v)
			if (v & (v - 1))
				row[v] = row[v & (v - 1)] ^ row[v & (0u - v)];
	}
	s->frame_len = frame_len;
}

extern "C" void msg_frame_redirect(void *frame, uint32_t dst_id, const msg_dst_shift *s) {
	msg_frame_hdr *h = hdr(frame);
	const uint32_t w = dst_diff(h->dst_id, dst_id);
	uint32_t change = 0;
	for (int k = 0; k < 8; ++k)
		change ^= s->t[k][(w >> (4 * k)) & 0xfu];
	uint8_t *trailer = bytes(frame) + s->frame_len - 4;
	uint32_t c;
	klumo::copy(&c, trailer, 4);
	c ^= change;
	klumo::copy(trailer, &c, 4);
	h->dst_id = dst_id;
}

extern "C" int msg_frame_verify(const void *frame, uint32_t received_length) {
	if (!frame)
		return MSG_ERR_NULL;
	// Read the header by bytes: the caller's buffer might not be aligned.
	msg_frame_hdr h;
	if (received_length < MSG_FRAME_HDR_SIZE) {
		// Too short to hold a header: whatever is there cannot match.
		uint32_t magic = 0;
		klumo::copy(&magic, frame, received_length < 4 ? received_length : 4);
		if (received_length < 4 || magic != MSG_FRAME_MAGIC)
			return MSG_ERR_FORMAT;
		return MSG_ERR_TOOLONG;
	}
	klumo::copy(&h, frame, sizeof h);
	if (h.magic != MSG_FRAME_MAGIC || h.version != MSG_FRAME_VERSION)
		return MSG_ERR_FORMAT;
	if (static_cast<uint32_t>(h.payload_len) + MSG_FRAME_OVERHEAD != received_length)
		return MSG_ERR_TOOLONG;
	const uint32_t body = received_length - 4;
	uint32_t saved;
	klumo::copy(&saved, static_cast<const uint8_t *>(frame) + body, 4);
	// The trailer is sealed as four zero bytes: the register carried over
	// the rest takes four zero bytes more, and the frame is never written.
	uint32_t r = ~msg_crc32_platform(frame, body);
	for (int i = 0; i < 4; ++i)
		r = msg_crc_table[r >> 24] ^ (r << 8);
	return ~r == saved ? MSG_OK : MSG_ERR_CHECKSUM;
}
