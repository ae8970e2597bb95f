#include <cstring>

#include "core_fixture.h"

namespace {

using fake::Op;
using Control = CoreTest;

TEST_F(Control, AnnounceListsEveryEntryInWalkOrder) {
	msg_ctx *c = make(1);
	msg_ctx_attach_handler(c, 40, handler_a);
	msg_ctx_attach_handler(c, 40, handler_b);
	msg_ctx_attach_handler(c, 100, handler_a);
	msg_ctx_attach_handler(c, 20481, handler_a);
	clear_log();
	ASSERT_EQ(msg_announce_handlers(c), 0);
	auto s = fake::sends().at(0);
	EXPECT_EQ(fake::payload_ids(s), (std::vector<uint32_t>{1, 2, 3, 20481, 40, 40, 100}));
	EXPECT_EQ(s.length, 52u);
	EXPECT_EQ(s.mask, 0x1u);
	EXPECT_EQ(s.dst, 0u);
	EXPECT_EQ(msg_frame_verify(s.frame.data(), s.length), 0);

	// A query answer carries only the public and reserved ids, to the asker.
	clear_log();
	deliver(c, 7, MSG_ID_QUERY, nullptr, 0);
	auto a = fake::sends().at(0);
	EXPECT_EQ(fake::payload_ids(a), (std::vector<uint32_t>{40, 40, 100}));
	EXPECT_EQ(a.dst, 7u);
	EXPECT_EQ(a.mask, 0u);
	EXPECT_EQ(fake::hdr(a).dst_id, 7u);
	EXPECT_EQ(fake::hdr(a).msg_id, MSG_ID_ANNOUNCE);
	EXPECT_EQ(msg_announce_handlers(nullptr), MSG_ERR_NULL);
}

TEST_F(Control, QueryWithNothingToAnswer) {
	msg_ctx *c = make(1);
	msg_ctx_attach_handler(c, 30000, handler_a);
	clear_log();
	EXPECT_EQ(msg_on_query(c, nullptr, 0, 7), 0);
	EXPECT_TRUE(fake::sends().empty());
	EXPECT_EQ(msg_on_query(nullptr, nullptr, 0, 7), MSG_ERR_NULL);
}

TEST_F(Control, AnnounceParsing) {
	msg_ctx *c = make(1);
	uint32_t ids[3] = {40, 50, 60};
	EXPECT_EQ(msg_on_announce(c, ids, 10, 7), 0);  // trailing bytes ignored
	EXPECT_EQ(peer_ids(c, 7), (std::vector<uint32_t>{40, 50}));
	for (uint32_t len = 0; len < 4; ++len)
		EXPECT_EQ(msg_on_announce(c, ids, len, 8), MSG_ERR_NULL) << len;
	EXPECT_EQ(msg_on_announce(c, nullptr, 8, 8), MSG_ERR_NULL);
	EXPECT_EQ(msg_on_announce(nullptr, ids, 8, 8), MSG_ERR_NULL);
	uint32_t with_zero[3] = {40, 0, 50};
	EXPECT_EQ(msg_on_announce(c, with_zero, 12, 7), MSG_ERR_FORMAT);
	EXPECT_EQ(peer_ids(c, 7), (std::vector<uint32_t>{40, 50}));
	// Unaligned payloads are read bytewise.
	uint8_t raw[13] = {0};
	uint32_t v = 77;
	std::memcpy(raw + 1, &v, 4);
	EXPECT_EQ(msg_on_announce(c, raw + 1, 4, 9), 0);
	EXPECT_EQ(peer_ids(c, 9), (std::vector<uint32_t>{77}));
}

TEST_F(Control, PeerTableOrderReplacementAndWithdraw) {
	msg_ctx *c = make(1);
	announce_from(c, 7, {40, 40, 41});
	announce_from(c, 9, {42});
	EXPECT_EQ(peer_order(c), (std::vector<uint32_t>{9, 7}));
	EXPECT_EQ(peer_ids(c, 7), (std::vector<uint32_t>{40, 40, 41}));
	EXPECT_EQ(c->peer_count, 2u);
	announce_from(c, 7, {43});
	EXPECT_EQ(peer_order(c), (std::vector<uint32_t>{9, 7}));
	EXPECT_EQ(peer_ids(c, 7), (std::vector<uint32_t>{43}));
	EXPECT_EQ(c->peer_count, 2u);

	EXPECT_EQ(msg_on_withdraw(c, nullptr, 0, 7), 0);
	EXPECT_EQ(peer_order(c), (std::vector<uint32_t>{9}));
	EXPECT_EQ(c->peer_count, 2u);
	EXPECT_EQ(msg_on_withdraw(c, nullptr, 0, 7), MSG_ERR);
	EXPECT_EQ(msg_on_withdraw(nullptr, nullptr, 0, 7), MSG_ERR_NULL);
	announce_from(c, 7, {44});
	EXPECT_EQ(peer_order(c), (std::vector<uint32_t>{7, 9}));
	EXPECT_EQ(c->peer_count, 3u);
}

TEST_F(Control, SystemBroadcast) {
	msg_ctx *c = make(1);
	EXPECT_EQ(msg_system_broadcast(c, 33, nullptr, 0), MSG_ERR_NULL);
	EXPECT_TRUE(fake::sends().empty());
	for (uint32_t id : {1u, 2u, 3u})
		EXPECT_EQ(msg_system_broadcast(c, id, nullptr, 0), 0);
	auto s = fake::sends();
	ASSERT_EQ(s.size(), 3u);
	for (int i = 0; i < 3; ++i) {
		EXPECT_EQ(s[i].mask, 1u << i);
		EXPECT_EQ(s[i].length, 24u);
		EXPECT_EQ(s[i].dst, 0u);
	}
	fake::set(Op::send, [](int) { return 5; });
	EXPECT_EQ(msg_system_broadcast(c, 1, nullptr, 0), 5);
}

TEST_F(Control, AnnounceFillsOneFrameAtMost) {
	msg_ctx *c = make(1);
	for (uint32_t id = 33; id < 33 + 2045; ++id)
		ASSERT_EQ(msg_handler_attach(c, id, handler_a), 0);
	clear_log();
	ASSERT_EQ(msg_announce_handlers(c), 0);  // 2048 entries
	EXPECT_EQ(fake::sends().at(0).length, MSG_FRAME_BUF_SIZE);
	ASSERT_EQ(msg_handler_attach(c, 5000, handler_a), 0);
	clear_log();
	EXPECT_EQ(msg_announce_handlers(c), MSG_ERR_NULL);
	EXPECT_TRUE(fake::sends().empty());
	EXPECT_EQ(msg_on_query(c, nullptr, 0, 7), 0);  // 2046 answerable ids still fit
	EXPECT_EQ(fake::sends().size(), 1u);
}

}  // namespace
