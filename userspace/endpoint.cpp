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
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <klumo/klumo.h>

#include "core/context.h"
#include "socket.h"

/*
 * Plain C-style data and pthreads only: the library needs nothing of a C++
 * runtime, so that a C program links it with the C library alone.
 */
namespace {

using klumo::transport::Backend;

struct MutexGuard {
	explicit MutexGuard(pthread_mutex_t &m) : mu(m) { pthread_mutex_lock(&mu); }
	~MutexGuard() { pthread_mutex_unlock(&mu); }
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;
	pthread_mutex_t &mu;
};

struct Closure {
	uint32_t id;
	klumo_handler_fn fn;
	void *arg;
	klumo_release_fn release;
	/* Held by the id's list and by every dispatch or detach that is
	 * using it; atomic. */
	int refs;
	/* Under Table::mu. One dispatcher per endpoint, so a running closure
	 * has one runner. */
	int busy;
	pthread_t runner;
	bool detached;
	bool release_by_runner;
	Closure *next; /* the id's list, newest first; under Table::mu */
};

void closure_ref(Closure *c) { __atomic_add_fetch(&c->refs, 1, __ATOMIC_RELAXED); }
void closure_unref(Closure *c)
{
	if (__atomic_sub_fetch(&c->refs, 1, __ATOMIC_ACQ_REL) == 0)
		free(c);
}

struct IdState {
	uint32_t id;
	Closure *closures; /* newest first */
	bool core_attached;
	bool reconciling;
	IdState *next;
};

constexpr uint32_t kIdBuckets = 31;

struct Table {
	msg_ctx *ctx;
	Table *next; /* in the registry's bucket, under tables_mu */
	int refs;    /* atomic */
	pthread_mutex_t mu;
	pthread_cond_t idle;
	IdState *ids[kIdBuckets];
};

void table_unref(Table *t)
{
	if (__atomic_sub_fetch(&t->refs, 1, __ATOMIC_ACQ_REL) != 0)
		return;
	for (IdState *&head : t->ids) {
		while (head != nullptr) {
			IdState *st = head;
			head = st->next;
			while (st->closures != nullptr) {
				Closure *c = st->closures;
				st->closures = c->next;
				closure_unref(c);
			}
			free(st);
		}
	}
	pthread_cond_destroy(&t->idle);
	pthread_mutex_destroy(&t->mu);
	free(t);
}

/* A counted reference to a table, dropped when it goes. */
class TableRef {
public:
	TableRef() = default;
	explicit TableRef(Table *t) : t_(t) {}
	~TableRef()
	{
		if (t_ != nullptr)
			table_unref(t_);
	}
	TableRef(const TableRef &) = delete;
	TableRef &operator=(const TableRef &) = delete;
	explicit operator bool() const { return t_ != nullptr; }
	Table *operator->() const { return t_; }
	Table &operator*() const { return *t_; }

private:
	Table *t_ = nullptr;
};

IdState *find_id(Table &t, uint32_t id)
{
	for (IdState *st = t.ids[id % kIdBuckets]; st != nullptr; st = st->next)
		if (st->id == id)
			return st;
	return nullptr;
}

/* The id's state, made when missing; null when out of memory. */
IdState *get_id(Table &t, uint32_t id)
{
	IdState *st = find_id(t, id);
	if (st != nullptr)
		return st;
	st = static_cast<IdState *>(calloc(1, sizeof *st));
	if (st == nullptr)
		return nullptr;
	st->id = id;
	st->next = t.ids[id % kIdBuckets];
	t.ids[id % kIdBuckets] = st;
	return st;
}

void erase_id(Table &t, IdState *gone)
{
	for (IdState **p = &t.ids[gone->id % kIdBuckets]; *p != nullptr; p = &(*p)->next) {
		if (*p == gone) {
			*p = gone->next;
			free(gone);
			return;
		}
	}
}

/* An id with no closures, not attached in the core and not being brought
 * in line: nothing to keep. */
void erase_if_idle(Table &t, IdState *st)
{
	if (st->closures == nullptr && !st->core_attached && !st->reconciling)
		erase_id(t, st);
}

/* Takes c out of the id's list; true when it was there (the list's
 * reference passes to the caller). */
bool unlink_closure(IdState *st, Closure *c)
{
	for (Closure **p = &st->closures; *p != nullptr; p = &(*p)->next) {
		if (*p == c) {
			*p = c->next;
			c->next = nullptr;
			return true;
		}
	}
	return false;
}

/* The endpoints' tables, by context. */
constexpr uint32_t kTableBuckets = 61;
pthread_mutex_t tables_mu = PTHREAD_MUTEX_INITIALIZER;
Table *tables[kTableBuckets];

uint32_t table_bucket(msg_ctx *ctx)
{
	return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx) >> 4) % kTableBuckets;
}

