// Record layouts that cross the boundary, checked on every target the
// tests run on (the device's 32-bit little-endian MIPS among them).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "fake_transport.h"

namespace {

// Offsets behind pointers are given in units of P, so the same checks hold for 32-bit and 64-bit
// targets.
constexpr size_t P = sizeof(void *);

TEST(Layout, Records) {
	EXPECT_EQ(sizeof(msg_frame_hdr), 20u);
	EXPECT_EQ(offsetof(msg_frame_hdr, reserved), 6u);
	EXPECT_EQ(offsetof(msg_frame_hdr, dst_id), 12u);
	EXPECT_EQ(offsetof(msg_frame_hdr, payload_len), 18u);
	EXPECT_EQ(sizeof(msg_lock_word), P);  // one machine word: 32 bits on the device
	EXPECT_EQ(sizeof(msg_log_record), 204u);
	EXPECT_EQ(offsetof(msg_log_record, time), 8u);
	EXPECT_EQ(offsetof(msg_log_record, name), 12u);
	EXPECT_EQ(offsetof(msg_log_record, text), 44u);

	EXPECT_EQ(offsetof(msg_ctx, self_fd), 4u);
	EXPECT_EQ(offsetof(msg_ctx, id), 8u);
	EXPECT_EQ(offsetof(msg_ctx, group_mask), 12u);
	EXPECT_EQ(offsetof(msg_ctx, rx_buf), 16u);
	// rx_buf starts at 16 and has room for the largest frame, 8192 payload bytes plus 24.
	EXPECT_EQ(offsetof(msg_ctx, handlers), 16u + 8216u);
	// handlers is a pointer, so offsets behind it vary with the target; only order and alignment
	// are checked from here on.
	EXPECT_LT(offsetof(msg_ctx, handlers), offsetof(msg_ctx, peers));
	EXPECT_LT(offsetof(msg_ctx, main_lock), offsetof(msg_ctx, tx_buf));
	EXPECT_LT(offsetof(msg_ctx, log_fd), offsetof(msg_ctx, log_lock));
	EXPECT_LT(offsetof(msg_ctx, log_lock), offsetof(msg_ctx, log_tx_buf));
	EXPECT_EQ(offsetof(msg_ctx, tx_buf) % 4, 0u);
	EXPECT_EQ(offsetof(msg_ctx, log_tx_buf) % 4, 0u);

	// Two pointer-sized slots come first: id, busy and handler sit at 8, 12 and 16 with 4-byte
	// pointers, at 16, 20 and 24 with 8-byte ones.
	EXPECT_EQ(offsetof(msg_handler_node, id), 2 * P);
	EXPECT_EQ(offsetof(msg_handler_node, busy), 2 * P + 4);
	EXPECT_EQ(offsetof(msg_handler_node, handler), 2 * P + 8);
	EXPECT_EQ(offsetof(msg_peer_entry, peer_id), 2 * P);
	EXPECT_EQ(offsetof(msg_registry_node, ctx), 2 * P);
	EXPECT_EQ(offsetof(msg_handler_table, buckets), 8u);
	if (P == 4) {
		EXPECT_EQ(offsetof(msg_peer_entry, ids), 12u);
		EXPECT_EQ(offsetof(msg_peer_entry, id_count), 16u);
	}
}

TEST(Layout, NativeLittleEndianWire) {
	std::vector<uint8_t> f(MSG_FRAME_BUF_SIZE);
	// 0x01020304 must go out as 04 03 02 01. Only header and payload are compared, 20 + 8 bytes;
	// the trailer is left out.
	uint32_t ids[2] = {0x01020304u, 40};
	msg_frame_build(f.data(), 0x0a0b0c0du, MSG_ID_ANNOUNCE, ids, 8, 0);
	const uint8_t want[] = {0x21, 0x09, 0x18, 0x20, 0x01, 0x00, 0x00, 0x00, 0x0d, 0x0c,
				0x0b, 0x0a, 0,    0,    0,    0,    0x01, 0x00, 0x08, 0x00,
				0x04, 0x03, 0x02, 0x01, 40,   0,    0,    0};
	EXPECT_EQ(std::memcmp(f.data(), want, sizeof want), 0);
}

}  // namespace
