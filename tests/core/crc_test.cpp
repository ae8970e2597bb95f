// Every form of the checksum gives the reference's value, bit for bit, for
// every length up to a few thousand bytes and every alignment; the publish
// shortcut's amended trailer, and a readdressed frame's, equal a full reseal.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "core/user/crc_fast.h"
#include "core_fixture.h"
#include "frame.h"
#include "platform.h"

namespace {

struct Impl {
	const char *name;
	uint32_t (*crc)(const void *, uint32_t);
};

uint32_t via_fast(const void *p, uint32_t n) { return ~klumo_crc32_be(~0u, p, n); }
uint32_t via_slice(const void *p, uint32_t n) { return ~klumo_crc32_be_slice(~0u, p, n); }
uint32_t via_clmul(const void *p, uint32_t n) { return ~klumo_crc32_be_clmul(~0u, p, n); }

const Impl kImpls[] = {
	{"platform", msg_crc32_platform},
	{"chosen", via_fast},
	{"slice16", via_slice},
	{"clmul", via_clmul},
};

std::vector<uint8_t> pattern(size_t n) {
	std::vector<uint8_t> v(n);
	uint32_t x = 0x12345678u;
	for (auto &b : v) {
		x = x * 1103515245u + 12345u;
		b = static_cast<uint8_t>(x >> 16);
	}
	return v;
}

TEST(Crc, EveryFormMatchesTheReferenceAtEveryLengthAndAlignment) {
	constexpr uint32_t kMaxLen = 2100;
	constexpr uint32_t kAligns = 16;
	const std::vector<uint8_t> data = pattern(kMaxLen + kAligns);
	for (const Impl &impl : kImpls)
		for (uint32_t a = 0; a < kAligns; ++a)
			for (uint32_t n = 0; n <= kMaxLen; ++n)
				ASSERT_EQ(impl.crc(data.data() + a, n),
					  msg_crc32(data.data() + a, n))
					<< impl.name << " length " << n << " offset " << a;
}

TEST(Crc, LongRangesAndTheCheckValue) {
	const std::vector<uint8_t> data = pattern(70000);
	for (const Impl &impl : kImpls) {
		EXPECT_EQ(impl.crc("123456789", 9), 0xFC891918u) << impl.name;
		EXPECT_EQ(impl.crc(nullptr, 0), 0u) << impl.name;
		for (uint32_t n : {8216u, 65536u, 65536u + 77u, 70000u - 3u})
			EXPECT_EQ(impl.crc(data.data() + 3, n), msg_crc32(data.data() + 3, n))
				<< impl.name << " length " << n;
		std::vector<uint8_t> ones(5000, 0xff), zeros(5000, 0);
		EXPECT_EQ(impl.crc(ones.data(), 5000), msg_crc32(ones.data(), 5000)) << impl.name;
		EXPECT_EQ(impl.crc(zeros.data(), 5000), msg_crc32(zeros.data(), 5000)) << impl.name;
	}
}

TEST(Crc, ARegisterCarriesFromOneRangeToTheNext) {
	const std::vector<uint8_t> data = pattern(3000);
	for (uint32_t split : {0u, 1u, 15u, 64u, 1000u, 2999u, 3000u}) {
		uint32_t c = klumo_crc32_be(~0u, data.data(), split);
		c = klumo_crc32_be(c, data.data() + split, 3000 - split);
		EXPECT_EQ(~c, msg_crc32(data.data(), 3000)) << split;
	}
}

struct CopyImpl {
	const char *name;
	uint32_t (*crc)(uint32_t, void *, const void *, size_t);
};

std::vector<CopyImpl> copy_impls() {
	std::vector<CopyImpl> v = {{"chosen", klumo_crc32_be_copy},
				   {"slice16", klumo_crc32_be_copy_slice}};
	if (klumo_crc32_have_clmul())
		v.push_back({"clmul", klumo_crc32_be_copy_clmul});
	return v;
}

// The register after the bytes, the reference table a byte at a time.
uint32_t reference_register(uint32_t c, const uint8_t *p, size_t n) {
	for (size_t i = 0; i < n; ++i)
		c = msg_crc_table[(c >> 24) ^ p[i]] ^ (c << 8);
	return c;
}

// Copying with the checksum is memcpy and then the reference, bit for bit:
// every length through the short tails and the fold's first blocks, long
// ranges, source and destination at any alignment apart, a register carried
// in, and nothing written outside the destination.
TEST(Crc, EveryCopyingFormEqualsACopyThenTheReference) {
	constexpr size_t kPad = 32;
	const std::vector<uint8_t> data = pattern(70000 + kPad);
	std::vector<size_t> lens;
	for (size_t n = 0; n <= 300; ++n)
		lens.push_back(n);
	for (size_t n : {511u, 1024u, 1043u, 8192u, 8212u, 65536u + 77u})
		lens.push_back(n);
	const std::pair<size_t, size_t> offsets[] = {{0, 0}, {1, 0},  {0, 3},  {5, 11},
						     {8, 1}, {15, 7}, {4, 12}, {13, 13}};
	const uint32_t regs[] = {0xFFFFFFFFu, 0, 0x1d2c3b4au};
	std::vector<uint8_t> out(70000 + 3 * kPad);
	for (const CopyImpl &impl : copy_impls())
		for (auto [so, dof] : offsets)
			for (size_t n : lens)
				for (uint32_t reg : regs) {
					if (n > 300 && reg != regs[2])
						continue;
					std::fill(out.begin(), out.end(), 0xa5);
					const uint8_t *src = data.data() + so;
					uint8_t *dst = out.data() + kPad + dof;
					const uint32_t got = impl.crc(reg, dst, src, n);
					ASSERT_EQ(got, reference_register(reg, src, n))
						<< impl.name << " length " << n << " offsets " << so
						<< "," << dof;
					ASSERT_EQ(std::memcmp(dst, src, n), 0)
						<< impl.name << " length " << n;
					for (size_t i = 0; i < kPad + dof; ++i)
						ASSERT_EQ(out[i], 0xa5)
							<< impl.name << " before " << n;
					for (size_t i = kPad + dof + n; i < kPad + dof + n + kPad;
					     ++i)
						ASSERT_EQ(out[i], 0xa5)
							<< impl.name << " after " << n;
				}
}

// A frame's header and trailer in place and its payload copied between
// them, through the platform and libklumo's form: the checksum is the
// reference's over the whole from the length where the copy turns fused;
// a shorter payload, or one already in place, is declined untouched.
TEST(Crc, APayloadCopiedBetweenHeaderAndTrailerIsChecksummedWithThem) {
	using Between = int (*)(void *, uint32_t, const void *, uint32_t, uint32_t, uint32_t *);
	const Between forms[] = {
		msg_crc32_copy_platform,
		[](void *f, uint32_t h, const void *s, uint32_t n, uint32_t t, uint32_t *crc) {
			uint32_t r;
			if (!klumo_crc32_be_copy_between(f, h, s, n, t, &r))
				return 0;
			*crc = ~r;
			return 1;
		},
	};
	const std::vector<uint8_t> data = pattern(9000);
	std::vector<uint8_t> frame(9100), want(9100);
	for (Between form : forms)
		for (uint32_t head : {0u, 3u, 20u})
			for (uint32_t tail : {0u, 4u, 7u})
				for (uint32_t n = 0; n <= 8300; n += (n < 300 ? 1 : 997))
					for (bool in_place : {false, true}) {
						std::fill(frame.begin(), frame.end(), 0x5a);
						for (uint32_t i = 0; i < head; ++i)
							frame[i] = static_cast<uint8_t>(i * 29 + 1);
						if (in_place)
							std::memcpy(frame.data() + head,
								    data.data() + 1, n);
						const std::vector<uint8_t> before = frame;
						want = frame;
						std::memcpy(want.data() + head, data.data() + 1, n);
						const void *src = in_place ? frame.data() + head
									   : data.data() + 1;
						uint32_t crc = 0;
						if (!form(frame.data(), head, src, n, tail, &crc)) {
							ASSERT_TRUE(n < 128 || in_place) << n;
							ASSERT_EQ(frame, before) << "length " << n;
							continue;
						}
						ASSERT_EQ(crc,
							  msg_crc32(want.data(), head + n + tail))
							<< "head " << head << " length " << n
							<< " tail " << tail;
						ASSERT_EQ(frame, want)
							<< "head " << head << " length " << n;
					}
}

// A range copied onto itself (a payload already in the frame) is left as it
// was, and checksummed as it lies.
TEST(Crc, ACopyingFormTakesARangeInPlace) {
	const std::vector<uint8_t> data = pattern(9000);
	for (const CopyImpl &impl : copy_impls())
		for (size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 200u, 1024u, 8999u}) {
			std::vector<uint8_t> buf = data;
			const uint32_t got = impl.crc(~0u, buf.data() + 1, buf.data() + 1, n);
			EXPECT_EQ(~got, msg_crc32(data.data() + 1, static_cast<uint32_t>(n)))
				<< impl.name << " length " << n;
			EXPECT_EQ(buf, data) << impl.name << " length " << n;
		}
}

