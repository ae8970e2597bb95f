// What the tests of the binding share: frames and netlink messages as bytes,
// and user endpoints on the user-mode kernel's sockets.
#ifndef KLUMO_TESTS_SIM_SUPPORT_H
#define KLUMO_TESTS_SIM_SUPPORT_H

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <klumo/msg.h>

#include "frame.h"
#include "sim.h"

namespace test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace sim = klumo::sim;

// Generous: these wait for behaviour, not for speed.
constexpr auto kWait = 10s;
// How long "nothing arrives" is watched for.
constexpr auto kQuiet = 100ms;

constexpr uint16_t kBusMsgType = 30;

inline uint32_t u32_at(const Bytes &b, std::size_t off) {
	uint32_t v;
	std::memcpy(&v, b.data() + off, 4);
	return v;
}

inline uint16_t u16_at(const Bytes &b, std::size_t off) {
	uint16_t v;
	std::memcpy(&v, b.data() + off, 2);
	return v;
}

inline Bytes frame(uint32_t src, uint32_t dst, uint32_t msg_id, const void *payload,
		   uint32_t length) {
	Bytes f(MSG_FRAME_BUF_SIZE, 0);
	EXPECT_EQ(msg_frame_build(f.data(), src, msg_id, payload, length, dst), 0);
	f.resize(length + MSG_FRAME_OVERHEAD);
	return f;
}

inline Bytes frame(uint32_t src, uint32_t dst, uint32_t msg_id, const Bytes &payload = {}) {
	return frame(src, dst, msg_id, payload.data(), static_cast<uint32_t>(payload.size()));
}

inline Bytes id_payload(const std::vector<uint32_t> &ids) {
	Bytes b(ids.size() * 4);
	if (!ids.empty())
		std::memcpy(b.data(), ids.data(), b.size());
	return b;
}

inline std::vector<uint32_t> ids_of(const Bytes &payload) {
	std::vector<uint32_t> ids(payload.size() / 4);
	if (!ids.empty())
		std::memcpy(ids.data(), payload.data(), ids.size() * 4);
	return ids;
}

// A netlink message of the bus: the header with nlmsg_len = the frame's
// length (or what a test declares instead), then the frame, then fill.
inline Bytes nl_message(const Bytes &body, uint32_t pid, std::optional<uint32_t> declared = {}) {
	Bytes m(16, 0);
	const uint32_t len = declared.value_or(static_cast<uint32_t>(body.size()));
	const uint16_t type = kBusMsgType;
	std::memcpy(m.data(), &len, 4);
	std::memcpy(m.data() + 4, &type, 2);
	std::memcpy(m.data() + 12, &pid, 4);
	m.insert(m.end(), body.begin(), body.end());
	m.resize(16 + ((body.size() + 3) & ~std::size_t{3}), 0);
	return m;
}

// A frame as an endpoint receives it.
struct Frame {
	uint32_t sender = 0;  // as the family recorded it
	uint32_t group = 0;
	msg_frame_hdr hdr{};
	Bytes payload;
	Bytes raw;  // the whole netlink message
};

inline std::optional<Frame> frame_of(const sim::Packet &p) {
	if (p.bytes.size() < 16 + MSG_FRAME_OVERHEAD)
		return std::nullopt;
	const uint32_t len = u32_at(p.bytes, 0);
	if (len < MSG_FRAME_OVERHEAD || 16 + len > p.bytes.size())
		return std::nullopt;
	Frame f;
	f.sender = p.sender;
	f.group = p.group;
	f.raw = p.bytes;
	std::memcpy(&f.hdr, p.bytes.data() + 16, sizeof f.hdr);
	Bytes fr(p.bytes.begin() + 16, p.bytes.begin() + 16 + len);
	if (msg_frame_verify(fr.data(), len) != 0)
		return std::nullopt;
	f.payload.assign(fr.begin() + MSG_FRAME_HDR_SIZE,
			 fr.begin() + MSG_FRAME_HDR_SIZE + f.hdr.payload_len);
	return f;
}

// A user-space endpoint: one socket of protocol 30, subscribed to the
// control groups, speaking frames.
class Endpoint {
public:
	explicit Endpoint(uint32_t port = 0, uint32_t groups = MSG_GROUP_MASK_ALL) {
		int err = 0;
		sock_ = sim::Socket::open(KLUMO_NL_PROTOCOL, port, &err);
		EXPECT_TRUE(sock_) << "open port " << port << ": " << err;
		if (sock_) {
			EXPECT_EQ(sock_->bind_groups(groups), 0);
		}
	}

	uint32_t port() const { return sock_->port(); }
	sim::Socket &socket() { return *sock_; }
	void close() { sock_.reset(); }

	// To endpoint dst (0: the kernel) or, with a group, to the group's
	// members and the kernel, as netlink delivers it.
	int send(uint32_t dst, uint32_t group, uint32_t msg_id, const Bytes &payload = {}) {
		const Bytes m = nl_message(frame(port(), dst, msg_id, payload), port());
		return sock_->send(dst, group, m.data(), m.size());
	}
	int send_raw(uint32_t dst, const Bytes &msg) {
		return sock_->send(dst, 0, msg.data(), msg.size());
	}

	int announce(const std::vector<uint32_t> &ids) {
		return send(0, 1, MSG_ID_ANNOUNCE, id_payload(ids));
	}
	int withdraw() { return send(0, 2, MSG_ID_WITHDRAW); }
	int query() { return send(0, 3, MSG_ID_QUERY); }

	// The next frame that arrives (packets that are not frames are skipped).
	std::optional<Frame> next(std::chrono::milliseconds wait = kWait) {
		const auto deadline = std::chrono::steady_clock::now() + wait;
		for (;;) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				deadline - std::chrono::steady_clock::now());
			if (left.count() < 0)
				left = std::chrono::milliseconds(0);
			auto p = sock_->recv(left);
			if (!p)
				return std::nullopt;
			if (auto f = frame_of(*p))
				return f;
		}
	}

	// The next frame of one message id; others are skipped.
	std::optional<Frame> next_of(uint32_t msg_id, std::chrono::milliseconds wait = kWait) {
		const auto deadline = std::chrono::steady_clock::now() + wait;
		while (auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(
			       deadline - std::chrono::steady_clock::now()))) {
			if (f->hdr.msg_id == msg_id)
				return f;
		}
		return std::nullopt;
	}

	// Drops everything that has arrived so far.
	void drain() {
		while (sock_->recv())
			;
	}

private:
	std::unique_ptr<sim::Socket> sock_;
};

// Whether the printk lines hold this exact one.
inline bool printed(const std::string &line) {
	for (const auto &l : sim::printk_lines())
		if (l == line)
			return true;
	return false;
}

inline std::size_t printed_count(const std::string &line) {
	std::size_t n = 0;
	for (const auto &l : sim::printk_lines())
		n += l == line;
	return n;
}

}  // namespace test

#endif
