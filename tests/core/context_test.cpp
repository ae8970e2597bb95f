#include "core_fixture.h"

namespace {

using fake::Op;
using Ctx = CoreTest;

TEST_F(Ctx, CreationCallsTheTransportInOrder) {
	fake::reset();
	msg_ctx *c = msg_ctx_create(42);
	ASSERT_NE(c, nullptr);
	owned_.push_back(c);
	const std::vector<Op> want = {
		Op::lock_init, Op::lock_init, Op::lock,      Op::unlock,    Op::lock,
		Op::unlock,    Op::lock,      Op::unlock,    Op::open,      Op::open,
		Op::open,      Op::set_size,  Op::prepare,   Op::set_value, Op::prepare,
		Op::set_value, Op::prepare,   Op::set_value, Op::bind,      Op::lock,
		Op::unlock,    Op::lock,      Op::send,      Op::unlock,  // announce
		Op::lock,      Op::send,      Op::unlock,                 // query
		Op::lock,      Op::unlock,                                // registry
	};
	EXPECT_EQ(fake::ops(), want);
	auto calls = fake::calls();
	EXPECT_EQ(calls[0].lock, reinterpret_cast<msg_lock_word>(&c->main_lock));
	EXPECT_EQ(calls[1].lock, reinterpret_cast<msg_lock_word>(&c->log_lock));
	for (int i = 2; i < 8; ++i)
		EXPECT_EQ(calls[i].lock, c->main_lock);
	EXPECT_EQ(calls.back().lock, msg_registry_lock_handle());
	EXPECT_NE(c->main_lock, c->log_lock);

	EXPECT_EQ(c->fd, calls[8].handle);
	EXPECT_EQ(c->self_fd, calls[9].handle);
	EXPECT_EQ(c->log_fd, calls[10].handle);
	EXPECT_EQ(calls[11].handle, c->fd);
	EXPECT_EQ(calls[11].arg, 32768);
	EXPECT_EQ(calls[13].arg, 10);
	EXPECT_EQ(calls[14].handle, c->self_fd);
	EXPECT_EQ(calls[16].handle, c->log_fd);
	EXPECT_EQ(calls[18].handle, c->fd);
	EXPECT_EQ(calls[18].id, 42u);
	EXPECT_EQ(calls[18].mask, 0x7u | MSG_GROUP_RELEASE);

	auto s = fake::sends();
	ASSERT_EQ(s.size(), 2u);
	EXPECT_EQ(s[0].handle, c->fd);
	EXPECT_EQ(s[0].length, 36u);
	EXPECT_EQ(s[0].dst, 0u);
	EXPECT_EQ(s[0].mask, 0x1u);
	EXPECT_EQ(s[0].src, 42u);
	EXPECT_EQ(fake::payload_ids(s[0]), (std::vector<uint32_t>{1, 2, 3}));
	EXPECT_EQ(s[1].length, 24u);
	EXPECT_EQ(s[1].mask, 0x4u);
	EXPECT_EQ(fake::hdr(s[1]).msg_id, MSG_ID_QUERY);

	EXPECT_EQ(c->group_mask, 0x7u);
	EXPECT_EQ(c->handlers->count, 3u);
	EXPECT_EQ(c->peer_count, 0u);
	EXPECT_EQ(msg_ctx_find(42), c);
}

TEST_F(Ctx, DestructionCallsTheTransportInOrder) {
	msg_ctx *c = make(7);
	const auto main_word = reinterpret_cast<msg_lock_word>(&c->main_lock);
	const auto log_word = reinterpret_cast<msg_lock_word>(&c->log_lock);
	const msg_lock_word main = c->main_lock;
	const int fd = c->fd, self = c->self_fd, log = c->log_fd;
	destroy(c);
	const std::vector<Op> want = {Op::lock,   Op::unlock,      Op::lock,         Op::send,
				      Op::unlock, Op::close,       Op::lock_destroy, Op::close,
				      Op::close,  Op::lock_destroy};
	ASSERT_EQ(fake::ops(), want);
	auto calls = fake::calls();
	EXPECT_EQ(calls[0].lock, msg_registry_lock_handle());
	EXPECT_EQ(calls[2].lock, main);
	EXPECT_EQ(calls[3].handle, fd);
	EXPECT_EQ(calls[3].length, 24u);
	EXPECT_EQ(calls[3].mask, 0x2u);
	EXPECT_EQ(calls[3].src, 7u);
	EXPECT_EQ(calls[5].handle, fd);
	EXPECT_EQ(calls[6].lock, main_word);
	EXPECT_EQ(calls[7].handle, self);
	EXPECT_EQ(calls[8].handle, log);
	EXPECT_EQ(calls[9].lock, log_word);
	EXPECT_EQ(msg_ctx_find(7), nullptr);
}

TEST_F(Ctx, FailedCreations) {
	// The first lock_init fails: no handle operation, both words destroyed.
	fake::fail_nth(Op::lock_init, 1);
	EXPECT_EQ(msg_ctx_create(1), nullptr);
	EXPECT_TRUE(fake::calls_of(Op::open).empty());
	EXPECT_TRUE(fake::sends().empty());
	EXPECT_EQ(fake::calls_of(Op::lock_destroy).size(), 2u);

	// The second open fails: the first handle is closed after a withdraw.
	fake::reset();
	fake::fail_nth(Op::open, 2);
	EXPECT_EQ(msg_ctx_create(1), nullptr);
	auto sends = fake::sends();
	ASSERT_EQ(sends.size(), 1u);
	EXPECT_EQ(sends[0].mask, MSG_GROUP_WITHDRAW);
	auto closes = fake::calls_of(Op::close);
	ASSERT_EQ(closes.size(), 1u);
	EXPECT_EQ(closes[0].handle, fake::calls_of(Op::open)[0].handle);
	EXPECT_EQ(fake::calls_of(Op::lock_destroy).size(), 2u);
	EXPECT_EQ(msg_ctx_find(1), nullptr);

	// The bucket array cannot be had (third allocation: block, table,
	// array): nothing opened, sent or closed.
	fake::reset();
	fake::alloc_fail_at(3);
	EXPECT_EQ(msg_ctx_create(1), nullptr);
	for (Op op : {Op::open, Op::send, Op::close, Op::lock_init})
		EXPECT_TRUE(fake::calls_of(op).empty());
	EXPECT_EQ(fake::calls_of(Op::lock_destroy).size(), 2u);

	// Configuration and bind fail only on exactly -1.
	for (Op op : {Op::set_size, Op::prepare, Op::set_value, Op::bind}) {
		fake::reset();
		fake::fail_nth(op, 1);
		EXPECT_EQ(msg_ctx_create(1), nullptr);
		EXPECT_EQ(fake::calls_of(Op::close).size(), 3u);
		EXPECT_EQ(fake::sends().back().mask, MSG_GROUP_WITHDRAW);
	}
}

TEST_F(Ctx, OnlyMinusOneIsFailure) {
	// An open that returns -2 is stored; the endpoint never counts as open.
	fake::fail_nth(Op::open, 1, -2);
	msg_ctx *c = make(3);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->fd, -2);
	EXPECT_EQ(msg_handler_attach(c, 9, handler_a), 0);  // system id: not open
	EXPECT_TRUE(fake::sends().empty());                 // and no announce
	// Before the endpoint is open, a system id's entry can go but its
	// group bit stays.
	EXPECT_EQ(msg_handler_detach(c, 1, msg_on_announce), 0);
	EXPECT_EQ(c->group_mask, 0x7u | (1u << 8));
	EXPECT_EQ(msg_handler_find(c->handlers, 1, msg_on_announce), nullptr);

