/*
 * The endpoint API of libklumo: opening with a chosen or a picked id,
 * draining from the program's event loop, and handlers that carry an
 * argument (the core's msg_handler_fn has none).
 *
 * Handlers with arguments sit in a table per endpoint. For each message id
 * that has any, one core handler entry, `trampoline`, is attached; it reads
 * the message id from the frame header in front of the payload and calls
 * the id's handlers.
 */
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <klumo/klumo.h>

#include "core/context.h"
#include "socket.h"

namespace {

using klumo::transport::Backend;

struct Closure {
	uint32_t id;
	klumo_handler_fn fn;
	void *arg;
	klumo_release_fn release;
	/* Under Table::mu. One dispatcher per endpoint, so a running closure
	 * has one runner. */
	int busy = 0;
	std::thread::id runner;
	bool detached = false;
	bool release_by_runner = false;
};
using ClosureRef = std::shared_ptr<Closure>;

struct IdState {
	std::vector<ClosureRef> closures; /* newest first */
	bool core_attached = false;
	bool reconciling = false;
};

struct Table {
	std::mutex mu;
	std::condition_variable idle;
	std::unordered_map<uint32_t, IdState> ids;
};
using TableRef = std::shared_ptr<Table>;

std::mutex tables_mu;
std::unordered_map<msg_ctx *, TableRef> &tables()
{
	static auto *t = new std::unordered_map<msg_ctx *, TableRef>();
	return *t;
}

TableRef find_table(msg_ctx *ctx)
{
	std::lock_guard<std::mutex> g(tables_mu);
	auto it = tables().find(ctx);
	return it == tables().end() ? nullptr : it->second;
}

int trampoline(msg_ctx *ctx, const void *payload, uint32_t length,
               uint32_t sender);

/*
 * Brings the core's entry for `id` in line with the table: attached while
 * the id has closures, detached once it has none. The core is called with
 * no lock of ours held (its attach and detach announce, and its detach
 * waits for a dispatcher that may be running one of our handlers, which may
 * call us). One thread reconciles an id at a time and loops until the state
 * holds still; others leave it to that thread. (The core lets a handler
 * detach its own entry, so this may run inside a dispatch.)
 */
int reconcile(msg_ctx *ctx, Table &t, uint32_t id)
{
	int result = 0;
	for (;;) {
		bool want;
		{
			std::lock_guard<std::mutex> g(t.mu);
			auto it = t.ids.find(id);
			if (it == t.ids.end())
				return result;
			IdState &st = it->second;
			want = !st.closures.empty();
			if (st.reconciling || want == st.core_attached) {
				if (!want && !st.reconciling && !st.core_attached)
					t.ids.erase(it);
				return result;
			}
			st.reconciling = true;
		}
		int r = want ? msg_ctx_attach_handler(ctx, id, trampoline)
		             : msg_ctx_detach_handler(ctx, id, trampoline);
		bool ok = r == 0 || (want && r == MSG_ERR_EXIST);
		std::lock_guard<std::mutex> g(t.mu);
		IdState &st = t.ids[id];
		st.reconciling = false;
		if (ok) {
			st.core_attached = want;
		} else {
			/* Leave the state as the core has it; report to the
			 * caller that wanted the change. */
			result = r;
			return result;
		}
	}
}

int trampoline(msg_ctx *ctx, const void *payload, uint32_t length,
               uint32_t sender)
{
	/* The payload starts right behind the frame header, whose 16-bit
	 * message id sits four bytes before it. */
	uint16_t wire_id;
	memcpy(&wire_id, static_cast<const uint8_t *>(payload) - 4, sizeof wire_id);
	uint32_t id = wire_id;

	TableRef t = find_table(ctx);
	if (!t)
		return 0;
	std::vector<ClosureRef> list;
	{
		std::lock_guard<std::mutex> g(t->mu);
		auto it = t->ids.find(id);
		if (it == t->ids.end())
			return 0;
		list = it->second.closures;
	}
	for (const ClosureRef &c : list) {
		{
			std::lock_guard<std::mutex> g(t->mu);
			if (c->detached)
				continue;
			++c->busy;
			c->runner = std::this_thread::get_id();
		}
		c->fn(c->arg, ctx, id, payload, length, sender);
		bool release = false;
		{
			std::lock_guard<std::mutex> g(t->mu);
			if (--c->busy == 0) {
				release = c->release_by_runner;
				c->release_by_runner = false;
				t->idle.notify_all();
			}
		}
		if (release && c->release != nullptr)
			c->release(c->arg);
	}
	return 0;
}

bool refused_id(uint32_t id)
{
	return id < MSG_ID_PUBLIC_MIN ||
	       (id > MSG_ID_PUBLIC_MAX && id <= MSG_ID_RESERVED_MAX) ||
	       id > MSG_ID_WIRE_MAX; /* a frame could never carry it */
}

/* Ids tried for KLUMO_ID_AUTO: the process id, then the same low bits with
 * higher bits set, which no other process's first choice can take. */
uint32_t auto_candidate(uint32_t pid, uint32_t n)
{
	constexpr uint32_t kPidSpan = 1u << 22; /* Linux's largest pid_max */
	return (pid % kPidSpan) + n * kPidSpan;
}

} // namespace

