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
#include "fork.h"
#include "handlers.h"
#include "peers.h"
#include "socket.h"
#include "wait.h"

namespace {

using klumo::transport::Backend;
using klumo::transport::Socket;
using klumo::transport::SocketRef;

/* Ids tried for KLUMO_ID_AUTO: the process id, then the same low bits with
 * higher bits set, which no other process's first choice can take. */
uint32_t auto_candidate(uint32_t pid, uint32_t n) {
	constexpr uint32_t kPidSpan = 1u << 22; /* Linux's largest pid_max */
	return (pid % kPidSpan) + n * kPidSpan;
}

/* Queued frames through the core, without waiting: stops once `want` were
 * dispatched, nothing is queued, or `tries` receives were made. Returns how
 * many were dispatched; MSG_ERR when the context is unusable;
 * MSG_ERR_NOMEM when a frame missed some of its handlers for want of
 * memory. */
int dispatch_queued(msg_ctx *ctx, Socket &s, int want, int tries) {
	/* A handler may dispatch another endpoint on this thread: the scopes
	 * nest. */
	klumo::transport::DispatchScope scope(ctx->fd, &s);
	int dispatched = 0;
	bool empty = false;
	for (int i = 0; i < tries && dispatched < want; ++i) {
		int r = msg_dispatch_one(ctx);
		if (r == MSG_OK) {
			++dispatched;
			if (s.unanswered != nullptr)
				klumo::peers::frame_taken(s);
		} else if (r == MSG_ERR_RECV) {
			empty = true;
			break;
		} else if (r == MSG_ERR || r == MSG_ERR_NULL) {
			dispatched = MSG_ERR;
			break;
		}
		/* A verification error: that frame is gone and the rest are
		 * still queued. */
	}
	if (dispatched >= 0 && (s.unanswered != nullptr || s.overrun))
		klumo::peers::drained(ctx, s, empty);
	if (scope.calls_skipped && dispatched >= 0)
		return MSG_ERR_NOMEM;
	return dispatched;
}

/* One queued frame, past at most a batch of bad ones. */
int dispatch_first(msg_ctx *ctx, Socket &s) { return dispatch_queued(ctx, s, 1, MSG_RECV_BATCH); }

/* Then back to the event loop: one busy endpoint must not starve the rest. */
constexpr int kMaxFrames = 50 * MSG_RECV_BATCH;

int dispatch_all(msg_ctx *ctx, Socket &s) {
	return dispatch_queued(ctx, s, kMaxFrames, kMaxFrames);
}

/* The endpoint's socket, when it belongs to this process. */
SocketRef own_socket(msg_ctx *ctx) {
	SocketRef s = klumo::transport::table_find(msg_ctx_fd(ctx));
	if (s && klumo::transport::inherited(*s))
		return nullptr;
	return s;
}

/* A failed dispatch as klumo_poll reports it. */
int poll_failure(int r) {
	errno = r == MSG_ERR_NOMEM ? ENOMEM : EINVAL;
	return -1;
}

/*
 * The open's query is out. The kernel endpoint's answer is queued already:
 * netlink runs the kernel's input inside the send, and klumo-sim answers a
 * send to the kernel only once its kernel has run it. Other endpoints
 * answer when they next dispatch: their answers are taken while they keep
 * coming (klumo.h gives the bounds).
 */
void take_answers(msg_ctx *ctx) {
	SocketRef s = own_socket(ctx);
	if (!s)
		return;
	const int64_t end = klumo::wait::now_ms() + KLUMO_OPEN_SETTLE_MS;
	for (;;) {
		if (dispatch_all(ctx, *s) == MSG_ERR)
			return;
		int left = klumo::wait::left_ms(end);
		if (left > KLUMO_OPEN_QUIET_MS)
			left = KLUMO_OPEN_QUIET_MS;
		pollfd p{msg_ctx_fd(ctx), POLLIN, 0};
		if (left == 0 || klumo::wait::poll_one(&p, left) <= 0 || (p.revents & POLLIN) == 0)
			return;
	}
}

}  // namespace