// Whether a frame's payload is copied apart or with the checksum (by its
// length), from and to whatever alignment, the trailer is the reference's.
TEST(Crc, EveryFrameLengthAndAlignmentCarriesTheReferenceChecksum) {
	const std::vector<uint8_t> payload = pattern(MSG_MAX_PAYLOAD + 8);
	using Builder = int (*)(void *, uint32_t, uint32_t, const void *, uint32_t, uint32_t);
	const Builder builders[] = {msg_frame_build, msg_frame_write};
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE + 8);
	for (Builder build : builders)
		for (uint32_t from : {0u, 1u, 2u, 4u})
			for (uint32_t at : {0u, 3u, 4u})
				for (uint32_t len = 0; len <= MSG_MAX_PAYLOAD;
				     len += (len < 300 ? 1 : 1201)) {
					// A transmit buffer is aligned; a transport's
					// need not be.
					if (at % 4 && build == msg_frame_build)
						continue;
					std::fill(buf.begin(), buf.end(), 0);
					uint8_t *f = buf.data() + at;
					ASSERT_EQ(build(f, 3, 150, payload.data() + from, len, 8),
						  0);
					const uint32_t flen = len + MSG_FRAME_OVERHEAD;
					std::vector<uint8_t> frame(f, f + flen);
					ASSERT_EQ(std::memcmp(f + MSG_FRAME_HDR_SIZE,
							      payload.data() + from, len),
						  0);
					uint32_t trailer;
					std::memcpy(&trailer, f + flen - 4, 4);
					std::memset(frame.data() + flen - 4, 0, 4);
					ASSERT_EQ(trailer, msg_crc32(frame.data(), flen))
						<< "length " << len << " from " << from << " at "
						<< at;
				}
}

