#include <algorithm>
#include <map>
#include <cstring>

#include "core_fixture.h"
#include "internal.h"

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

// Release notices come from the kernel endpoint (port 0) alone and drop the
// entries of the ports they name, through the receive path; an endpoint
// named in one (its port has a new owner: itself) announces again, so that
// peers that dropped it learn of it anew. Nothing else is touched.
TEST_F(Control, ReleaseNoticesFromTheKernelDropThePortsTheyName) {
	msg_ctx *c = make(10);
	announce_from(c, 7, {40});
	announce_from(c, 8, {41});
	announce_from(c, 9, {42});
	clear_log();
	struct Case {
		uint32_t sender;
		std::vector<uint32_t> ports;
		std::vector<uint32_t> left;  // peer order afterwards
	} cases[] = {
		{8, {7}, {9, 8, 7}},  // a user cannot forge one
		{5000, {7, 9}, {9, 8, 7}}, {0, {}, {9, 8, 7}},
		{0, {6}, {9, 8, 7}},                       // never announced
		{0, {7, 9}, {8}},          {0, {7}, {8}},  // already gone
	};
	for (const Case &k : cases) {
		auto b = fake::ids_bytes(k.ports);
		deliver(c, k.sender, MSG_ID_RELEASE, b.data(), static_cast<uint32_t>(b.size()));
		EXPECT_EQ(peer_order(c), k.left) << "from " << k.sender;
	}
	// Each port a notice named is asked who owns it now, in a query of its
	// own; a refused notice asks nobody.
	std::vector<uint32_t> asked;
	for (auto q : fake::sends()) {
		EXPECT_EQ(fake::hdr(q).msg_id, MSG_ID_QUERY);
		EXPECT_EQ(q.mask, 0u);
		EXPECT_EQ(fake::hdr(q).dst_id, q.dst);
		EXPECT_EQ(msg_frame_verify(q.frame.data(), q.length), 0);
		asked.push_back(q.dst);
	}
	EXPECT_EQ(asked, (std::vector<uint32_t>{6, 7, 9, 7}));
	clear_log();
	uint32_t port = 8;
	EXPECT_EQ(msg_on_release(c, &port, 4, 3), MSG_ERR);
	EXPECT_EQ(msg_on_release(nullptr, &port, 4, 0), MSG_ERR_NULL);
	EXPECT_EQ(msg_on_release(c, nullptr, 4, 0), MSG_ERR_NULL);
	EXPECT_EQ(msg_on_release(c, &port, 3, 0), 0);  // no whole port
	EXPECT_EQ(peer_order(c), (std::vector<uint32_t>{8}));
	// The kernel endpoint itself is never told by anyone.
	msg_ctx *k = make(0);
	announce_from(k, 8, {41});
	EXPECT_EQ(msg_on_release(k, &port, 4, 0), MSG_ERR);
	EXPECT_EQ(peer_order(k), (std::vector<uint32_t>{8}));

	// Named itself: the new owner of a released port announces again.
	clear_log();
	port = 10;
	EXPECT_EQ(msg_on_release(c, &port, 4, 0), 0);
	auto s = fake::sends();
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(fake::hdr(s[0]).msg_id, MSG_ID_ANNOUNCE);
	EXPECT_EQ(s[0].mask, MSG_GROUP_ANNOUNCE);
	EXPECT_EQ(peer_order(c), (std::vector<uint32_t>{8}));
}

// A peer whose announce arrived before the notice of its port's release
// (Linux frees a port before it tells anyone) loses its entry to the notice
// and gets it back from the announce that the notice made it send.
TEST_F(Control, ANewOwnerOfAReleasedPortKeepsItsEntry) {
	msg_ctx *listener = make(10);
	msg_ctx *owner = make(7);
	msg_ctx_attach_handler(owner, 40, handler_a);
	announce_from(listener, 7, {1, 2, 3, 40});  // the new owner's announce
	const uint32_t port = 7;
	auto notice = fake::ids_bytes({port});
	clear_log();
	deliver(owner, 0, MSG_ID_RELEASE, notice.data(), 4);
	auto s = fake::sends();
	ASSERT_EQ(s.size(), 1u);
	deliver(listener, 0, MSG_ID_RELEASE, notice.data(), 4);
	EXPECT_TRUE(peer_ids(listener, 7).empty());
	const auto &h = fake::hdr(s[0]);
	deliver(listener, 7, MSG_ID_ANNOUNCE, s[0].frame.data() + MSG_FRAME_HDR_SIZE,
		h.payload_len);
	EXPECT_EQ(peer_ids(listener, 7), (std::vector<uint32_t>{1, 2, 3, 40}));
}

