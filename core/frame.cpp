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

extern "C" int msg_frame_init(void *frame, uint32_t src_id, uint32_t dst_id,
                              uint32_t msg_id, uint32_t payload_len) {
	if (!frame)
		return MSG_ERR_NULL;
	msg_frame_hdr *h = hdr(frame);
	h->magic = MSG_FRAME_MAGIC;
	h->version = MSG_FRAME_VERSION;
	h->src_id = src_id;
	h->dst_id = dst_id;
	h->msg_id = static_cast<uint16_t>(msg_id);
	h->payload_len = static_cast<uint16_t>(payload_len);
	return MSG_OK;
}

extern "C" int msg_frame_seal(void *frame) {
	if (!frame)
		return MSG_ERR_NULL;
	uint32_t len = hdr(frame)->payload_len;
	uint8_t *trailer = bytes(frame) + MSG_FRAME_HDR_SIZE + len;
	klumo::zero(trailer, 4);
	uint32_t c = msg_crc32(frame, len + MSG_FRAME_OVERHEAD);
	// The trailer is unaligned whenever the payload length is not a
	// multiple of four: copy bytes, never store a word.
	klumo::copy(trailer, &c, 4);
	return MSG_OK;
}

extern "C" int msg_frame_build(void *frame, uint32_t src_id, uint32_t msg_id,
                               const void *payload, uint32_t length,
                               uint32_t dst_id) {
	if (!frame || length > MSG_MAX_PAYLOAD)
		return MSG_ERR_NULL;
	uint32_t len = payload ? length : 0;
	msg_frame_hdr *h = hdr(frame);
	// A publish builds one message for several peers in turn: the payload
	// is already in place, only the destination and checksum change. Every
	// sender clears the buffer before a new message, so this never matches
	// a stale frame; a 32-bit id never equals the 16-bit field above 65535.
	if (h->magic == MSG_FRAME_MAGIC && h->version == MSG_FRAME_VERSION &&
	    h->msg_id == msg_id && h->payload_len == len && h->src_id == src_id) {
		h->dst_id = dst_id;
		return msg_frame_seal(frame);
	}
	msg_frame_init(frame, src_id, dst_id, msg_id, len);
	if (len)
		klumo::copy(bytes(frame) + MSG_FRAME_HDR_SIZE, payload, len);
	return msg_frame_seal(frame);
}

extern "C" int msg_frame_verify(void *frame, uint32_t received_length) {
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
	uint8_t *trailer = bytes(frame) + MSG_FRAME_HDR_SIZE + h.payload_len;
	uint32_t saved;
	klumo::copy(&saved, trailer, 4);
	klumo::zero(trailer, 4);
	uint32_t c = msg_crc32(frame, received_length);
	klumo::copy(trailer, &saved, 4);
	return c == saved ? MSG_OK : MSG_ERR_CHECKSUM;
}