// A payload already somewhere in the frame's buffer, in the header's place,
// just behind it or in place: the frame is the one built from a copy of it
// elsewhere, the payload read before the header overwrites it (a build
// keeps the reserved bytes it finds, here the payload's own).
TEST(Crc, APayloadInTheFramesOwnBufferIsBuiltAsACopyOfIt) {
	const std::vector<uint8_t> payload = pattern(MSG_MAX_PAYLOAD);
	const size_t at[] = {
		0, 3, 19, MSG_FRAME_HDR_SIZE, MSG_FRAME_HDR_SIZE + 1, MSG_FRAME_HDR_SIZE + 37};
	using Builder = int (*)(void *, uint32_t, uint32_t, const void *, uint32_t, uint32_t);
	const Builder builders[] = {msg_frame_build, msg_frame_write};
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE + 64), fresh(MSG_FRAME_BUF_SIZE);
	for (Builder build : builders)
		for (size_t off : at)
			for (uint32_t len : {1u, 7u, 20u, 64u, 100u, 1000u, 4000u}) {
				std::fill(buf.begin(), buf.end(), 0);
				std::memcpy(buf.data() + off, payload.data(), len);
				std::fill(fresh.begin(), fresh.end(), 0);
				if (build == msg_frame_build)
					std::memcpy(fresh.data() + 6, buf.data() + 6, 2);
				ASSERT_EQ(build(buf.data(), 4, 200, buf.data() + off, len, 6), 0);
				ASSERT_EQ(msg_frame_build(fresh.data(), 4, 200, payload.data(), len,
							  6),
					  0);
				ASSERT_EQ(std::memcmp(buf.data(), fresh.data(),
						      len + MSG_FRAME_OVERHEAD),
					  0)
					<< "at " << off << " length " << len;
			}
}

