// What the fuzz targets share: a reader over the fuzzer's bytes, a failed
// check that every runner sees as a crash, and the bus message that the
// input describes (a netlink header and a sealed frame, or one of them
// damaged in a known way, so that the target knows whether a receiver must
// take it or refuse it).
#ifndef KLUMO_TESTS_FUZZ_FUZZ_H
#define KLUMO_TESTS_FUZZ_FUZZ_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <klumo/msg.h>

#include "frame.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Reads the input front to back; past its end every read gives zeros, so
// any input is a complete description.
class Reader {
public:
	Reader(const uint8_t *data, std::size_t size) : p_(data), n_(size) {}

	bool empty() const { return n_ == 0; }
	std::size_t left() const { return n_; }

	uint8_t u8() {
		if (n_ == 0)
			return 0;
		--n_;
		return *p_++;
	}
	uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
	uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }

	// Up to `k` bytes: fewer when the input ends first.
	Bytes bytes(std::size_t k) {
		if (k > n_)
			k = n_;
		Bytes b(p_, p_ + k);
		p_ += k;
		n_ -= k;
		return b;
	}
	Bytes rest() { return bytes(n_); }

private:
	const uint8_t *p_;
	std::size_t n_;
};

// A broken expectation: abort, which libFuzzer and the driver both report
// with the input that caused it.
[[noreturn]] inline void fail(const char *what, const char *file, int line) {
	std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
	std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::fail(#cond, __FILE__, __LINE__))

inline void put16(Bytes &b, std::size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); }
inline void put32(Bytes &b, std::size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }
inline uint16_t get16(const uint8_t *p) {
	uint16_t v;
	std::memcpy(&v, p, 2);
	return v;
}
inline uint32_t get32(const uint8_t *p) {
	uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}

// The id whose handler the targets watch; the kernel target's handler
// answers it with kReplyId.
constexpr uint16_t kWatchedId = 200;
constexpr uint16_t kReplyId = 201;
constexpr std::size_t kNlHdr = 16;
constexpr uint16_t kNlType = 30;

// How an input damages a message (the low nibble of its first byte, when
// the top bit is set).
enum Damage : uint8_t {
	kMagic,           // magic changed
	kVersion,         // version changed
	kPayloadLen,      // payload_len no longer the payload's
	kChecksum,        // trailer changed
	kByteFlip,        // one byte of the frame changed after sealing
	kDeclaredLonger,  // nlmsg_len above the frame's length
	kDeclaredShorter,
	kDeclaredAny,  // nlmsg_len from the input
	kPid,          // nlmsg_pid not the sender's port
	kTruncated,    // the message ends inside the frame
	kTrailing,     // bytes behind the message: harmless
	kNlFields,     // type, flags and sequence from the input: harmless
	kOversize,     // a sound frame above the largest one
	kNone,
};

struct BusMessage {
	Bytes bytes;  // the whole netlink message
	uint16_t msg_id = 0;
	Bytes payload;
	uint32_t frame_len = 0;
	// Whether a receiver must hand it to the handlers of msg_id: the frame
	// is sound and the netlink header tells the truth about it.
	bool sound = true;
	// Sound but for a nlmsg_pid that is not the sender's own port.
	bool wrong_pid = false;
};

// A sealed frame: header fields as given, payload, and the checksum over
// all of it with the trailer zeroed.
inline Bytes sealed_frame(uint32_t src, uint32_t dst, uint16_t msg_id, const Bytes &payload,
			  uint16_t payload_len_field) {
	Bytes f(MSG_FRAME_HDR_SIZE + payload.size() + 4, 0);
	put32(f, 0, MSG_FRAME_MAGIC);
	put16(f, 4, MSG_FRAME_VERSION);
	put32(f, 8, src);
	put32(f, 12, dst);
	put16(f, 16, msg_id);
	put16(f, 18, payload_len_field);
	if (!payload.empty())
		std::memcpy(&f[MSG_FRAME_HDR_SIZE], payload.data(), payload.size());
	put32(f, f.size() - 4, msg_crc32(f.data(), static_cast<uint32_t>(f.size())));
	return f;
}

inline Bytes nl_message(const Bytes &frame, uint32_t declared, uint32_t pid) {
	Bytes m(kNlHdr, 0);
	put32(m, 0, declared);
	put16(m, 4, kNlType);
	put32(m, 12, pid);
	m.insert(m.end(), frame.begin(), frame.end());
	m.resize(kNlHdr + ((frame.size() + 3) & ~std::size_t{3}), 0);
	return m;
}

// One message from the input, as port `own_port` sends it.
inline BusMessage read_message(Reader &r, uint32_t own_port) {
	static constexpr uint16_t kIds[7] = {MSG_ID_ANNOUNCE,   MSG_ID_WITHDRAW, MSG_ID_QUERY,
					     kWatchedId,        kReplyId,        MSG_ID_LOG,
					     MSG_ID_PRIVATE_MIN};
	BusMessage m;
	const uint8_t how = r.u8();
	const uint8_t pick = r.u8();
	m.msg_id = (pick & 7) == 7 ? r.u16() : kIds[pick & 7];
	const uint32_t src = r.u32();
	const uint32_t dst = r.u32();
	const uint16_t size_word = r.u16();
	if (size_word & 0x8000) {
		// Long payloads from short inputs: a length and a pattern.
		const std::size_t n = (size_word & 0x7fff) % (MSG_MAX_PAYLOAD + 1);
		const Bytes pat = r.bytes(4);
		m.payload.assign(n, 0);
		// By doubling copies: a loop per byte would be most of a
		// fuzzer's time here.
		if (n && !pat.empty()) {
			std::memcpy(m.payload.data(), pat.data(), std::min(n, pat.size()));
			for (std::size_t have = pat.size(); have < n; have *= 2)
				std::memcpy(m.payload.data() + have, m.payload.data(),
					    std::min(have, n - have));
		}
	} else {
		m.payload = r.bytes(size_word);
	}
	Damage damage = (how & 0x80) ? static_cast<Damage>(how & 0x0f) : kNone;
	if (damage > kNone)
		damage = kNone;

	uint16_t len_field = static_cast<uint16_t>(m.payload.size());
	if (damage == kOversize) {
		// Sound in itself, and longer than any frame buffer.
		m.payload.resize(MSG_MAX_PAYLOAD + 1 + r.u8() % 64, 0x5a);
		len_field = static_cast<uint16_t>(m.payload.size());
	}
	Bytes frame = sealed_frame(src, dst, m.msg_id, m.payload, len_field);
	m.frame_len = static_cast<uint32_t>(frame.size());
	uint32_t declared = m.frame_len;
	uint32_t pid = own_port;

	switch (damage) {
	case kMagic:
		put32(frame, 0, get32(&frame[0]) ^ (r.u32() | 1));
		break;
	case kVersion:
		put16(frame, 4, get16(&frame[4]) ^ (r.u16() | 1));
		break;
	case kPayloadLen:
		put16(frame, 18, static_cast<uint16_t>(len_field + (r.u16() | 1)));
		break;
	case kChecksum:
		put32(frame, frame.size() - 4, get32(&frame[frame.size() - 4]) ^ (r.u32() | 1));
		break;
	case kByteFlip:
		frame[r.u16() % frame.size()] ^= static_cast<uint8_t>(r.u8() | 1);
		break;
	case kDeclaredLonger:
		declared += 1 + r.u8();
		break;
	case kDeclaredShorter:
		declared -= 1 + r.u16() % m.frame_len;
		break;
	case kDeclaredAny:
		declared = r.u32();
		m.sound = declared == m.frame_len;
		break;
	case kPid:
		pid ^= r.u32() | 1;
		break;
	default:
		break;
	}
	m.bytes = nl_message(frame, declared, pid);

	switch (damage) {
	case kTruncated:
		m.bytes.resize(r.u16() % (kNlHdr + m.frame_len));
		break;
	case kTrailing: {
		const Bytes extra = r.bytes(r.u8());
		m.bytes.insert(m.bytes.end(), extra.begin(), extra.end());
		break;
	}
	case kNlFields:
		put16(m.bytes, 4, r.u16());
		put16(m.bytes, 6, r.u16());
		put32(m.bytes, 8, r.u32());
		break;
	default:
		break;
	}

	switch (damage) {
	case kPid:
		m.wrong_pid = true;
		break;
	case kDeclaredAny:  // decided above
	case kTrailing:
	case kNlFields:
	case kNone:
		break;
	default:
		m.sound = false;
	}
	// A payload read byte by byte may be longer than a frame may carry
	// (up to 32767 bytes): sealed and truthful, yet refused (-7), rightly.
	if (m.payload.size() > MSG_MAX_PAYLOAD)
		m.sound = false;
	return m;
}

// The payload bytes a handler was given, read whole, so that a length
// beyond the buffer shows as an over-read.
inline Bytes copy_payload(const void *payload, uint32_t length) {
	FUZZ_CHECK(length <= MSG_MAX_PAYLOAD);
	FUZZ_CHECK(payload || length == 0);
	const auto *p = static_cast<const uint8_t *>(payload);
	return length ? Bytes(p, p + length) : Bytes{};
}

// Every frame the code under test sends: a netlink message whose nlmsg_len
// is the frame's length, and a frame that verifies. Returns the frame.
inline Bytes checked_outgoing(const uint8_t *msg, std::size_t size) {
	FUZZ_CHECK(size >= kNlHdr + MSG_FRAME_OVERHEAD);
	const uint32_t len = get32(msg);
	FUZZ_CHECK(len >= MSG_FRAME_OVERHEAD && len <= MSG_FRAME_BUF_SIZE);
	FUZZ_CHECK(kNlHdr + len <= size);
	Bytes frame(msg + kNlHdr, msg + kNlHdr + len);
	FUZZ_CHECK(msg_frame_verify(frame.data(), len) == 0);
	return frame;
}

}  // namespace fuzz

#endif
