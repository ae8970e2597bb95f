/*
 * Calls: a request to one endpoint and the first reply it sends back. A
 * call is a handler of the reply id that keeps the first such message from
 * the called endpoint, so the reply comes through ordinary dispatch and an
 * event loop needs no wait (klumo_call_start, then klumo_dispatch);
 * klumo_call adds the wait. Bindings build on both, so what counts as the
 * reply is decided here only.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <klumo/klumo.h>

struct klumo_pending {
	msg_ctx *ctx;
	uint32_t dst;
	uint32_t reply_id;
	klumo_call_done_fn done;
	void *done_arg;
	/* 0 pending, 1 replied; set once by the dispatcher, with release, and
	 * read by any thread with acquire. */
	int replied;
	void *reply;
	uint32_t reply_len;
};

namespace {

enum : int { kPending = 0, kReplied = 1 };

bool refused_id(uint32_t id) {
	return id < MSG_ID_PUBLIC_MIN || (id > MSG_ID_PUBLIC_MAX && id <= MSG_ID_RESERVED_MAX) ||
	       id > MSG_ID_WIRE_MAX;
}

void on_reply(void *arg, msg_ctx *, uint32_t, const void *payload, uint32_t length,
	      uint32_t sender) {
	auto *c = static_cast<klumo_pending *>(arg);
	if (sender != c->dst || __atomic_load_n(&c->replied, __ATOMIC_ACQUIRE) != kPending)
		return;
	/* One byte at least, so that an empty reply has an address too. */
	void *copy = malloc(length != 0 ? length : 1);
	if (copy == nullptr)
		return; /* as if lost: the caller's timeout covers it */
	memcpy(copy, payload, length);
	c->reply = copy;
	c->reply_len = length;
	__atomic_store_n(&c->replied, kReplied, __ATOMIC_RELEASE);
	/* Last: the callback may end the call. */
	if (c->done != nullptr)
		c->done(c->done_arg, c);
}

/* Holds the reply id for the endpoint from its first call on: a call's
 * own handler then comes and goes without the announce and the withdraw
 * that attaching the id's first handler and detaching its last cost. */
void keep_reply_id(void *, msg_ctx *, uint32_t, const void *, uint32_t, uint32_t) {}

/* Runs once the handler is detached and idle, or when the endpoint closes. */
void release_call(void *arg) {
	auto *c = static_cast<klumo_pending *>(arg);
	free(c->reply);
	free(c);
}

/* Calls waiting in klumo_call_wait, each with a descriptor that klumo_cancel
 * makes readable. */
struct Waiter {
	msg_ctx *ctx;
	int wake;
	Waiter *next;
};
pthread_mutex_t waiters_mu = PTHREAD_MUTEX_INITIALIZER;
Waiter *waiters;

void add_waiter(Waiter *w) {
	pthread_mutex_lock(&waiters_mu);
	w->next = waiters;
	waiters = w;
	pthread_mutex_unlock(&waiters_mu);
}

void remove_waiter(Waiter *w) {
	pthread_mutex_lock(&waiters_mu);
	for (Waiter **p = &waiters; *p != nullptr; p = &(*p)->next) {
		if (*p == w) {
			*p = w->next;
			break;
		}
	}
	pthread_mutex_unlock(&waiters_mu);
}

int64_t now_ms() {
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Dispatches until the call has its reply: 0, or -1 with errno. */
int wait_reply(msg_ctx *ctx, klumo_pending *c, int timeout_ms, int wake) {
	const int64_t end = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
	/* What is queued already (on the module's bus the reply may be). */
	if (klumo_dispatch(ctx) < 0) {
		errno = EINVAL;
		return -1;
	}
	for (;;) {
		if (__atomic_load_n(&c->replied, __ATOMIC_ACQUIRE) == kReplied)
			return 0;
		int left = -1;
		if (end >= 0) {
			const int64_t d = end - now_ms();
			if (d <= 0) {
				errno = ETIMEDOUT;
				return -1;
			}
			left = d > 0x7fffffff ? 0x7fffffff : static_cast<int>(d);
		}
		pollfd p[2] = {{klumo_fd(ctx), POLLIN, 0}, {wake, POLLIN, 0}};
		if (::poll(p, 2, left) < 0)
			return -1; /* EINTR among them: the caller's to handle */
		if (p[1].revents != 0) {
			errno = ECANCELED;
			return -1;
		}
		if ((p[0].revents & POLLIN) != 0 && klumo_dispatch(ctx) < 0) {
			errno = EINVAL;
			return -1;
		}
		if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 &&
		    __atomic_load_n(&c->replied, __ATOMIC_ACQUIRE) != kReplied) {
			errno = ECONNRESET;
			return -1;
		}
	}
}

}  // namespace