// Each peer's frame of a publish: the shortcut's trailer is the one a full
// build writes, for every payload length and destinations whose bytes
// differ anywhere.
TEST(Crc, ShortcutTrailerEqualsAFullReseal) {
	const std::vector<uint8_t> payload = pattern(MSG_MAX_PAYLOAD);
	const uint32_t dsts[] = {7, 9, 0x80000001u, 0x00ff0000u, 9, 0xffffffffu, 0};
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE), fresh(MSG_FRAME_BUF_SIZE);
	for (uint32_t len = 0; len <= MSG_MAX_PAYLOAD; len += (len < 64 ? 1 : 509)) {
		std::fill(buf.begin(), buf.end(), 0);
		for (uint32_t dst : dsts) {
			ASSERT_EQ(msg_frame_build(buf.data(), 42, 100, payload.data(), len, dst),
				  0);
			std::fill(fresh.begin(), fresh.end(), 0);
			ASSERT_EQ(msg_frame_build(fresh.data(), 42, 100, payload.data(), len, dst),
				  0);
			ASSERT_EQ(std::memcmp(buf.data(), fresh.data(), len + MSG_FRAME_OVERHEAD),
				  0)
				<< "length " << len << " dst " << dst;
			ASSERT_EQ(msg_frame_verify(buf.data(), len + MSG_FRAME_OVERHEAD), 0);
		}
	}
}

// A header written by hand, not sealed: the shortcut must not amend a
// trailer it did not write, or the frame would go out with a wrong one.
TEST(Crc, ShortcutResealsAFrameItDidNotSeal) {
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE, 0);
	const char payload[] = "abc";
	ASSERT_EQ(msg_frame_build(buf.data(), 0, 34, payload, 3, 5000), 0);
	// Same header again, set by hand: the old trailer no longer fits it.
	ASSERT_EQ(msg_frame_init(buf.data(), 0, 77, 34, 3), 0);
	std::memcpy(buf.data() + MSG_FRAME_HDR_SIZE, "xyz", 3);
	ASSERT_EQ(msg_frame_build(buf.data(), 0, 34, payload, 3, 78), 0);
	EXPECT_EQ(msg_frame_verify(buf.data(), 27), 0);

	// A trailer overwritten by hand behind a sealed header.
	ASSERT_EQ(msg_frame_build(buf.data(), 0, 34, payload, 3, 79), 0);
	std::memset(buf.data() + 23, 0x5a, 4);
	ASSERT_EQ(msg_frame_build(buf.data(), 0, 34, payload, 3, 80), 0);
	EXPECT_EQ(msg_frame_verify(buf.data(), 27), 0);
}

// A frame readdressed through the table is byte for byte the one built for
// that destination, from any destination before, at every length's bit
// pattern of n - 12 (the table's shift).
TEST(Crc, ReaddressedFrameEqualsAFullBuild) {
	const std::vector<uint8_t> payload = pattern(MSG_MAX_PAYLOAD);
	const uint32_t dsts[] = {0, 7, 0x80000001u, 0x00ff0000u, 0xffffffffu, 0x12345678u, 7};
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE), fresh(MSG_FRAME_BUF_SIZE);
	msg_dst_shift shift{};
	for (uint32_t len = 0; len <= MSG_MAX_PAYLOAD; len += (len < 80 ? 1 : 397)) {
		const uint32_t flen = len + MSG_FRAME_OVERHEAD;
		msg_dst_shift_init(&shift, flen);
		ASSERT_EQ(msg_frame_build(buf.data(), 42, 100, payload.data(), len, 3), 0);
		for (uint32_t dst : dsts) {
			msg_frame_redirect(buf.data(), dst, &shift);
			std::fill(fresh.begin(), fresh.end(), 0);
			ASSERT_EQ(msg_frame_build(fresh.data(), 42, 100, payload.data(), len, dst),
				  0);
			ASSERT_EQ(std::memcmp(buf.data(), fresh.data(), flen), 0)
				<< "length " << len << " dst " << dst;
		}
	}
}

// Written into a transport's fresh buffer, whatever it held, a frame is the
// one built into a clean transmit buffer, reserved bytes and trailer too.
TEST(Crc, FrameWrittenIntoUsedMemoryEqualsABuiltOne) {
	const std::vector<uint8_t> payload = pattern(MSG_MAX_PAYLOAD);
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE), fresh(MSG_FRAME_BUF_SIZE);
	for (uint32_t len = 0; len <= MSG_MAX_PAYLOAD; len += (len < 40 ? 1 : 911)) {
		std::fill(buf.begin(), buf.end(), 0xa5);
		std::fill(fresh.begin(), fresh.end(), 0);
		ASSERT_EQ(msg_frame_write(buf.data(), 9, 300, payload.data(), len, 0x01020304u), 0);
		ASSERT_EQ(msg_frame_build(fresh.data(), 9, 300, payload.data(), len, 0x01020304u),
			  0);
		ASSERT_EQ(std::memcmp(buf.data(), fresh.data(), len + MSG_FRAME_OVERHEAD), 0)
			<< "length " << len;
	}
	std::fill(buf.begin(), buf.end(), 0xa5);
	ASSERT_EQ(msg_frame_write(buf.data(), 9, 300, nullptr, 5, 1), 0);  // null: empty
	EXPECT_EQ(msg_frame_verify(buf.data(), MSG_FRAME_OVERHEAD), MSG_OK);
	EXPECT_NE(msg_frame_write(buf.data(), 9, 300, payload.data(), MSG_MAX_PAYLOAD + 1, 1), 0);
}