	fake::reset();
	fake::set(Op::bind, [](int) { return 5; });
	msg_ctx *d = make(4);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(msg_ctx_find(4), d);
}

TEST_F(Ctx, AttachAndDetach) {
	msg_ctx *c = make(1);
	EXPECT_EQ(msg_ctx_attach_handler(c, 40, handler_a), 0);
	EXPECT_EQ(fake::sends().size(), 1u);  // every attach is announced
	EXPECT_EQ(msg_ctx_attach_handler(c, 40, handler_a), MSG_ERR_EXIST);
	EXPECT_EQ(fake::sends().size(), 1u);
	EXPECT_EQ(c->handlers->count, 4u);
	EXPECT_EQ(msg_ctx_attach_handler(c, 40, handler_b), 0);
	EXPECT_EQ(c->handlers->count, 5u);

	clear_log();
	EXPECT_EQ(msg_ctx_detach_handler(c, 41, handler_a), 0);  // never attached
	EXPECT_EQ(fake::sends().size(), 1u);
	EXPECT_EQ(msg_ctx_detach_handler(c, 40, handler_a), 0);
	EXPECT_EQ(c->handlers->count, 4u);
	EXPECT_EQ(fake::payload_ids(fake::sends().back()), (std::vector<uint32_t>{1, 2, 3, 40}));

	// System ids on an open endpoint.
	EXPECT_EQ(msg_handler_attach(c, 5, handler_a), MSG_ERR_SYSID);
	EXPECT_EQ(msg_handler_detach(c, 1, msg_on_announce), MSG_ERR_SYSID);
	EXPECT_EQ(c->group_mask, 0x7u);
	EXPECT_NE(msg_handler_find(c->handlers, 1, msg_on_announce), nullptr);
}

