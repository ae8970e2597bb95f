/*
 * Checks which sends are accepted, whom they reach and what bytes go out. A test makes a context,
 * attaches handlers or has peers announce ids, calls one of the send functions and reads the
 * frames the fake transport logged. Local handlers are served by a send to the context itself on
 * self_fd, peers by sends on fd, log records on log_fd. Scripted send results show how failures
 * are reported.
 */
#include <cstring>
#include <functional>
#include <vector>

#include "core_fixture.h"

namespace {

using fake::Op;
using Send = CoreTest;

// The ids sit on both sides of each limit: 33 to 12288 is open and so is 20481 upwards, while 32,
// 12289 and 20480 are refused. An accepted id that nobody handles returns 0 without a send.
TEST_F(Send, PublicIdRanges) {
	msg_ctx *c = make(1);
	for (uint32_t id : {0u, 32u, 12289u, 20480u}) {
		EXPECT_EQ(msg_ctx_send(c, id, "x", 1), MSG_ERR) << id;
		EXPECT_EQ(msg_ctx_sendto(c, id, "x", 1, 7), MSG_ERR) << id;
	}
	for (uint32_t id : {33u, 12288u, 20481u})
		EXPECT_EQ(msg_ctx_send(c, id, "x", 1), 0) << id;  // nobody handles them
	EXPECT_TRUE(fake::sends().empty());
	EXPECT_EQ(msg_ctx_send(nullptr, 40, "x", 1), MSG_ERR);
	EXPECT_EQ(msg_ctx_sendto(nullptr, 40, "x", 1, 7), MSG_ERR);
}

TEST_F(Send, SendtoPrivateIdsAndLengths) {
	msg_ctx *c = make(1);
	EXPECT_EQ(msg_ctx_sendto(c, 20481, "x", 1, 7), MSG_ERR);
	EXPECT_TRUE(fake::sends().empty());
	// A private id may go only to the context's own id, 1 here; the same send to 7 was refused
	// above.
	EXPECT_EQ(msg_ctx_sendto(c, 20481, "x", 1, 1), 0);
	auto s = fake::sends();
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(s[0].handle, c->fd);
	EXPECT_EQ(s[0].dst, 1u);
	EXPECT_EQ(s[0].mask, 0u);

	std::vector<uint8_t> big(8193, 1);
	clear_log();
	EXPECT_EQ(msg_ctx_sendto(c, 100, big.data(), 8193, 7), MSG_ERR_TOOLONG);
	EXPECT_TRUE(fake::sends().empty());
	EXPECT_EQ(msg_ctx_sendto(c, 100, big.data(), 8192, 7), 0);
	EXPECT_EQ(fake::sends().at(0).length, 8216u);

	// The transport's result comes back unchanged, even a positive one.
	fake::set(Op::send, [](int) { return 5; });
	EXPECT_EQ(msg_ctx_sendto(c, 100, "x", 1, 7), 5);
}

// A send is never reported done when the frame could not be what the
// caller asked for: a null payload with a length, or an id the 16-bit wire
// field would turn into another.
TEST_F(Send, RefusesFramesThatCannotArriveAsSent) {
	msg_ctx *c = make(1);
	// Cut to 16 bits, this id would be 40, which peer 7 subscribes to. The sends must be refused
	// although a handler for the full id exists.
	msg_ctx_attach_handler(c, 65536 + 40, handler_a);
	announce_from(c, 7, {40});
	clear_log();
	EXPECT_EQ(msg_ctx_send(c, 40, nullptr, 4), MSG_ERR_NULL);
	EXPECT_EQ(msg_ctx_sendto(c, 40, nullptr, 4, 7), MSG_ERR_NULL);
	EXPECT_EQ(msg_ctx_send(c, 65536 + 40, "x", 1), MSG_ERR);
	EXPECT_EQ(msg_ctx_sendto(c, 65536 + 40, "x", 1, 1), MSG_ERR);
	EXPECT_TRUE(fake::sends().empty());
	EXPECT_EQ(msg_ctx_send(c, 40, nullptr, 0), 0);  // an empty message is fine
	// The primitives hand over exactly the frame they built.
	EXPECT_EQ(msg_unicast(c, c->fd, 40, nullptr, 4, 7), 0);
	// Two frames were logged, the empty message and the unicast with a null payload. Both are 24
	// bytes, because the build takes a null payload as empty whatever length is given.
	for (auto &s : fake::sends()) {
		EXPECT_EQ(s.length, 24u);
		EXPECT_EQ(msg_frame_verify(s.frame.data(), s.length), 0);
	}
}

TEST_F(Send, PublishGoesToSelfThenPeersInListOrder) {
	msg_ctx *c = make(1);
	msg_ctx_attach_handler(c, 40, handler_a);
	announce_from(c, 7, {40});
	announce_from(c, 8, {41});
	// Peer 9 names 40 twice but must get one frame. The newest peer comes first, so the order is
	// 9, then 7; peer 8 wants only 41.
	announce_from(c, 9, {40, 40});
	clear_log();
	ASSERT_EQ(msg_ctx_send(c, 40, "data", 4), 0);
	auto s = fake::sends();
	ASSERT_EQ(s.size(), 3u);
	EXPECT_EQ(s[0].handle, c->self_fd);
	EXPECT_EQ(s[0].dst, 1u);
	EXPECT_EQ(s[1].handle, c->fd);
	EXPECT_EQ(s[1].dst, 9u);
	EXPECT_EQ(s[2].dst, 7u);
	for (auto &f : s) {
		EXPECT_EQ(f.mask, 0u);
		EXPECT_EQ(f.src, 1u);
		EXPECT_EQ(msg_frame_verify(f.frame.data(), f.length), 0);
	}
	ASSERT_EQ(s[1].frame.size(), s[2].frame.size());
	// Compares everything but the destination at 12 to 15 and the trailer from 24 on, the only
	// parts that may differ between two peers' copies.
	for (size_t i = 0; i < s[1].frame.size(); ++i)
		if (i < 12 || (i >= 16 && i < 24)) {
			EXPECT_EQ(s[1].frame[i], s[2].frame[i]) << i;
		}
	EXPECT_EQ(fake::hdr(s[2]).dst_id, 7u);
}

TEST_F(Send, PublishOfPrivateIds) {
	msg_ctx *c = make(1);
	announce_from(c, 7, {20482});
	msg_ctx_attach_handler(c, 20481, handler_a);
	clear_log();
	EXPECT_EQ(msg_publish(c, 20481, "x", 1), 0);
	ASSERT_EQ(fake::sends().size(), 1u);
	EXPECT_EQ(fake::sends()[0].dst, 1u);
	clear_log();
	EXPECT_EQ(msg_publish(c, 20482, "x", 1), 0);  // peers never get private ids
	EXPECT_TRUE(fake::sends().empty());
	EXPECT_EQ(msg_publish(c, 50, "x", 1), 0);  // nobody handles it
	EXPECT_TRUE(fake::sends().empty());
	// The length is checked even though nobody handles 50 and nothing would be sent.
	EXPECT_EQ(msg_publish(c, 50, "x", 8193), MSG_ERR_TOOLONG);
}

// A failed send cuts nobody off: every subscriber gets its send, and the
// publish returns the first failure's code.
TEST_F(Send, PublishReachesEverySubscriberPastFailures) {
	msg_ctx *c = make(1);
	msg_ctx_attach_handler(c, 40, handler_a);
	announce_from(c, 7, {40});
	announce_from(c, 8, {40});
	announce_from(c, 9, {40});
	// Besides clearing the log, this restarts the count that the script sees, so n == 1 is the
	// self-delivery. Its 3 is reported as MSG_ERR, while a peer's failure code is returned as it
	// is.
	fake::reset();
	fake::set(Op::send, [](int n) { return n == 1 ? 3 : 0; });
	EXPECT_EQ(msg_ctx_send(c, 40, "x", 1), MSG_ERR);  // self-delivery failed
	auto s = fake::sends();
	ASSERT_EQ(s.size(), 4u);
	EXPECT_EQ(s[0].handle, c->self_fd);
	EXPECT_EQ((std::vector<uint32_t>{s[1].dst, s[2].dst, s[3].dst}),
		  (std::vector<uint32_t>{9, 8, 7}));

	msg_ctx_detach_handler(c, 40, handler_a);
	fake::reset();
	// With the handler detached the first send goes to peer 9. Its -5 must survive the later -11
	// from peer 8, and peer 7 must still be served.
	fake::set(Op::send, [](int n) { return n == 1 ? -5 : n == 2 ? -11 : 0; });
	EXPECT_EQ(msg_ctx_send(c, 40, "x", 1), -5);
	s = fake::sends();
	ASSERT_EQ(s.size(), 3u);
	EXPECT_EQ((std::vector<uint32_t>{s[0].dst, s[1].dst, s[2].dst}),
		  (std::vector<uint32_t>{9, 8, 7}));
	for (auto &f : s)
		EXPECT_EQ(msg_frame_verify(f.frame.data(), f.length), 0);
}

// A subscriber only opens the gate: peer 77 announces the log id, yet the record goes to
// MSG_LOG_SERVICE_ID and not to 77.
TEST_F(Send, LogPathSendsOnlyWhileSomePeerSubscribes) {
	msg_ctx *c = make(0);
	EXPECT_EQ(msg_send_if_subscribed(c, c->log_fd, MSG_ID_LOG, "rec", 3, MSG_LOG_SERVICE_ID),
		  0);
	EXPECT_TRUE(fake::sends().empty());
	announce_from(c, 77, {MSG_ID_LOG});
	clear_log();
	EXPECT_EQ(msg_send_if_subscribed(c, c->log_fd, MSG_ID_LOG, "rec", 3, MSG_LOG_SERVICE_ID),
		  0);
	auto s = fake::sends();
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(s[0].handle, c->log_fd);
	EXPECT_EQ(s[0].dst, MSG_LOG_SERVICE_ID);
	// The scan of the peer table runs under main_lock, nested inside log_lock.
	std::vector<msg_lock_word> locks;
	for (auto &call : fake::calls())
		if (call.op == Op::lock)
			locks.push_back(call.lock);
	EXPECT_EQ(locks, (std::vector<msg_lock_word>{c->log_lock, c->main_lock}));
	// Private ids skip the test; errors come first.
	clear_log();
	// Nobody announced 30000, yet the frame goes out.
	EXPECT_EQ(msg_send_if_subscribed(c, c->log_fd, 30000, "r", 1, 5), 0);
	EXPECT_EQ(fake::sends().size(), 1u);
	EXPECT_EQ(msg_send_if_subscribed(nullptr, 1, MSG_ID_LOG, "r", 1, 5), MSG_ERR_NULL);
	EXPECT_EQ(msg_send_if_subscribed(c, 1, MSG_ID_LOG, "r", 8193, 5), MSG_ERR_TOOLONG);
}

// The transmit buffers keep the bytes of earlier messages: every path
// still hands over exactly the frame built into a zeroed buffer, whether
// the last message was larger or had the same header.
TEST_F(Send, FramesMatchABuildIntoAClearBuffer) {
	// The order of the cases matters, since each one starts from the bytes the previous one left.
	// A large message comes before a small one to leave 0xA5 behind the short payload, and "same
	// header" repeats the header just sent with new payload bytes, so a skipped payload copy would
	// show. The log path gets its own large and small pair because it has its own buffer.
	msg_ctx *c = make(1);
	announce_from(c, 7, {40, MSG_ID_LOG});
	announce_from(c, 9, {40});
	std::vector<uint8_t> big(8192, 0xA5);
	struct Case {
		const char *what;
		std::function<int()> send;
		uint32_t msg_id;
		std::vector<uint8_t> payload;
		std::vector<uint32_t> dsts;
	};
	const std::vector<uint8_t> abcd{'a', 'b', 'c', 'd'}, wxyz{'w', 'x', 'y', 'z'};
	std::vector<Case> cases = {
		{"large unicast",
		 [&] { return msg_unicast(c, c->fd, 40, big.data(), 8192, 7); },
		 40,
		 big,
		 {7}},
		{"small unicast",
		 [&] { return msg_unicast(c, c->fd, 40, "abcd", 4, 7); },
		 40,
		 abcd,
		 {7}},
		{"same header",
		 [&] { return msg_unicast(c, c->fd, 40, "wxyz", 4, 7); },
		 40,
		 wxyz,
		 {7}},
		{"publish", [&] { return msg_publish(c, 40, "abcd", 4); }, 40, abcd, {9, 7}},
		{"empty", [&] { return msg_unicast(c, c->fd, 40, nullptr, 0, 7); }, 40, {}, {7}},
		{"large log",
		 [&] {
			 return msg_send_if_subscribed(c, c->log_fd, MSG_ID_LOG, big.data(), 8192,
						       7);
		 },
		 MSG_ID_LOG,
		 big,
		 {7}},
		{"small log",
		 [&] { return msg_send_if_subscribed(c, c->log_fd, MSG_ID_LOG, "wxyz", 4, 7); },
		 MSG_ID_LOG,
		 wxyz,
		 {7}},
		{"broadcast", [&] { return msg_system_broadcast(c, 2, "abcd", 4); }, 2, abcd, {0}},
	};
	for (auto &k : cases) {
		clear_log();
		ASSERT_EQ(k.send(), 0) << k.what;
		auto s = fake::sends();
		ASSERT_EQ(s.size(), k.dsts.size()) << k.what;
		for (size_t i = 0; i < s.size(); ++i) {
			EXPECT_EQ(s[i].dst, k.dsts[i]) << k.what;
			// make_frame builds into a fresh zeroed buffer, so a leftover byte or a trailer sealed
			// over old contents shows up as a difference.
			EXPECT_EQ(s[i].frame,
				  fake::make_frame(1, k.msg_id, k.payload.data(),
						   static_cast<uint32_t>(k.payload.size()),
						   s[i].dst))
				<< k.what << " to " << s[i].dst;
		}
	}
}

// The first argument picks the sending context by its id. No context 13 exists here, so both calls
// fail; the frame sent through 12 carries 12 as its source. The last call finds no subscriber and
// still returns 0.
TEST_F(Send, ById) {
	msg_ctx *c = make(12);
	EXPECT_EQ(msg_send_by_id(13, 40, "x", 1), MSG_ERR);
	EXPECT_EQ(msg_sendto_by_id(13, 40, "x", 1, 7), MSG_ERR);
	EXPECT_EQ(msg_sendto_by_id(12, 40, "x", 1, 7), 0);
	ASSERT_EQ(fake::sends().size(), 1u);
	EXPECT_EQ(fake::sends()[0].src, 12u);
	EXPECT_EQ(msg_send_by_id(12, 40, "x", 1), 0);
	(void)c;
}

}  // namespace
