/*
 * The endpoint API of libklumo: opening with a chosen or a picked id, and
 * draining from the program's event loop. Handlers with arguments are in
 * handlers.cpp.
 */
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <klumo/klumo.h>

#include "core/context.h"
#include "handlers.h"
#include "socket.h"

namespace {

using klumo::transport::Backend;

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
			if (!klumo::handlers::add_endpoint(ctx)) {
				msg_ctx_destroy(ctx);
				errno = ENOMEM;
				return nullptr;
			}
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
	klumo::handlers::remove_endpoint(ctx);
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

/* Queued frames through the core, without waiting: stops once `want` were
 * dispatched, nothing is queued, or `tries` receives were made. Returns how
 * many were dispatched, or MSG_ERR when the context is unusable. */
static int dispatch_queued(struct msg_ctx *ctx, int want, int tries)
{
	int dispatched = 0;
	for (int i = 0; i < tries && dispatched < want; ++i) {
		int r = msg_dispatch_one(ctx);
		if (r == MSG_OK)
			++dispatched;
		else if (r == MSG_ERR_RECV)
			break;
		else if (r == MSG_ERR || r == MSG_ERR_NULL)
			return MSG_ERR;
		/* A verification error: that frame is gone and the rest are
		 * still queued. */
	}
	return dispatched;
}

/* One queued frame, past at most a batch of bad ones. */
static int dispatch_first(struct msg_ctx *ctx) { return dispatch_queued(ctx, 1, MSG_RECV_BATCH); }

int klumo_dispatch(struct msg_ctx *ctx)
{
	if (ctx == nullptr)
		return MSG_ERR;
	/* The bound of 50 batches of 20 frames, then back to the event loop. */
	constexpr int kMaxFrames = 50 * MSG_RECV_BATCH;
	return dispatch_queued(ctx, kMaxFrames, kMaxFrames);
}

int klumo_poll(struct msg_ctx *ctx, int timeout_ms)
{
	if (ctx == nullptr) {
		errno = EINVAL;
		return -1;
	}
	/* On the module's bus the answer to a send is queued before the
	 * sending call returns: a receive that does not wait comes first, and
	 * the poll only when it finds nothing. Only one frame is taken: to
	 * learn that nothing else is queued would cost one more receive, which
	 * is all a request and its answer would otherwise pay beyond the two
	 * system calls of plain netlink. The rest stay queued, the descriptor
	 * readable, for the next call. (klumo-sim answers from another
	 * process, so there the receive would mostly find nothing yet.) */
	bool netlink;
	{
		auto s = klumo::transport::table_find(msg_ctx_fd(ctx));
		netlink = s && s->backend == Backend::netlink;
	}
	if (netlink) {
		int n = dispatch_first(ctx);
		if (n < 0) {
			errno = EINVAL;
			return -1;
		}
		if (n > 0)
			return n;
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
	int n = 0;
	if ((p.revents & POLLIN) != 0 &&
	    (n = netlink ? dispatch_first(ctx) : klumo_dispatch(ctx)) < 0) {
		errno = EINVAL;
		return -1;
	}
	if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
		errno = ECONNRESET; /* klumo-sim went away */
		return -1;
	}
	/* Readable, even if what was there was no frame: not a timeout. */
	return n > 0 ? n : 1;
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