extern "C" {

struct msg_ctx *klumo_open(uint32_t id)
{
	const uint32_t pid = static_cast<uint32_t>(getpid());
	const uint32_t tries = id == KLUMO_ID_AUTO ? 511 : 1;
	for (uint32_t n = 0; n < tries; ++n) {
		uint32_t want = id != KLUMO_ID_AUTO ? id : auto_candidate(pid, n);
		if (id == KLUMO_ID_AUTO &&
		    (want == MSG_KERNEL_ID || want == MSG_LOG_SERVICE_ID))
			continue;
		klumo::transport::clear_creation_error();
		klumo::transport::start_new_socket();
		msg_ctx *ctx = msg_ctx_create(want);
		if (ctx != nullptr) {
			auto t = std::make_shared<Table>();
			std::lock_guard<std::mutex> g(tables_mu);
			tables()[ctx] = std::move(t);
			return ctx;
		}
		int err = klumo::transport::creation_error();
		if (err == 0)
			err = ENOMEM; /* the core's own allocations */
		errno = err;
		if (err != EADDRINUSE)
			return nullptr;
	}
	return nullptr;
}

void klumo_close(struct msg_ctx *ctx)
{
	if (ctx == nullptr)
		return;
	msg_ctx_destroy(ctx);
	TableRef t;
	{
		std::lock_guard<std::mutex> g(tables_mu);
		auto it = tables().find(ctx);
		if (it != tables().end()) {
			t = std::move(it->second);
			tables().erase(it);
		}
	}
	if (!t)
		return;
	for (auto &[id, st] : t->ids)
		for (const ClosureRef &c : st.closures)
			if (c->release != nullptr)
				c->release(c->arg);
}

int klumo_fd(struct msg_ctx *ctx)
{
	return ctx == nullptr ? -1 : msg_ctx_fd(ctx);
}

uint32_t klumo_id(struct msg_ctx *ctx)
{
	return ctx == nullptr ? 0 : static_cast<uint32_t>(msg_ctx_id(ctx));
}

const char *klumo_backend(struct msg_ctx *ctx)
{
	if (ctx == nullptr)
		return nullptr;
	auto s = klumo::transport::table_find(msg_ctx_fd(ctx));
	if (!s)
		return nullptr;
	return s->backend == Backend::sim ? "sim" : "netlink";
}

int klumo_dispatch(struct msg_ctx *ctx)
{
	if (ctx == nullptr)
		return MSG_ERR;
	/* 50 batches of 20 frames, then back to the event loop. */
	constexpr int kMaxBatches = 50;
	int fd = msg_ctx_fd(ctx);
	int result = 1;
	for (int b = 0; b < kMaxBatches; ++b) {
		int r = msg_ctx_recv_handler(ctx, fd);
		if (r == MSG_ERR_RECV) {
			result = 0;
			break;
		}
		if (r == MSG_ERR)
			return MSG_ERR;
		/* 0: a full batch; a verification error: that frame is gone
		 * and the rest are still queued. */
	}
	return result;
}

int klumo_poll(struct msg_ctx *ctx, int timeout_ms)
{
	if (ctx == nullptr) {
		errno = EINVAL;
		return -1;
	}
	pollfd p{msg_ctx_fd(ctx), POLLIN, 0};
	int r;
	do {
		r = ::poll(&p, 1, timeout_ms);
	} while (r < 0 && errno == EINTR);
	if (r < 0)
		return -1;
	if (r == 0)
		return 0;
	/* Input first: what arrived before a hang-up is still delivered. */
	if ((p.revents & POLLIN) != 0 && klumo_dispatch(ctx) < 0) {
		errno = EINVAL;
		return -1;
	}
	if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
		errno = ECONNRESET; /* klumo-sim went away */
		return -1;
	}
	return 1;
}

