/*
 * Checks how frames are built, sealed and verified, on plain buffers and without the transport. A
 * frame is a 20-byte header, the payload from offset 20, and a 4-byte checksum trailer right
 * behind the payload, so the literal lengths below are 24 plus the payload length. Several tests
 * build twice into one buffer, since a repeat build may reuse what the first one left there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "fake_transport.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes buffer() { return Bytes(MSG_FRAME_BUF_SIZE, 0); }

// The first value pins the CRC variant, the second its result for no bytes at all. Table entry 1
// shows that bits are taken from the top: 1 in the highest byte reaches bit 31 after seven shifts,
// and the eighth replaces it with the polynomial, 0x04C11DB7.
TEST(Crc, CheckValueAndEmptyRange) {
	EXPECT_EQ(msg_crc32("123456789", 9), 0xFC891918u);
	EXPECT_EQ(msg_crc32("", 0), 0x00000000u);
	EXPECT_EQ(msg_crc_table[1], 0x04C11DB7u);
}

TEST(Frame, WorkedFrameByteForByte) {
	Bytes f = buffer();
	ASSERT_EQ(msg_frame_build(f.data(), 0, 34, "abc", 3, 5000), 0);
	const Bytes want = {0x21, 0x09, 0x18, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00,
			    0x00, 0x00, 0x00, 0x88, 0x13, 0x00, 0x00, 0x22, 0x00,
			    0x03, 0x00, 0x61, 0x62, 0x63, 0xb1, 0x5b, 0x47, 0x86};
	EXPECT_EQ(Bytes(f.begin(), f.begin() + 27), want);
	EXPECT_EQ(msg_frame_verify(f.data(), 27), 0);
}

TEST(Frame, SizesAtTheLimits) {
	Bytes f = buffer();
	ASSERT_EQ(msg_frame_build(f.data(), 1, 40, nullptr, 0, 2), 0);
	uint32_t crc;
	std::memcpy(&crc, f.data() + 20, 4);  // the trailer sits right after the header
	// The checksum covers the trailer's own four bytes as zeros: it must equal the CRC over 24
	// bytes with the trailer cleared, not the CRC over the 20 header bytes alone.
	Bytes zeroed(f.begin(), f.begin() + 24);
	std::memset(zeroed.data() + 20, 0, 4);
	EXPECT_EQ(crc, msg_crc32(zeroed.data(), 24));
	EXPECT_NE(crc, msg_crc32(zeroed.data(), 20));
	EXPECT_EQ(msg_frame_verify(f.data(), 24), 0);

	Bytes big(MSG_MAX_PAYLOAD, 0x5a);
	Bytes g = buffer();
	ASSERT_EQ(msg_frame_build(g.data(), 1, 40, big.data(), MSG_MAX_PAYLOAD, 2), 0);
	EXPECT_EQ(msg_frame_verify(g.data(), MSG_FRAME_BUF_SIZE), 0);

	// One byte over the limit is refused and the buffer stays untouched. The null payload shows
	// that length is judged first: otherwise it would count as empty and the build would succeed,
	// as NullPayloadIsEmpty expects for length 100.
	Bytes before = g;
	big.push_back(0);
	EXPECT_EQ(msg_frame_build(g.data(), 1, 41, big.data(), MSG_MAX_PAYLOAD + 1, 2),
		  MSG_ERR_NULL);
	EXPECT_EQ(msg_frame_build(g.data(), 1, 41, nullptr, MSG_MAX_PAYLOAD + 1, 2), MSG_ERR_NULL);
	EXPECT_EQ(g, before);
}

TEST(Frame, NullPayloadIsEmpty) {
	Bytes f = buffer();
	ASSERT_EQ(msg_frame_build(f.data(), 1, 40, nullptr, 100, 2), 0);
	EXPECT_EQ(reinterpret_cast<msg_frame_hdr *>(f.data())->payload_len, 0);
	EXPECT_EQ(msg_frame_verify(f.data(), 24), 0);
}

TEST(Frame, NullFrameEverywhere) {
	EXPECT_EQ(msg_frame_init(nullptr, 0, 0, 40, 0), MSG_ERR_NULL);
	EXPECT_EQ(msg_frame_build(nullptr, 0, 40, "a", 1, 0), MSG_ERR_NULL);
	EXPECT_EQ(msg_frame_seal(nullptr), MSG_ERR_NULL);
	EXPECT_EQ(msg_frame_verify(nullptr, 24), MSG_ERR_NULL);
}

TEST(Frame, InitTouchesOnlyTheHeaderFields) {
	// The 0xee fill shows which bytes init writes: the reserved bytes and offset 20, the first
	// behind the header, must keep it. The id and length are cut to 16 bits, so 0x10028 becomes
	// 0x28 and 0x10003 becomes 3.
	Bytes f(40, 0xee);
	ASSERT_EQ(msg_frame_init(f.data(), 7, 9, 0x10028, 0x10003), 0);
	auto *h = reinterpret_cast<msg_frame_hdr *>(f.data());
	EXPECT_EQ(h->msg_id, 0x28);
	EXPECT_EQ(h->payload_len, 3);
	EXPECT_EQ(h->reserved[0], 0xee);
	EXPECT_EQ(f[20], 0xee);
}

// Every single-bit change of a sealed frame is caught, with the code that
// names what changed, and verification leaves the bytes as they were.
TEST(Frame, VerifyCatchesEveryFieldAndLeavesFrameAlone) {
	Bytes f = buffer();
	ASSERT_EQ(msg_frame_build(f.data(), 0x11, 0x22, "hello", 5, 0x33), 0);
	// 20 + 5 + 4. The flip at offset 18 turns length 5 into 4, so the header asks for 28 bytes
	// while 29 arrived. Magic, version and length keep their own codes although each flip spoils
	// the checksum too, so those checks must come first.
	const uint32_t n = 29;
	struct Case {
		size_t offset;
		int want;
	} cases[] = {
		{0, MSG_ERR_FORMAT},    {3, MSG_ERR_FORMAT},     // magic
		{4, MSG_ERR_FORMAT},                             // version
		{6, MSG_ERR_CHECKSUM},  {7, MSG_ERR_CHECKSUM},   // reserved
		{8, MSG_ERR_CHECKSUM},                           // src
		{12, MSG_ERR_CHECKSUM},                          // dst
		{16, MSG_ERR_CHECKSUM},                          // msg_id
		{18, MSG_ERR_TOOLONG},                           // payload_len
		{20, MSG_ERR_CHECKSUM}, {24, MSG_ERR_CHECKSUM},  // payload
		{25, MSG_ERR_CHECKSUM}, {28, MSG_ERR_CHECKSUM},  // trailer
	};
	for (const Case &c : cases) {
		Bytes g = f;
		g[c.offset] ^= 0x01;
		Bytes before = g;
		EXPECT_EQ(msg_frame_verify(g.data(), n), c.want) << "offset " << c.offset;
		EXPECT_EQ(g, before) << "offset " << c.offset;
	}
	Bytes before = f;
	EXPECT_EQ(msg_frame_verify(f.data(), n), 0);
	// The received length has to match the header exactly; a spare byte is refused just like a
	// lost one.
	EXPECT_EQ(msg_frame_verify(f.data(), n + 1), MSG_ERR_TOOLONG);
	EXPECT_EQ(msg_frame_verify(f.data(), n - 1), MSG_ERR_TOOLONG);
	EXPECT_EQ(f, before);
}

// An empty frame is 24 bytes, so each n here is a truncated one: below 20 the header is
// incomplete, from 20 to 23 the trailer is.
TEST(Frame, ShortReceivedLengthsNeverReadPastThem) {
	Bytes f = buffer();
	ASSERT_EQ(msg_frame_build(f.data(), 1, 40, nullptr, 0, 2), 0);
	// Exactly n bytes on the heap: AddressSanitizer catches any read past them.
	for (uint32_t n = 0; n < 24; ++n) {
		auto *p = new uint8_t[n ? n : 1];
		std::memcpy(p, f.data(), n);
		EXPECT_LT(msg_frame_verify(p, n), 0) << n;
		delete[] p;
	}
}

TEST(Frame, RepeatBuildChangesOnlyDestinationAndChecksum) {
	Bytes f = buffer();
	ASSERT_EQ(msg_frame_build(f.data(), 5, 100, "xyz!", 4, 7), 0);
	Bytes first(f.begin(), f.begin() + 28);
	ASSERT_EQ(msg_frame_build(f.data(), 5, 100, "xyz!", 4, 9), 0);
	Bytes second(f.begin(), f.begin() + 28);
	for (size_t i = 0; i < 28; ++i) {
		// Bytes 12 to 15 are the destination; with a 4-byte payload the trailer starts at 24.
		bool may_differ = (i >= 12 && i < 16) || i >= 24;
		if (!may_differ) {
			EXPECT_EQ(first[i], second[i]) << i;
		}
	}
	EXPECT_NE(first, second);
	EXPECT_EQ(reinterpret_cast<msg_frame_hdr *>(f.data())->dst_id, 9u);
	EXPECT_EQ(std::memcmp(f.data() + 20, "xyz!", 4), 0);
	EXPECT_EQ(msg_frame_verify(f.data(), 28), 0);
}

// The shortcut amends a trailer only when all but the destination is as
// sealed: after any other change between builds, the frame is built and
// sealed in full, and comes out as if built into a clean buffer.
TEST(Frame, RepeatBuildAfterAnyOtherChangeSealsInFull) {
	const uint8_t payload[6] = {1, 2, 3, 4, 5, 6}, other[6] = {1, 2, 3, 4, 5, 7};
	// The two "rewritten" cases put the second build's src or id into the header beforehand. The
	// header then matches the new arguments while the trailer is still sealed for the old ones, so
	// comparing header fields alone would wrongly allow the shortcut.
	struct Case {
		const char *what;
		std::function<void(uint8_t *)> edit;  // between the builds
		uint32_t src, msg;                    // of the second build
		const uint8_t *from;                  // its payload; null: the buffer's own
	} cases[] = {
		{"payload edited in place, the same payload passed",
		 [](uint8_t *f) { f[21] ^= 0x40; }, 5, 100, payload},
		{"payload edited in place and passed from there", [](uint8_t *f) { f[21] ^= 0x40; },
		 5, 100, nullptr},
		{"reserved bytes written", [](uint8_t *f) { f[6] = 0x5a; }, 5, 100, payload},
		{"src_id rewritten to the next build's", [](uint8_t *f) { f[8] = 6; }, 6, 100,
		 payload},
		{"msg_id rewritten to the next build's", [](uint8_t *f) { f[16] = 101; }, 5, 101,
		 payload},
		{"trailer written", [](uint8_t *f) { f[26] ^= 1; }, 5, 100, payload},
		{"another payload of the same length", [](uint8_t *) {}, 5, 100, other},
		{"nothing: the shortcut", [](uint8_t *) {}, 5, 100, payload},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes f = buffer();
		ASSERT_EQ(msg_frame_build(f.data(), 5, 100, payload, 6, 7), 0);
		c.edit(f.data());
		const uint8_t *from = c.from ? c.from : f.data() + 20;
		// Copied before the second build because from may point into f itself.
		Bytes want_payload(from, from + 6);
		ASSERT_EQ(msg_frame_build(f.data(), c.src, c.msg, from, 6, 9), 0);
		EXPECT_EQ(msg_frame_verify(f.data(), 30), 0);
		Bytes clean = buffer();
		// Building leaves the reserved bytes alone, so the clean buffer needs the same ones;
		// without this the case that writes 0x5a there could not match.
		std::memcpy(clean.data() + 4, f.data() + 4, 4);  // version and reserved as left
		ASSERT_EQ(msg_frame_build(clean.data(), c.src, c.msg, want_payload.data(), 6, 9),
			  0);
		EXPECT_EQ(Bytes(f.begin(), f.begin() + 30),
			  Bytes(clean.begin(), clean.begin() + 30));
	}
}

// The header keeps only 0x64 of 0x10064. The second build has the same source, id and length, so
// the new payload "cd" shows that the frame was written again and not just readdressed.
TEST(Frame, WideIdStoresLowBitsAndNeverTakesShortcut) {
	Bytes f = buffer();
	ASSERT_EQ(msg_frame_build(f.data(), 5, 0x10064, "ab", 2, 7), 0);
	EXPECT_EQ(reinterpret_cast<msg_frame_hdr *>(f.data())->msg_id, 0x64);
	ASSERT_EQ(msg_frame_build(f.data(), 5, 0x10064, "cd", 2, 8), 0);
	EXPECT_EQ(std::memcmp(f.data() + 20, "cd", 2), 0);
}

}  // namespace