TEST_F(Ctx, AnnounceOrderFollowsBucketsNewestFirst) {
	msg_ctx *c = make(1);
	msg_ctx_attach_handler(c, 160, handler_a);
	msg_ctx_attach_handler(c, 33, handler_a);
	EXPECT_EQ(fake::payload_ids(fake::sends().back()),
		  (std::vector<uint32_t>{1, 2, 3, 33, 160}));
	msg_ctx *d = make(2);
	msg_ctx_attach_handler(d, 33, handler_a);
	msg_ctx_attach_handler(d, 160, handler_a);
	EXPECT_EQ(fake::payload_ids(fake::sends().back()),
		  (std::vector<uint32_t>{1, 2, 3, 160, 33}));
}

TEST_F(Ctx, PublicFormsRefuseReservedIds) {
	msg_ctx *c = make(1);
	for (uint32_t id : {0u, 1u, 32u, 12289u, 20480u}) {
		EXPECT_EQ(msg_ctx_attach_handler(c, id, handler_a), MSG_ERR) << id;
		EXPECT_EQ(msg_ctx_detach_handler(c, id, handler_a), MSG_ERR) << id;
	}
	for (uint32_t id : {33u, 12288u, 20481u, 65536u}) {
		EXPECT_EQ(msg_ctx_attach_handler(c, id, handler_a), 0) << id;
		EXPECT_EQ(msg_ctx_detach_handler(c, id, handler_a), 0) << id;
	}
	EXPECT_EQ(msg_ctx_attach_handler(c, 40, nullptr), MSG_ERR_NULL);
	EXPECT_EQ(msg_ctx_attach_handler(nullptr, 40, handler_a), MSG_ERR);
	EXPECT_EQ(msg_ctx_detach_handler(nullptr, 40, handler_a), MSG_ERR);
	EXPECT_EQ(msg_handler_attach(nullptr, 40, handler_a), MSG_ERR_NULL);
	EXPECT_EQ(msg_handler_detach(c, 40, nullptr), MSG_ERR_NULL);
	EXPECT_EQ(msg_handler_find(nullptr, 40, handler_a), nullptr);
}

TEST_F(Ctx, RegistryKeepsTheFirstOfAnId) {
	msg_ctx *a = make(9);
	msg_ctx *b = make(9);
	ASSERT_NE(b, nullptr);
	EXPECT_GT(b->fd, 0);
	EXPECT_EQ(msg_ctx_find(9), a);
	destroy(b);
	EXPECT_EQ(msg_ctx_find(9), a);
	EXPECT_EQ(msg_registry.count, 1u);
	destroy(a);
	EXPECT_EQ(msg_ctx_find(9), nullptr);
	msg_ctx_destroy(nullptr);
}

TEST_F(Ctx, Accessors) {
	msg_ctx *c = make(77);
	EXPECT_EQ(msg_ctx_fd(c), c->fd);
	EXPECT_EQ(msg_ctx_get_fd(c), c->fd);
	EXPECT_EQ(msg_ctx_id(c), 77);
	EXPECT_EQ(msg_ctx_log_fd(c), c->log_fd);
	EXPECT_EQ(msg_ctx_fd(nullptr), MSG_ERR_NULL);
	EXPECT_EQ(msg_ctx_get_fd(nullptr), MSG_ERR);
	EXPECT_EQ(msg_ctx_id(nullptr), MSG_ERR_NULL);
	EXPECT_EQ(msg_ctx_log_fd(nullptr), MSG_ERR_NULL);
}

}  // namespace

namespace {

TEST_F(Ctx, SendAndReceiveCallSequences) {
	msg_ctx *c = make(1);
	msg_ctx_attach_handler(c, 40, handler_a);
	msg_ctx_attach_handler(c, 167, handler_b);  // same bucket as 40
	clear_log();

	ASSERT_EQ(msg_ctx_sendto(c, 40, "x", 1, 7), 0);
	EXPECT_EQ(fake::ops(), (std::vector<Op>{Op::lock, Op::send, Op::unlock}));
	auto calls = fake::calls();
	EXPECT_EQ(calls[0].lock, c->main_lock);
	EXPECT_EQ(calls[2].lock, c->main_lock);
	EXPECT_EQ(calls[1].length, 25u);

	clear_log();
	fake::queue(fake::make_frame(7, 40, "x", 1, 1), 7);
	ASSERT_EQ(msg_dispatch_one(c), 0);
	// Received, and the bucket walked past the other id's entry to the one
	// of the id, with no lock held.
	EXPECT_EQ(fake::ops(), (std::vector<Op>{Op::recv}));
	calls = fake::calls();
	EXPECT_EQ(calls[0].handle, c->fd);
	EXPECT_EQ(calls[0].length, MSG_FRAME_BUF_SIZE);  // the capacity
}

}  // namespace