// Verification only reads: a frame may lie in memory shared with other
// readers (the kernel's input verifies the sender's buffer in place). On a
// read-only page a write would fault.
TEST(Crc, VerifyNeverWritesTheFrame) {
	const long page = sysconf(_SC_PAGESIZE);
	const size_t size = 3 * static_cast<size_t>(page);
	void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(m, MAP_FAILED);
	auto *f = static_cast<uint8_t *>(m);
	const std::vector<uint8_t> payload = pattern(MSG_MAX_PAYLOAD);
	const uint32_t lens[] = {0, 5, 1000, MSG_MAX_PAYLOAD};
	for (uint32_t len : lens) {
		ASSERT_EQ(mprotect(m, size, PROT_READ | PROT_WRITE), 0);
		ASSERT_EQ(msg_frame_build(f, 1, 100, payload.data(), len, 2), 0);
		const uint32_t flen = len + MSG_FRAME_OVERHEAD;
		ASSERT_EQ(mprotect(m, size, PROT_READ), 0);
		EXPECT_EQ(msg_frame_verify(f, flen), MSG_OK) << len;
		ASSERT_EQ(mprotect(m, size, PROT_READ | PROT_WRITE), 0);
		f[flen - 1] ^= 1;
		ASSERT_EQ(mprotect(m, size, PROT_READ), 0);
		EXPECT_EQ(msg_frame_verify(f, flen), MSG_ERR_CHECKSUM) << len;
	}
	munmap(m, size);
}

// The reference's own value of a frame's trailer.
uint32_t reference_trailer(std::vector<uint8_t> f) {
	std::memset(f.data() + f.size() - 4, 0, 4);
	return msg_crc32(f.data(), static_cast<uint32_t>(f.size()));
}

class CrcPublish : public CoreTest {};

// A publish to many peers: every frame carries the reference checksum, and
// differs from the next only in dst_id and the trailer.
TEST_F(CrcPublish, EachPeersFrameVerifiesAndDiffersOnlyInDestinationAndChecksum) {
	msg_ctx *c = make(1);
	std::vector<uint32_t> peers;
	for (uint32_t i = 0; i < 20; ++i)
		peers.push_back(0x100u + i * 0x01010101u);
	for (uint32_t p : peers)
		announce_from(c, p, {40});
	const std::vector<uint8_t> payload = pattern(MSG_MAX_PAYLOAD);
	// Lengths the readdressing table was and was not made for, and one
	// too small for a table at all.
	for (uint32_t len : {0u, 3u, 1001u, MSG_MAX_PAYLOAD, 3u}) {
		clear_log();
		ASSERT_EQ(msg_ctx_send(c, 40, payload.data(), len), 0);
		auto s = fake::sends();
		ASSERT_EQ(s.size(), peers.size());
		for (size_t i = 0; i < s.size(); ++i) {
			const std::vector<uint8_t> &f = s[i].frame;
			ASSERT_EQ(f.size(), len + MSG_FRAME_OVERHEAD);
			EXPECT_EQ(msg_frame_verify(const_cast<uint8_t *>(f.data()), s[i].length),
				  0);
			uint32_t trailer;
			std::memcpy(&trailer, f.data() + f.size() - 4, 4);
			EXPECT_EQ(trailer, reference_trailer(f))
				<< "peer " << i << " length " << len;
			if (i == 0)
				continue;
			const std::vector<uint8_t> &prev = s[i - 1].frame;
			for (size_t b = 0; b < f.size() - 4; ++b) {
				if (b < 12 || b >= 16) {
					ASSERT_EQ(f[b], prev[b]) << "byte " << b << " peer " << i;
				}
			}
			EXPECT_NE(fake::hdr(s[i]).dst_id, fake::hdr(s[i - 1]).dst_id);
		}
	}
}

}  // namespace