Table *find_table(msg_ctx *ctx)
{
	MutexGuard g(tables_mu);
	for (Table *t = tables[table_bucket(ctx)]; t != nullptr; t = t->next) {
		if (t->ctx == ctx) {
			__atomic_add_fetch(&t->refs, 1, __ATOMIC_RELAXED);
			return t;
		}
	}
	return nullptr;
}

Table *new_table(msg_ctx *ctx)
{
	Table *t = static_cast<Table *>(calloc(1, sizeof *t));
	if (t == nullptr)
		return nullptr;
	if (pthread_mutex_init(&t->mu, nullptr) != 0) {
		free(t);
		return nullptr;
	}
	if (pthread_cond_init(&t->idle, nullptr) != 0) {
		pthread_mutex_destroy(&t->mu);
		free(t);
		return nullptr;
	}
	t->ctx = ctx;
	t->refs = 1; /* the registry's */
	MutexGuard g(tables_mu);
	uint32_t b = table_bucket(ctx);
	t->next = tables[b];
	tables[b] = t;
	return t;
}

/* Takes the context's table out of the registry; its reference passes to
 * the caller. */
Table *remove_table(msg_ctx *ctx)
{
	MutexGuard g(tables_mu);
	for (Table **p = &tables[table_bucket(ctx)]; *p != nullptr; p = &(*p)->next) {
		if ((*p)->ctx == ctx) {
			Table *t = *p;
			*p = t->next;
			return t;
		}
	}
	return nullptr;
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
	for (;;) {
		bool want;
		{
			MutexGuard g(t.mu);
			IdState *st = find_id(t, id);
			if (st == nullptr)
				return 0;
			want = st->closures != nullptr;
			if (st->reconciling || want == st->core_attached) {
				erase_if_idle(t, st);
				return 0;
			}
			st->reconciling = true;
		}
		int r = want ? msg_ctx_attach_handler(ctx, id, trampoline)
		             : msg_ctx_detach_handler(ctx, id, trampoline);
		bool ok = r == 0 || (want && r == MSG_ERR_EXIST);
		MutexGuard g(t.mu);
		/* Not erased meanwhile: nothing erases an id being reconciled. */
		IdState *st = find_id(t, id);
		st->reconciling = false;
		if (!ok) {
			/* Leave the state as the core has it; report to the
			 * caller that wanted the change. */
			return r;
		}
		st->core_attached = want;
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

	TableRef t(find_table(ctx));
	if (!t)
		return 0;
	/* The id's closures as they are now, each held for the calls: a
	 * handler may attach and detach as it likes. */
	Closure *few[16];
	Closure **list = few;
	size_t n = 0;
	{
		MutexGuard g(t->mu);
		IdState *st = find_id(*t, id);
		if (st == nullptr)
			return 0;
		size_t count = 0;
		for (Closure *c = st->closures; c != nullptr; c = c->next)
			++count;
		size_t room = sizeof few / sizeof few[0];
		if (count > room) {
			Closure **more = static_cast<Closure **>(malloc(count * sizeof *more));
			if (more != nullptr) {
				list = more;
				room = count;
			}
		}
		for (Closure *c = st->closures; c != nullptr && n < room; c = c->next) {
			closure_ref(c);
			list[n++] = c;
		}
	}
	for (size_t i = 0; i < n; ++i) {
		Closure *c = list[i];
		{
			MutexGuard g(t->mu);
			if (c->detached)
				continue;
			++c->busy;
			c->runner = pthread_self();
		}
		c->fn(c->arg, ctx, id, payload, length, sender);
		bool release = false;
		{
			MutexGuard g(t->mu);
			if (--c->busy == 0) {
				release = c->release_by_runner;
				c->release_by_runner = false;
				pthread_cond_broadcast(&t->idle);
			}
		}
		if (release && c->release != nullptr)
			c->release(c->arg);
	}
	for (size_t i = 0; i < n; ++i)
		closure_unref(list[i]);
	if (list != few)
		free(list);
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
			if (new_table(ctx) == nullptr) {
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
	TableRef t(remove_table(ctx));
	if (!t)
		return;
	for (IdState *head : t->ids)
		for (IdState *st = head; st != nullptr; st = st->next)
			for (Closure *c = st->closures; c != nullptr; c = c->next)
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

int klumo_attach(struct msg_ctx *ctx, uint32_t msg_id, klumo_handler_fn fn,
                 void *arg, klumo_release_fn release)
{
	if (ctx == nullptr || fn == nullptr || refused_id(msg_id))
		return MSG_ERR;
	TableRef t(find_table(ctx));
	if (!t)
		return MSG_ERR;
	Closure *c;
	{
		MutexGuard g(t->mu);
		IdState *st = get_id(*t, msg_id);
		if (st == nullptr)
			return MSG_ERR_NOMEM;
		for (Closure *x = st->closures; x != nullptr; x = x->next)
			if (x->fn == fn && x->arg == arg)
				return MSG_ERR_EXIST;
		c = static_cast<Closure *>(calloc(1, sizeof *c));
		if (c == nullptr) {
			erase_if_idle(*t, st);
			return MSG_ERR_NOMEM;
		}
		c->id = msg_id;
		c->fn = fn;
		c->arg = arg;
		c->release = release;
		c->refs = 2; /* the list's and ours */
		c->next = st->closures;
		st->closures = c;
	}
	int r = reconcile(ctx, *t, msg_id);
	if (r != 0) {
		{
			MutexGuard g(t->mu);
			IdState *st = find_id(*t, msg_id);
			if (st != nullptr && unlink_closure(st, c))
				closure_unref(c);
		}
		reconcile(ctx, *t, msg_id);
	}
	closure_unref(c);
	if (r != 0)
		return r == MSG_ERR_NOMEM ? MSG_ERR_NOMEM : MSG_ERR;
	return 0;
}

int klumo_detach(struct msg_ctx *ctx, uint32_t msg_id, klumo_handler_fn fn,
                 void *arg)
{
	if (ctx == nullptr || refused_id(msg_id))
		return MSG_ERR;
	TableRef t(find_table(ctx));
	if (!t)
		return MSG_ERR;
	Closure *c = nullptr;
	{
		MutexGuard g(t->mu);
		IdState *st = find_id(*t, msg_id);
		if (st == nullptr)
			return 0;
		for (Closure *x = st->closures; x != nullptr; x = x->next)
			if (x->fn == fn && x->arg == arg) {
				c = x;
				break;
			}
		if (c == nullptr)
			return 0;
		unlink_closure(st, c); /* the list's reference is ours now */
		c->detached = true;
	}
	reconcile(ctx, *t, msg_id);

	bool release_now = true;
	{
		MutexGuard g(t->mu);
		if (c->busy != 0 && pthread_equal(c->runner, pthread_self())) {
			/* Detached from inside its own call: the call finishes,
			 * and the dispatcher releases it afterwards. */
			c->release_by_runner = true;
			release_now = false;
		} else {
			while (c->busy != 0)
				pthread_cond_wait(&t->idle, &t->mu);
		}
	}
	if (release_now && c->release != nullptr)
		c->release(c->arg);
	closure_unref(c);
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
