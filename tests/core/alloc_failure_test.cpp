// Every allocation point fails in turn: each operation returns its stated
// code and leaks nothing (the fixture checks; LeakSanitizer too).
#include "core_fixture.h"

namespace {

using fake::Op;
using AllocFailure = CoreTest;

// Runs op with the nth allocation failing, for n = 1, 2, ... until a run
// makes no more than n - 1 allocations (so it failed nowhere); returns the
// results of the failing runs.
template <class F> std::vector<int> each_failure(F op) {
	std::vector<int> results;
	for (int n = 1;; ++n) {
		fake::alloc_fail_at(n);
		int r = op();
		bool failed_somewhere = fake::alloc_calls() >= n;
		fake::alloc_fail_at(0);
		if (!failed_somewhere)
			break;
		results.push_back(r);
	}
	return results;
}

TEST_F(AllocFailure, Creation) {
	// Block, table, buckets, three control handlers, the announce array and
	// the registry entry.
	std::vector<int> outcome;
	auto r = each_failure([&] {
		msg_ctx *c = msg_ctx_create(5);
		int ok = c != nullptr;
		if (c) {
			ok += msg_ctx_find(5) == c;  // 2: registered
			msg_ctx_destroy(c);
		}
		return ok;
	});
	EXPECT_EQ(r, (std::vector<int>{0, 0, 0, 2, 2, 2, 2, 1}));
}

TEST_F(AllocFailure, AttachAnnounceQueryAndPeers) {
	msg_ctx *c = make(1);
	msg_ctx_attach_handler(c, 40, handler_a);
	auto attach = each_failure([&] {
		int r = msg_ctx_attach_handler(c, 41, handler_b);
		msg_ctx_detach_handler(c, 41, handler_b);
		return r;
	});
	// The entry, then the announce arrays of the attach and of the detach.
	EXPECT_EQ(attach, (std::vector<int>{MSG_ERR_NOMEM, 0, 0}));

	EXPECT_EQ(each_failure([&] { return msg_announce_handlers(c); }),
		  (std::vector<int>{MSG_ERR_NOMEM}));
	EXPECT_EQ(each_failure([&] { return msg_on_query(c, nullptr, 0, 7); }),
		  (std::vector<int>{MSG_ERR_NOMEM}));

	uint32_t ids[2] = {40, 41};
	auto fresh = each_failure([&] {
		int r = msg_on_announce(c, ids, 8, 7);
		msg_on_withdraw(c, nullptr, 0, 7);
		return r;
	});
	// The ids, the entry, a chunk of the peer index and each id's peer set.
	EXPECT_EQ(fresh, (std::vector<int>{MSG_ERR_NOMEM, MSG_ERR_NOMEM, MSG_ERR_NOMEM,
					   MSG_ERR_NOMEM, MSG_ERR_NOMEM}));
	EXPECT_TRUE(peer_order(c).empty());

	ASSERT_EQ(msg_on_announce(c, ids, 8, 7), 0);
	auto replace = each_failure([&] { return msg_on_announce(c, ids, 4, 7); });
	EXPECT_EQ(replace, (std::vector<int>{MSG_ERR_NOMEM}));
	EXPECT_EQ(peer_ids(c, 7), (std::vector<uint32_t>{40}));  // the successful run stood
}

TEST_F(AllocFailure, SendAndReceivePathsAllocateNothing) {
	msg_ctx *c = make(1);
	msg_ctx_attach_handler(c, 40, handler_a);
	announce_from(c, 7, {40});
	fake::queue(fake::make_frame(7, 40, "x", 1, 1), 7);
	fake::alloc_fail_at(1);
	EXPECT_EQ(msg_ctx_send(c, 40, "x", 1), 0);
	EXPECT_EQ(msg_ctx_sendto(c, 40, "x", 1, 7), 0);
	EXPECT_EQ(msg_send_if_subscribed(c, c->log_fd, 40, "x", 1, 7), 0);
	EXPECT_EQ(msg_ctx_recv_handler(c, c->fd), MSG_ERR_RECV);
	EXPECT_EQ(fake::alloc_calls(), 0);
}

}  // namespace
