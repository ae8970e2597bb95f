/*
 * Handlers with arguments (the core's msg_handler_fn has none), in a table
 * per endpoint. For each message id that has any, one core handler entry,
 * `trampoline`, is attached; it reads the message id from the frame header
 * in front of the payload and calls the id's handlers.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <klumo/klumo.h>

#include "core/context.h"
#include "core/platform.h"
#include "fork.h"
#include "handlers.h"
#include "socket.h"
#include "word_lock.h"

/*
 * Plain C-style data and pthreads only: the library needs nothing of a C++
 * runtime, so that a C program links it with the C library alone.
 */
namespace {

using klumo::transport::Socket;
using klumo::transport::SocketRef;
using TableGuard = klumo::word_lock::Guard;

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
	/* Raised under Table::mu, atomic (a call's end lowers it without the
	 * lock). One dispatcher per endpoint, so a running closure has one
	 * runner. */
	int busy;
	/* The running thread, by the address of its dispatch word (one lookup
	 * of the thread's storage, shared with the scope's). */
	const void *runner;
	bool detached;
	bool release_by_runner;
	Closure *next; /* the id's list, newest first; under Table::mu */
};

void closure_ref(Closure *c) { __atomic_add_fetch(&c->refs, 1, __ATOMIC_RELAXED); }
void closure_unref(Closure *c) {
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

constexpr uint32_t kIdBuckets = 32; /* a power of two: a mask, not a division */

struct Table {
	msg_ctx *ctx;
	Table *next;         /* in the registry's bucket, under tables_mu */
	int refs;            /* atomic */
	uint32_t generation; /* the fork generation of the endpoint's open */
	/* Taken for each frame a handler gets: a word of its own. */
	klumo::word_lock::Word mu;
	/* Moves on when a call ends that a detach may wait for. */
	uint32_t idle_seq;
	int idle_waiters; /* atomic, changed under mu: detaches waiting for a call to end */
	IdState *ids[kIdBuckets];
};

void table_unref(Table *t) {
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
	free(t);
}

/* A counted reference to a table, dropped when it goes. */
class TableRef {
public:
	TableRef() = default;
	explicit TableRef(Table *t) : t_(t) {}
	/* A table someone else holds for as long as this lasts: no reference
	 * of its own. */
	static TableRef borrowed(Table *t) {
		TableRef r(t);
		r.owned_ = false;
		return r;
	}
	TableRef(TableRef &&o) : t_(o.t_), owned_(o.owned_) { o.t_ = nullptr; }
	~TableRef() {
		if (t_ != nullptr && owned_)
			table_unref(t_);
	}
	TableRef(const TableRef &) = delete;
	TableRef &operator=(const TableRef &) = delete;
	explicit operator bool() const { return t_ != nullptr; }
	Table *operator->() const { return t_; }
	Table &operator*() const { return *t_; }

private:
	Table *t_ = nullptr;
	bool owned_ = true;
};

IdState *find_id(Table &t, uint32_t id) {
	for (IdState *st = t.ids[id % kIdBuckets]; st != nullptr; st = st->next)
		if (st->id == id)
			return st;
	return nullptr;
}

/* The id's state, made when missing; null when out of memory. */
IdState *get_id(Table &t, uint32_t id) {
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

void erase_id(Table &t, IdState *gone) {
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
void erase_if_idle(Table &t, IdState *st) {
	if (st->closures == nullptr && !st->core_attached && !st->reconciling)
		erase_id(t, st);
}

/* Takes c out of the id's list; true when it was there (the list's
 * reference passes to the caller). */
bool unlink_closure(IdState *st, Closure *c) {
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

uint32_t table_bucket(msg_ctx *ctx) {
	return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx) >> 4) % kTableBuckets;
}

Table *find_table(msg_ctx *ctx) {
	MutexGuard g(tables_mu);
	for (Table *t = tables[table_bucket(ctx)]; t != nullptr; t = t->next) {
		if (t->ctx == ctx) {
			__atomic_add_fetch(&t->refs, 1, __ATOMIC_RELAXED);
			return t;
		}
	}
	return nullptr;
}

Table *new_table(msg_ctx *ctx) {
	Table *t = static_cast<Table *>(calloc(1, sizeof *t));
	if (t == nullptr)
		return nullptr;
	t->ctx = ctx;
	t->generation = klumo::fork::generation();
	t->refs = 1; /* the registry's */
	MutexGuard g(tables_mu);
	uint32_t b = table_bucket(ctx);
	t->next = tables[b];
	tables[b] = t;
	return t;
}

/* Takes the context's table out of the registry; its reference passes to
 * the caller. */
Table *remove_table(msg_ctx *ctx) {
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

int trampoline(msg_ctx *ctx, const void *payload, uint32_t length, uint32_t sender);

void drop_table(void *t) { table_unref(static_cast<Table *>(t)); }

/* The table as the socket the endpoint is dispatching on holds it, or from
 * the registry with a reference for the caller. The socket lets go of its
 * table only in klumo_close, which may overlap no dispatch of the endpoint:
 * for the dispatch the socket's table is borrowed, without a count. */
TableRef dispatch_table(msg_ctx *ctx, klumo::transport::DispatchScope *d) {
	if (Socket *s = d != nullptr ? d->socket() : nullptr) {
		if (auto *t = static_cast<Table *>(s->handler_table.load()))
			return TableRef::borrowed(t);
	}
	return TableRef(find_table(ctx));
}

/*
 * Brings the core's entry for `id` in line with the table: attached while
 * the id has closures, detached once it has none. The core is called with
 * no lock of ours held (its attach and detach announce, and its detach
 * waits for a dispatcher that may be running one of our handlers, which may
 * call us). One thread reconciles an id at a time and loops until the state
 * holds still; others leave it to that thread. (The core lets a handler
 * detach its own entry, so this may run inside a dispatch.)
 */
int reconcile(msg_ctx *ctx, Table &t, uint32_t id) {
	for (;;) {
		bool want;
		{
			TableGuard g(t.mu);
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
		TableGuard g(t.mu);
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

int trampoline(msg_ctx *ctx, const void *payload, uint32_t length, uint32_t sender) {
	/* The payload starts right behind the frame header, whose 16-bit
	 * message id sits four bytes before it. */
	uint16_t wire_id;
	memcpy(&wire_id, static_cast<const uint8_t *>(payload) - 4, sizeof wire_id);
	uint32_t id = wire_id;

	klumo::transport::DispatchScope **now = klumo::transport::dispatch_word();
	klumo::transport::DispatchScope *scope = *now;
	if (scope != nullptr && scope->handle() != ctx->fd)
		scope = nullptr;
	TableRef t = dispatch_table(ctx, scope);
	if (!t)
		return 0;
	/* The id's closures as they are now, each held for the calls: a
	 * handler may attach and detach as it likes. */
	Closure *few[16];
	Closure **list = few;
	size_t n = 0;
	{
		TableGuard g(t->mu);
		IdState *st = find_id(*t, id);
		if (st == nullptr)
			return 0;
		Closure *c = st->closures;
		for (; c != nullptr && n < sizeof few / sizeof few[0]; c = c->next) {
			closure_ref(c);
			few[n++] = c;
		}
		if (c != nullptr) {
			/* More than a few: all of them, when memory allows. */
			size_t count = n;
			for (Closure *x = c; x != nullptr; x = x->next)
				++count;
			Closure **more =
				static_cast<Closure **>(msg_mem_alloc(count * sizeof *more));
			if (more != nullptr) {
				memcpy(more, few, n * sizeof *more);
				list = more;
				for (; c != nullptr; c = c->next) {
					closure_ref(c);
					list[n++] = c;
				}
			} else if (scope != nullptr) {
				/* The first few still run; the dispatch call learns
				 * the rest did not. */
				scope->calls_skipped = true;
			}
		}
		/* The first runs next, still listed (a detach unlists it under
		 * this lock): it is busy from here, without a lock of its own. */
		if (n != 0) {
			__atomic_add_fetch(&list[0]->busy, 1, __ATOMIC_SEQ_CST);
			list[0]->runner = now;
		}
	}
	for (size_t i = 0; i < n; ++i) {
		Closure *c = list[i];
		if (i != 0) {
			TableGuard g(t->mu);
			if (c->detached)
				continue;
			__atomic_add_fetch(&c->busy, 1, __ATOMIC_SEQ_CST);
			c->runner = now;
		}
		c->fn(c->arg, ctx, id, payload, length, sender);
		/* Out without the lock: a detach counts itself a waiter before
		 * it looks at busy, and this looks at the waiters after busy
		 * fell, so one of the two sees the other. Only this thread's own
		 * detach, inside the call, hands the release over. */
		bool release = false;
		if (__atomic_sub_fetch(&c->busy, 1, __ATOMIC_SEQ_CST) == 0) {
			release = c->release_by_runner;
			c->release_by_runner = false;
			if (__atomic_load_n(&t->idle_waiters, __ATOMIC_SEQ_CST) != 0)
				klumo::word_lock::seq_bump(t->idle_seq);
		}
		if (release && c->release != nullptr)
			c->release(c->arg);
	}
	for (size_t i = 0; i < n; ++i)
		closure_unref(list[i]);
	if (list != few)
		msg_mem_free(list);
	return 0;
}

bool refused_id(uint32_t id) {
	return id < MSG_ID_PUBLIC_MIN || (id > MSG_ID_PUBLIC_MAX && id <= MSG_ID_RESERVED_MAX) ||
	       id > MSG_ID_WIRE_MAX; /* a frame could never carry it */
}

}  // namespace

namespace klumo::handlers {

void lock_registry() { pthread_mutex_lock(&tables_mu); }
void unlock_registry() { pthread_mutex_unlock(&tables_mu); }

bool add_endpoint(msg_ctx *ctx) {
	Table *t = new_table(ctx);
	if (t == nullptr)
		return false;
	SocketRef s = klumo::transport::table_find(msg_ctx_fd(ctx));
	if (s && s->handler_table.load() == nullptr) {
		__atomic_add_fetch(&t->refs, 1, __ATOMIC_RELAXED);
		s->drop_handler_table = drop_table;
		s->handler_table = t;
	}
	return true;
}

void remove_endpoint(msg_ctx *ctx) {
	if (SocketRef s = klumo::transport::table_find(msg_ctx_fd(ctx))) {
		void *held =
			__atomic_exchange_n(&s->handler_table.value, nullptr, __ATOMIC_ACQ_REL);
		if (held != nullptr)
			drop_table(held);
	}
	TableRef t(remove_table(ctx));
	/* What the pairs hold belongs to the process that attached them. */
	if (!t || t->generation != klumo::fork::generation())
		return;
	for (IdState *head : t->ids)
		for (IdState *st = head; st != nullptr; st = st->next)
			for (Closure *c = st->closures; c != nullptr; c = c->next)
				if (c->release != nullptr)
					c->release(c->arg);
}

}  // namespace klumo::handlers

extern "C" {

int klumo_attach(struct msg_ctx *ctx, uint32_t msg_id, klumo_handler_fn fn, void *arg,
		 klumo_release_fn release) {
	if (ctx == nullptr || fn == nullptr || refused_id(msg_id))
		return MSG_ERR;
	TableRef t(find_table(ctx));
	if (!t || t->generation != klumo::fork::generation())
		return MSG_ERR;
	Closure *c;
	{
		TableGuard g(t->mu);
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
			TableGuard g(t->mu);
			IdState *st = find_id(*t, msg_id);
			if (st != nullptr && unlink_closure(st, c))
				closure_unref(c);
		}
		reconcile(ctx, *t, msg_id);
	}
	closure_unref(c);
	if (r != 0)
		return r == MSG_ERR_NOMEM || r == MSG_ERR_TOOLONG ? r : MSG_ERR;
	return 0;
}

int klumo_detach(struct msg_ctx *ctx, uint32_t msg_id, klumo_handler_fn fn, void *arg) {
	if (ctx == nullptr || refused_id(msg_id))
		return MSG_ERR;
	TableRef t(find_table(ctx));
	if (!t || t->generation != klumo::fork::generation())
		return MSG_ERR;
	Closure *c = nullptr;
	{
		TableGuard g(t->mu);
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
	klumo::word_lock::lock(t->mu);
	if (__atomic_load_n(&c->busy, __ATOMIC_SEQ_CST) != 0 &&
	    c->runner == &klumo::transport::dispatching_now) {
		/* Detached from inside its own call: the call finishes, and the
		 * dispatcher releases it afterwards. */
		c->release_by_runner = true;
		release_now = false;
	} else {
		/* The sequence is read before busy: a call that ends after
		 * that read moves it on, and the wait sees the change. */
		__atomic_add_fetch(&t->idle_waiters, 1, __ATOMIC_SEQ_CST);
		for (;;) {
			const uint32_t seen = klumo::word_lock::seq_load(t->idle_seq);
			if (__atomic_load_n(&c->busy, __ATOMIC_SEQ_CST) == 0)
				break;
			klumo::word_lock::unlock(t->mu);
			klumo::word_lock::seq_wait(t->idle_seq, seen);
			klumo::word_lock::lock(t->mu);
		}
		__atomic_sub_fetch(&t->idle_waiters, 1, __ATOMIC_SEQ_CST);
	}
	klumo::word_lock::unlock(t->mu);
	if (release_now && c->release != nullptr)
		c->release(c->arg);
	closure_unref(c);
	return 0;
}
}  // extern "C"