int klumo_attach(struct msg_ctx *ctx, uint32_t msg_id, klumo_handler_fn fn,
                 void *arg, klumo_release_fn release)
{
	if (ctx == nullptr || fn == nullptr || refused_id(msg_id))
		return MSG_ERR;
	TableRef t = find_table(ctx);
	if (!t)
		return MSG_ERR;
	ClosureRef c;
	{
		std::lock_guard<std::mutex> g(t->mu);
		IdState &st = t->ids[msg_id];
		for (const ClosureRef &x : st.closures)
			if (x->fn == fn && x->arg == arg)
				return MSG_ERR_EXIST;
		c = std::make_shared<Closure>();
		c->id = msg_id;
		c->fn = fn;
		c->arg = arg;
		c->release = release;
		st.closures.insert(st.closures.begin(), c);
	}
	int r = reconcile(ctx, *t, msg_id);
	if (r != 0) {
		{
			std::lock_guard<std::mutex> g(t->mu);
			auto &v = t->ids[msg_id].closures;
			for (auto it = v.begin(); it != v.end(); ++it)
				if (*it == c) {
					v.erase(it);
					break;
				}
		}
		reconcile(ctx, *t, msg_id);
		return r == MSG_ERR_NOMEM ? MSG_ERR_NOMEM : MSG_ERR;
	}
	return 0;
}

int klumo_detach(struct msg_ctx *ctx, uint32_t msg_id, klumo_handler_fn fn,
                 void *arg)
{
	if (ctx == nullptr || refused_id(msg_id))
		return MSG_ERR;
	TableRef t = find_table(ctx);
	if (!t)
		return MSG_ERR;
	ClosureRef c;
	{
		std::lock_guard<std::mutex> g(t->mu);
		auto it = t->ids.find(msg_id);
		if (it == t->ids.end())
			return 0;
		auto &v = it->second.closures;
		for (auto ci = v.begin(); ci != v.end(); ++ci)
			if ((*ci)->fn == fn && (*ci)->arg == arg) {
				c = *ci;
				v.erase(ci);
				break;
			}
		if (!c)
			return 0;
		c->detached = true;
	}
	reconcile(ctx, *t, msg_id);

	bool release_now = true;
	{
		std::unique_lock<std::mutex> g(t->mu);
		if (c->busy != 0 && c->runner == std::this_thread::get_id()) {
			/* Detached from inside its own call: the call finishes,
			 * and the dispatcher releases it afterwards. */
			c->release_by_runner = true;
			release_now = false;
		} else {
			t->idle.wait(g, [&] { return c->busy == 0; });
		}
	}
	if (release_now && c->release != nullptr)
		c->release(c->arg);
	return 0;
}

const char *klumo_strerror(int code)
{
	switch (code) {
	case MSG_OK: return "success";
	case MSG_ERR: return "refused, or the transport failed";
	case MSG_ERR_NULL: return "missing argument";
	case MSG_ERR_EXIST: return "handler already attached";
	case MSG_ERR_NOMEM: return "out of memory";
	case MSG_ERR_RECV: return "nothing to receive";
	case MSG_ERR_TOOLONG: return "too long";
	case MSG_ERR_FORMAT: return "bad frame format";
	case MSG_ERR_CHECKSUM: return "checksum mismatch";
	case MSG_ERR_SYSID: return "system id";
	default: return "transport failure";
	}
}

} // extern "C"