// Linux frees a port before the notice of its release goes out, and
// delivers a broadcast to one member after another: at a third endpoint the
// new owner's first announce, the notice, and the announce the notice made
// the owner send may come in any order. Whatever the order, the entry is
// back once the answers to the queries that the notices caused are in.
TEST_F(Control, EveryOrderOfNoticeAndAnnouncesEndsWithTheEntry) {
	const uint32_t port = 7;
	const auto notice = fake::ids_bytes({port});
	const std::vector<uint32_t> ids{1, 2, 3, 40};
	const auto ids_payload = fake::ids_bytes(ids);
	enum Event { kAnnounce, kNotice, kReannounce };
	std::vector<Event> order{kAnnounce, kNotice, kReannounce};
	do {
		SCOPED_TRACE(::testing::PrintToString(order));
		msg_ctx *third = make(10);
		msg_ctx *owner = make(port);
		msg_ctx_attach_handler(owner, 40, handler_a);
		clear_log();
		std::vector<fake::Call> queries;
		for (Event e : order) {
			if (e == kNotice) {
				deliver(third, 0, MSG_ID_RELEASE, notice.data(), 4);
				for (const auto &q : fake::sends())
					if (fake::hdr(q).msg_id == MSG_ID_QUERY && q.dst == port)
						queries.push_back(q);
			} else {
				deliver(third, port, MSG_ID_ANNOUNCE, ids_payload.data(),
					static_cast<uint32_t>(ids_payload.size()));
			}
			clear_log();
		}
		// The owner answers each query, after the notice that caused it.
		ASSERT_EQ(queries.size(), 1u);
		deliver(owner, 10, MSG_ID_QUERY, nullptr, 0);
		auto answers = fake::sends();
		ASSERT_EQ(answers.size(), 1u);
		EXPECT_EQ(answers[0].dst, 10u);
		const auto &h = fake::hdr(answers[0]);
		deliver(third, port, MSG_ID_ANNOUNCE, answers[0].frame.data() + MSG_FRAME_HDR_SIZE,
			h.payload_len);
		EXPECT_EQ(peer_ids(third, port), (std::vector<uint32_t>{40}));
		clear_log();
	} while (std::next_permutation(order.begin(), order.end()));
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
	// One entry more would not fit: the attach is refused, and the
	// endpoint goes on announcing and answering what it has.
	clear_log();
	EXPECT_EQ(msg_ctx_attach_handler(c, 5000, handler_a), MSG_ERR_TOOLONG);
	EXPECT_EQ(msg_handler_attach(c, 40, handler_b), MSG_ERR_TOOLONG);
	EXPECT_TRUE(fake::sends().empty());
	EXPECT_EQ(c->handlers->count, 2048u);
	EXPECT_EQ(msg_announce_handlers(c), 0);
	EXPECT_EQ(msg_on_query(c, nullptr, 0, 7), 0);
	ASSERT_EQ(fake::sends().size(), 2u);
	EXPECT_EQ(fake::sends()[1].length, 2045u * 4 + MSG_FRAME_OVERHEAD);
	// A detach makes room again.
	ASSERT_EQ(msg_ctx_detach_handler(c, 33, handler_a), 0);
	EXPECT_EQ(msg_ctx_attach_handler(c, 5000, handler_a), 0);
}

// Peers' ids are kept sorted, duplicates and all, so that lookups need not
// scan them; what a peer is sent is unchanged.
TEST_F(Control, PeerIdsAreKeptSortedForLookup) {
	msg_ctx *c = make(1);
	announce_from(c, 7, {900, 40, 12000, 40, 33});
	EXPECT_EQ(peer_ids(c, 7), (std::vector<uint32_t>{33, 40, 40, 900, 12000}));
	std::vector<uint32_t> many;
	for (uint32_t i = 0; i < 2048; ++i)
		many.push_back(33 + (i * 7919) % 12000);  // distinct, out of order
	announce_from(c, 8, many);
	auto sorted = many;
	std::sort(sorted.begin(), sorted.end());
	EXPECT_EQ(peer_ids(c, 8), sorted);
	clear_log();
	for (uint32_t id : {33u, 40u, 900u, 12000u, 41u, 899u, 12001u, 32u})
		EXPECT_EQ(msg_publish(c, id, "x", 1), 0);
	std::map<uint32_t, std::vector<uint32_t>> got;
	for (auto &s : fake::sends())
		got[s.dst].push_back(fake::hdr(s).msg_id);
	EXPECT_EQ(got[7], (std::vector<uint32_t>{33, 40, 900, 12000}));
	EXPECT_EQ(got[8], (std::vector<uint32_t>{33, 41, 899}));
	EXPECT_EQ(got.size(), 2u);
}

}  // namespace

