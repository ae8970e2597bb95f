#include <cstring>

#include "core_fixture.h"

namespace {

using fake::Op;

struct Seen {
	char who;
	msg_ctx *ctx;
	std::vector<uint8_t> payload;
	uint32_t len, sender;
};
std::vector<Seen> g_seen;

// Each letter makes a separate function, so one id can carry several handlers and g_seen tells
// which ran, in order. The payload is copied so that it can be checked after the handler has
// returned.
template <char W> int record(msg_ctx *c, const void *p, uint32_t n, uint32_t s) {
	const auto *b = static_cast<const uint8_t *>(p);
	g_seen.push_back({W, c, std::vector<uint8_t>(b, b + n), n, s});
	return 0;
}

class Recv : public CoreTest {
protected:
	void SetUp() override {
		CoreTest::SetUp();
		// g_seen is global and would otherwise carry entries over from the test before.
		g_seen.clear();
	}
	void push(msg_ctx *c, uint32_t id, const char *text, uint32_t sender = 7) {
		fake::queue(fake::make_frame(sender, id, text, (uint32_t)std::strlen(text), c->id),
			    sender);
	}
};

// A full batch returns 0 after 20 frames, even with more waiting. The second call takes the other
// 5, finds the queue empty and returns MSG_ERR_RECV, which is thus the normal end of a drained
// queue.
TEST_F(Recv, BatchesOfTwenty) {
	msg_ctx *c = make(1);
	EXPECT_EQ(msg_ctx_recv_handler(c, c->fd), MSG_ERR_RECV);
	EXPECT_EQ(fake::calls_of(Op::recv).size(), 1u);
	msg_ctx_attach_handler(c, 40, record<'a'>);
	for (int i = 0; i < 25; ++i)
		push(c, 40, "m");
	EXPECT_EQ(msg_ctx_recv_handler(c, c->fd), 0);
	EXPECT_EQ(g_seen.size(), 20u);
	EXPECT_EQ(msg_ctx_recv_handler(c, c->fd), MSG_ERR_RECV);
	EXPECT_EQ(g_seen.size(), 25u);
}

TEST_F(Recv, BadFrameEndsTheBatchAndIsConsumed) {
	msg_ctx *c = make(1);
	msg_ctx_attach_handler(c, 40, record<'a'>);
	for (int i = 0; i < 5; ++i) {
		auto f = fake::make_frame(7, 40, "abcd", 4, 1);
		// Spoils the trailer of the third frame. Two are delivered, the third is used up by the
		// failure, and the last two wait for the next call, which makes four.
		if (i == 2)
			f.back() ^= 0xff;
		fake::queue(f, 7);
	}
	EXPECT_EQ(msg_ctx_recv_handler(c, c->fd), MSG_ERR_CHECKSUM);
	EXPECT_EQ(g_seen.size(), 2u);
	EXPECT_EQ(fake::pending(), 2u);
	EXPECT_EQ(msg_ctx_recv_handler(c, c->fd), MSG_ERR_RECV);
	EXPECT_EQ(g_seen.size(), 4u);
}

TEST_F(Recv, WrongHandleAndNullContext) {
	msg_ctx *c = make(1);
	push(c, 40, "x");
	EXPECT_EQ(msg_ctx_recv_handler(c, c->fd + 1), MSG_ERR);
	EXPECT_EQ(msg_ctx_recv_handler(nullptr, c->fd), MSG_ERR);
	EXPECT_EQ(msg_dispatch_one(nullptr), MSG_ERR_NULL);
	EXPECT_TRUE(fake::calls_of(Op::recv).empty());
}

TEST_F(Recv, EveryHandlerOfTheIdNewestFirstWithTransportSender) {
	msg_ctx *c = make(1);
	msg_ctx_attach_handler(c, 40, record<'A'>);
	msg_ctx_attach_handler(c, 40, record<'B'>);
	msg_ctx_attach_handler(c, 167, record<'X'>);  // same bucket as 40
	clear_log();
	// The header claims source 99; the transport says 7.
	fake::queue(fake::make_frame(99, 40, "hey", 3, 1), 7);
	EXPECT_EQ(msg_dispatch_one(c), 0);
	ASSERT_EQ(g_seen.size(), 2u);
	EXPECT_EQ(g_seen[0].who, 'B');
	EXPECT_EQ(g_seen[1].who, 'A');
	for (auto &s : g_seen) {
		EXPECT_EQ(s.ctx, c);
		EXPECT_EQ(s.payload, (std::vector<uint8_t>{'h', 'e', 'y'}));
		EXPECT_EQ(s.sender, 7u);
	}
	// The bucket walk takes no lock.
	size_t locks = 0, unlocks = 0;
	for (auto &call : fake::calls()) {
		locks += call.op == Op::lock;
		unlocks += call.op == Op::unlock;
	}
	EXPECT_EQ(locks, 0u);
	EXPECT_EQ(unlocks, 0u);
	EXPECT_EQ(c->handlers->count, 6u);
}

// The wire id has 16 bits, so both frames arrive as 40, which is not the 65576 that the handler is
// attached under. Frames without a handler do not end the batch: it runs on until the queue is
// empty.
TEST_F(Recv, FramesThatReachNobody) {
	msg_ctx *c = make(1);
	msg_ctx_attach_handler(c, 65536 + 40, record<'W'>);
	push(c, 40, "x");  // no handler: dropped silently
	push(c, 65536 + 40, "y");
	EXPECT_EQ(msg_ctx_recv_handler(c, c->fd), MSG_ERR_RECV);
	EXPECT_TRUE(g_seen.empty());
}

TEST_F(Recv, LengthsTheTransportReports) {
	msg_ctx *c = make(1);
	msg_ctx_attach_handler(c, 40, record<'a'>);
	struct Case {
		uint32_t reported;
		int32_t result;
		int want;
	} cases[] = {
		{8217, 0, MSG_ERR_TOOLONG},  // above a frame buffer: before verification
		{0, 0, MSG_ERR_FORMAT},      // recv "succeeded" with nothing: rejected
		{30, 0, MSG_ERR_TOOLONG},    // length disagrees with the header
		{27, -2, 0},                 // only -1 means nothing was received
	};
	for (const Case &k : cases) {
		fake::Pending p;
		p.bytes = fake::make_frame(7, 40, "abc", 3, 1);
		p.sender = 7;
		p.reported_length = k.reported;
		p.result = k.result;
		// The transport copies whatever bytes holds, whatever length it reports, so the
		// zero-length case hands over a single zero byte instead of a whole frame.
		if (k.reported == 0)
			p.bytes.assign(1, 0);
		fake::queue_raw(p);
		EXPECT_EQ(msg_dispatch_one(c), k.want) << k.reported;
	}
	EXPECT_EQ(g_seen.size(), 1u);
}

// Starts at a value other than 0, so that 0 proves the handler ran and its send succeeded.
int g_reply_result = 99;
int replying(msg_ctx *c, const void *p, uint32_t n, uint32_t sender) {
	g_reply_result = msg_ctx_sendto(c, 41, p, n, sender);  // takes main_lock
	msg_ctx_attach_handler(c, 42, handler_a);              // so does this
	return 0;
}

// The fake locks are plain std::mutex objects: if dispatch held main_lock while the handler ran,
// the send inside it would lock the same mutex again and the test would hang.
TEST_F(Recv, HandlerMaySendAndAttachWithoutDeadlock) {
	msg_ctx *c = make(1);
	msg_ctx_attach_handler(c, 40, replying);
	clear_log();
	push(c, 40, "ping");
	EXPECT_EQ(msg_ctx_recv_handler(c, c->fd), MSG_ERR_RECV);
	EXPECT_EQ(g_reply_result, 0);
	EXPECT_EQ(fake::sends().front().dst, 7u);
	EXPECT_NE(msg_handler_find(c->handlers, 42, handler_a), nullptr);
}

TEST_F(Recv, ControlMessagesTakeTheSameRoad) {
	msg_ctx *c = make(1);
	announce_from(c, 7, {40, 41});
	EXPECT_EQ(peer_ids(c, 7), (std::vector<uint32_t>{40, 41}));
	deliver(c, 7, MSG_ID_WITHDRAW, nullptr, 0);
	EXPECT_TRUE(peer_order(c).empty());
}

}  // namespace