extern "C" {

struct msg_ctx *klumo_open(uint32_t id) {
	const uint32_t pid = static_cast<uint32_t>(getpid());
	const uint32_t tries = id == KLUMO_ID_AUTO ? 511 : 1;
	for (uint32_t n = 0; n < tries; ++n) {
		uint32_t want = id != KLUMO_ID_AUTO ? id : auto_candidate(pid, n);
		if (id == KLUMO_ID_AUTO && (want == MSG_KERNEL_ID || want == MSG_LOG_SERVICE_ID))
			continue;
		klumo::fork::watch();
		klumo::transport::clear_creation_error();
		klumo::transport::start_new_socket();
		msg_ctx *ctx = msg_ctx_create(want);
		if (ctx != nullptr) {
			if (!klumo::handlers::add_endpoint(ctx)) {
				msg_ctx_destroy(ctx);
				errno = ENOMEM;
				return nullptr;
			}
			take_answers(ctx);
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

void klumo_close(struct msg_ctx *ctx) {
	if (ctx == nullptr)
		return;
	/* The table is keyed by the context's address, which the next
	 * endpoint may get once the context is freed. */
	klumo::handlers::remove_endpoint(ctx);
	/* A child's copy shares the parent's sockets: it withdraws nothing. */
	bool inherited;
	{
		SocketRef s = klumo::transport::table_find(msg_ctx_fd(ctx));
		inherited = s && klumo::transport::inherited(*s);
	}
	if (inherited)
		msg_ctx_destroy_silent(ctx);
	else
		msg_ctx_destroy(ctx);
}

int klumo_fd(struct msg_ctx *ctx) { return ctx == nullptr ? -1 : msg_ctx_fd(ctx); }

uint32_t klumo_id(struct msg_ctx *ctx) {
	return ctx == nullptr ? 0 : static_cast<uint32_t>(msg_ctx_id(ctx));
}

const char *klumo_backend(struct msg_ctx *ctx) {
	if (ctx == nullptr)
		return nullptr;
	auto s = klumo::transport::table_find(msg_ctx_fd(ctx));
	if (!s)
		return nullptr;
	return s->backend == Backend::sim ? "sim" : "netlink";
}

int klumo_dispatch(struct msg_ctx *ctx) {
	if (ctx == nullptr)
		return MSG_ERR;
	SocketRef s = own_socket(ctx);
	if (!s)
		return MSG_ERR;
	return dispatch_all(ctx, *s);
}

int klumo_poll(struct msg_ctx *ctx, int timeout_ms) {
	if (ctx == nullptr) {
		errno = EINVAL;
		return -1;
	}
	/* The endpoint's own handle stays open while this runs: its socket
	 * needs no reference of the call's own. */
	SocketRef hold;
	Socket *s = klumo::transport::open_socket(ctx->fd);
	if (s == nullptr) {
		hold = klumo::transport::table_find(ctx->fd);
		s = hold.get();
	}
	if (s == nullptr || klumo::transport::inherited(*s)) {
		errno = s != nullptr ? EPERM : EINVAL;
		return -1;
	}
	/* On the module's bus an answer is queued before its send returns, so
	 * a receive without waiting comes first, the poll only when it finds
	 * nothing. One frame only: learning that nothing else is queued would
	 * cost a further receive, the one cost a round trip would pay beyond
	 * plain netlink's two system calls. (klumo-sim answers from another
	 * process: there the receive mostly finds nothing yet.) */
	const bool netlink = s->backend == Backend::netlink;
	if (netlink) {
		int n = dispatch_first(ctx, *s);
		if (n < 0)
			return poll_failure(n);
		if (n > 0)
			return n;
	}
	const int64_t end = timeout_ms < 0 ? 0 : klumo::wait::now_ms() + timeout_ms;
	pollfd p{msg_ctx_fd(ctx), POLLIN, 0};
	for (;;) {
		int wait = timeout_ms < 0 ? -1 : klumo::wait::left_ms(end);
		/* A repair of the peer table ends on time, also while nothing
		 * arrives. */
		const int due = klumo::peers::repair_due_in(*s);
		const bool repair_first = due >= 0 && (wait < 0 || due < wait);
		if (repair_first)
			wait = due;
		int r = klumo::wait::poll_one(&p, wait);
		if (r < 0)
			return -1;
		if (r > 0)
			break;
		if (!repair_first)
			return 0;
		klumo::peers::drained(ctx, *s, true);
	}
	/* Input first: what arrived before a hang-up is still delivered. On
	 * netlink an error is an overrun, which the receive reports. */
	const short input = netlink ? POLLIN | POLLERR : POLLIN;
	const short gone = netlink ? POLLHUP | POLLNVAL : POLLHUP | POLLERR | POLLNVAL;
	int n = 0;
	if ((p.revents & input) != 0 &&
	    (n = netlink ? dispatch_first(ctx, *s) : dispatch_all(ctx, *s)) < 0)
		return poll_failure(n);
	if ((p.revents & gone) != 0) {
		errno = ECONNRESET; /* klumo-sim went away */
		return -1;
	}
	/* Readable, even if what was there was no frame: not a timeout. */
	return n > 0 ? n : 1;
}

int klumo_publish(struct msg_ctx *ctx, uint32_t msg_id, const void *payload, uint32_t length,
		  uint32_t *reached) {
	if (reached != nullptr)
		*reached = 0;
	return msg_ctx_publish(ctx, msg_id, payload, length, reached);
}

int klumo_wait_handler(struct msg_ctx *ctx, uint32_t msg_id, int timeout_ms) {
	if (ctx == nullptr || msg_id < MSG_ID_PUBLIC_MIN || msg_id > MSG_ID_PUBLIC_MAX) {
		errno = EINVAL;
		return -1;
	}
	const int64_t end = timeout_ms < 0 ? 0 : klumo::wait::now_ms() + timeout_ms;
	for (;;) {
		if (klumo::peers::handled(ctx, msg_id))
			return 0;
		const int left = timeout_ms < 0 ? -1 : klumo::wait::left_ms(end);
		const int r = klumo_poll(ctx, left);
		if (r < 0)
			return -1;
		if (r == 0 && left >= 0 && klumo::wait::left_ms(end) == 0) {
			if (klumo::peers::handled(ctx, msg_id))
				return 0;
			errno = ETIMEDOUT;
			return -1;
		}
	}
}

const char *klumo_strerror(int code) {
	switch (code) {
	case MSG_OK:
		return "success";
	case MSG_ERR:
		return "refused, or the transport failed";
	case MSG_ERR_NULL:
		return "missing argument";
	case MSG_ERR_EXIST:
		return "handler already attached";
	case MSG_ERR_NOMEM:
		return "out of memory";
	case MSG_ERR_RECV:
		return "nothing to receive";
	case MSG_ERR_TOOLONG:
		return "too long";
	case MSG_ERR_FORMAT:
		return "bad frame format";
	case MSG_ERR_CHECKSUM:
		return "checksum mismatch";
	case MSG_ERR_SYSID:
		return "system id";
	case MSG_ERR_PERM:
		return "not allowed by the access policy";
	default:
		return "transport failure";
	}
}

}  // extern "C"
