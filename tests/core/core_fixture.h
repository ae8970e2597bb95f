// Shared fixture of the core tests: a clean recording transport, and a
// check that every test gives back every allocation it caused.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "fake_transport.h"

class CoreTest : public ::testing::Test {
protected:
	void SetUp() override {
		fake::reset();
		fake::alloc_fail_at(0);
		live_before_ = fake::live_allocations();
	}
	void TearDown() override {
		for (msg_ctx *c : owned_)
			msg_ctx_destroy(c);
		fake::reset();
		EXPECT_EQ(fake::live_allocations(), live_before_) << "allocations leaked";
	}
	// A created context that the fixture destroys; the call log starts
	// empty after it.
	msg_ctx *make(uint32_t id) {
		msg_ctx *c = msg_ctx_create(id);
		if (c)
			owned_.push_back(c);
		clear_log();
		return c;
	}
	void destroy(msg_ctx *c) {
		std::erase(owned_, c);
		msg_ctx_destroy(c);
	}
	static void clear_log() {
		std::lock_guard<std::mutex> g(fake::state().mu);
		fake::state().calls.clear();
	}
	// A frame from `sender` as the receive path would get it.
	static void deliver(msg_ctx *c, uint32_t sender, uint32_t id, const void *p, uint32_t n) {
		fake::queue(fake::make_frame(sender, id, p, n, msg_ctx_id(c)), sender);
		msg_ctx_recv_handler(c, msg_ctx_fd(c));
	}
	static void announce_from(msg_ctx *c, uint32_t sender, const std::vector<uint32_t> &ids) {
		auto b = fake::ids_bytes(ids);
		deliver(c, sender, MSG_ID_ANNOUNCE, b.data(), static_cast<uint32_t>(b.size()));
	}
	static std::vector<uint32_t> peer_ids(msg_ctx *c, uint32_t peer) {
		for (msg_list_head *l = c->peers.next; l != &c->peers; l = l->next) {
			auto *p = reinterpret_cast<msg_peer_entry *>(l);
			if (p->peer_id == peer)
				return std::vector<uint32_t>(p->ids, p->ids + p->id_count);
		}
		return {};
	}
	static std::vector<uint32_t> peer_order(msg_ctx *c) {
		std::vector<uint32_t> out;
		for (msg_list_head *l = c->peers.next; l != &c->peers; l = l->next)
			out.push_back(reinterpret_cast<msg_peer_entry *>(l)->peer_id);
		return out;
	}

	std::vector<msg_ctx *> owned_;
	long live_before_ = 0;
};

inline int handler_a(msg_ctx *, const void *, uint32_t, uint32_t) { return 0; }
inline int handler_b(msg_ctx *, const void *, uint32_t, uint32_t) { return 0; }