extern "C" {

int klumo_call_start(struct msg_ctx *ctx, uint32_t dst, uint32_t msg_id, const void *req,
		     uint32_t req_len, uint32_t reply_id, klumo_call_done_fn done, void *arg,
		     struct klumo_pending **call) {
	if (call != nullptr)
		*call = nullptr;
	if (ctx == nullptr || call == nullptr || refused_id(msg_id) || refused_id(reply_id) ||
	    (req == nullptr && req_len != 0)) {
		errno = EINVAL;
		return MSG_ERR;
	}
	if (req_len > MSG_MAX_PAYLOAD)
		return MSG_ERR_TOOLONG;
	auto *c = static_cast<klumo_pending *>(calloc(1, sizeof(klumo_pending)));
	if (c == nullptr)
		return MSG_ERR_NOMEM;
	c->ctx = ctx;
	c->dst = dst;
	c->reply_id = reply_id;
	c->done = done;
	c->done_arg = arg;
	/* Attached before the request goes, so that no reply comes too soon. */
	int r = klumo_attach(ctx, reply_id, keep_reply_id, nullptr, nullptr);
	if (r == 0 || r == MSG_ERR_EXIST)
		r = klumo_attach(ctx, reply_id, on_reply, c, release_call);
	if (r != 0) {
		free(c);
		if (r == MSG_ERR)
			errno = EINVAL; /* not an endpoint of klumo_open */
		return r;
	}
	errno = 0;
	r = msg_ctx_sendto(ctx, msg_id, req, req_len, dst);
	if (r != 0) {
		const int err = errno != 0 ? errno : EIO;
		klumo_detach(ctx, reply_id, on_reply, c);
		errno = err;
		return r;
	}
	*call = c;
	return 0;
}

const void *klumo_call_reply(const struct klumo_pending *call, uint32_t *length) {
	if (call == nullptr || __atomic_load_n(&call->replied, __ATOMIC_ACQUIRE) != kReplied)
		return nullptr;
	if (length != nullptr)
		*length = call->reply_len;
	return call->reply;
}

void klumo_call_end(struct klumo_pending *call) {
	if (call != nullptr)
		klumo_detach(call->ctx, call->reply_id, on_reply, call);
}

int klumo_call_wait(struct klumo_pending *call, int timeout_ms) {
	if (call == nullptr) {
		errno = EINVAL;
		return -1;
	}
	if (__atomic_load_n(&call->replied, __ATOMIC_ACQUIRE) == kReplied)
		return 0;
	Waiter w{call->ctx, eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), nullptr};
	if (w.wake < 0)
		return -1;
	add_waiter(&w);
	int r = wait_reply(call->ctx, call, timeout_ms, w.wake);
	const int err = errno;
	remove_waiter(&w);
	close(w.wake);
	errno = err;
	return r;
}

int klumo_call(struct msg_ctx *ctx, uint32_t dst, uint32_t msg_id, const void *req,
	       uint32_t req_len, uint32_t reply_id, void *reply, uint32_t reply_cap,
	       uint32_t *reply_len, int timeout_ms) {
	if (reply_len != nullptr)
		*reply_len = 0;
	if (reply == nullptr && reply_cap != 0) {
		errno = EINVAL;
		return MSG_ERR;
	}
	klumo_pending *c = nullptr;
	int r = klumo_call_start(ctx, dst, msg_id, req, req_len, reply_id, nullptr, nullptr, &c);
	if (r != 0)
		return r;
	/* A signal ends a wait without a limit, as poll(2) does; one with a
	 * limit keeps its deadline. */
	const int64_t end = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
	for (;;) {
		int left = -1;
		if (end >= 0) {
			const int64_t d = end - now_ms();
			left = d <= 0 ? 0 : d > 0x7fffffff ? 0x7fffffff : static_cast<int>(d);
		}
		r = klumo_call_wait(c, left) == 0 ? 0 : MSG_ERR;
		if (r == 0 || errno != EINTR || end < 0)
			break;
	}
	const int err = errno;
	if (r == 0) {
		uint32_t n = 0;
		const void *p = klumo_call_reply(c, &n);
		memcpy(reply, p, n < reply_cap ? n : reply_cap);
		if (reply_len != nullptr)
			*reply_len = n;
		if (n > reply_cap)
			r = MSG_ERR_TOOLONG;
	}
	klumo_call_end(c);
	errno = err;
	return r;
}

void klumo_cancel(struct msg_ctx *ctx) {
	pthread_mutex_lock(&waiters_mu);
	for (Waiter *w = waiters; w != nullptr; w = w->next) {
		if (w->ctx == ctx) {
			const uint64_t one = 1;
			ssize_t n = write(w->wake, &one, sizeof one);
			(void)n; /* full only when woken already */
		}
	}
	pthread_mutex_unlock(&waiters_mu);
}

}  // extern "C"