namespace {

// The index that lookups and publishes use agrees with the peer table
// after every kind of change, across its chunk boundaries, with repeated ids
// and with ids it does not keep (above 20480): a publish reaches exactly the
// peers that announced the id, once each, in the peer list's order; emptied,
// the index gives its memory back.
using PeerIndex = CoreTest;

TEST_F(PeerIndex, FollowsEveryChangeOfThePeerTable) {
	msg_ctx *c = make(1);
	const uint32_t pool[] = {1,    33,    255,   256,   257,   1024, 1025,
				 2048, 12288, 20480, 20481, 65535, 40000};
	std::map<uint32_t, std::vector<uint32_t>> model;
	std::vector<uint32_t> order;  // the peer list's, newest first
	uint32_t seed = 12345;
	auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
	for (int step = 0; step < 2000; ++step) {
		const uint32_t peer = 2 + next() % 7;
		switch (next() % 4) {
		case 0:
		case 1: {
			std::vector<uint32_t> ids(1 + next() % 6);
			for (uint32_t &id : ids)
				id = pool[next() % std::size(pool)];
			ASSERT_EQ(msg_on_announce(c, ids.data(), 4 * ids.size(), peer), 0);
			if (!model.count(peer))
				order.insert(order.begin(), peer);
			model[peer] = ids;
			break;
		}
		case 2:
			msg_on_withdraw(c, nullptr, 0, peer);
			model.erase(peer);
			std::erase(order, peer);
			break;
		default:
			msg_on_release(c, &peer, 4, 0);
			model.erase(peer);
			std::erase(order, peer);
			break;
		}
		ASSERT_EQ(peer_order(c), order) << "step " << step;
		for (uint32_t id : pool) {
			std::vector<uint32_t> want;
			for (uint32_t p : order)
				if (id <= MSG_ID_RESERVED_MAX &&
				    std::find(model[p].begin(), model[p].end(), id) !=
					    model[p].end())
					want.push_back(p);
			ASSERT_EQ(klumo::any_peer_announced(c, id), !want.empty())
				<< "step " << step << " id " << id;
			if (id > MSG_ID_PUBLIC_MAX)
				continue;
			clear_log();
			ASSERT_EQ(msg_publish(c, id, "x", 1), 0);
			std::vector<uint32_t> got;
			for (auto &f : fake::sends())
				if (f.handle == c->fd)  // not the own copy
					got.push_back(f.dst);
			ASSERT_EQ(got, want) << "step " << step << " id " << id;
		}
	}
	for (auto &[p, ids] : model)
		msg_on_withdraw(c, nullptr, 0, p);
	for (msg_peer_set *chunk : c->peer_index)
		EXPECT_EQ(chunk, nullptr);
}

}  // namespace

namespace {

// The count of insertions that orders the peer sets wraps after 2^32 new
// peers, and a peer from before may still be there: two live entries then
// share an order, and taking one out must not take the other.
TEST_F(PeerIndex, TwoEntriesOfOneOrderLeaveEachTheirOwnPlace) {
	msg_ctx *c = make(1);
	const uint32_t id = 40;
	c->peer_count = 5;
	ASSERT_EQ(msg_on_announce(c, &id, 4, 7), 0);
	c->peer_count = 5;  // wrapped all the way round
	ASSERT_EQ(msg_on_announce(c, &id, 4, 8), 0);
	ASSERT_EQ(msg_on_withdraw(c, nullptr, 0, 7), 0);
	clear_log();
	ASSERT_EQ(msg_publish(c, id, "x", 1), 0);
	auto s = fake::sends();
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(s[0].dst, 8u);
	ASSERT_EQ(msg_on_withdraw(c, nullptr, 0, 8), 0);
	EXPECT_FALSE(klumo::any_peer_announced(c, id));
}

}  // namespace
