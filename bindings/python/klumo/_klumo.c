/*
 * Python's klumo module: endpoints of libklumo as Python objects.
 *
 * Every operation is one call into libklumo; this file only converts
 * arguments, results and errors, and keeps Python's rules: the GIL is let go
 * while a call waits, handlers take it back to run, a handler's exception
 * goes to the endpoint's on_error (else to sys.unraisablehook) and dispatch
 * goes on.
 *
 * One thread dispatches an endpoint at a time, as libklumo asks: a thread
 * that waits (call, wait_handler) holds the endpoint's dispatch lock for
 * the time; dispatch() finds it taken and returns 0, since that thread
 * delivers meanwhile. close() cancels waiting calls and waits until every
 * thread has left the endpoint before libklumo closes it.
 *
 * Built against the stable ABI (3.11 and later), so one build serves every
 * Python 3 from 3.11 on.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <klumo/klumo.h>

typedef struct {
	PyObject *error;   /* klumo.Error, an OSError */
	PyObject *timeout; /* klumo.Timeout, also a TimeoutError */
	PyObject *closed;  /* klumo.Closed */
	PyObject *endpoint_type;
	PyObject *pending_type;
} ModState;

typedef struct EndpointObject {
	PyObject_HEAD struct msg_ctx *ctx; /* null once closed */
	PyObject *on_error;                /* callable or null */
	PyObject *handlers;                /* {(msg_id, fn): address of its Closure} */
	PyObject *pending;                 /* {PendingCall: None}, the open calls */
	PyThread_type_lock dispatch_lock;
	unsigned long dispatcher; /* thread holding dispatch_lock, 0 none */
	int busy;                 /* threads inside a waiting operation */
	int closing;
	ModState *st;
} EndpointObject;

typedef struct {
	PyObject_HEAD EndpointObject *ep; /* strong, until ended */
	struct klumo_pending *call;       /* null once ended */
	PyObject *done;                   /* callable or null */
	int closed;                       /* ended by the endpoint's close */
} PendingObject;

/* A handler as libklumo holds it: both references are borrowed, the
 * endpoint's handlers dict owning fn and the endpoint outliving its
 * attachments (it detaches them all when it closes). */
typedef struct {
	EndpointObject *ep;
	PyObject *fn;
} Closure;

/* --- errors -------------------------------------------------------------- */

static const char *code_name(int code) {
	switch (code) {
	case MSG_OK:
		return "MSG_OK";
	case MSG_ERR:
		return "MSG_ERR";
	case MSG_ERR_NULL:
		return "MSG_ERR_NULL";
	case MSG_ERR_EXIST:
		return "MSG_ERR_EXIST";
	case MSG_ERR_NOMEM:
		return "MSG_ERR_NOMEM";
	case MSG_ERR_RECV:
		return "MSG_ERR_RECV";
	case MSG_ERR_TOOLONG:
		return "MSG_ERR_TOOLONG";
	case MSG_ERR_FORMAT:
		return "MSG_ERR_FORMAT";
	case MSG_ERR_CHECKSUM:
		return "MSG_ERR_CHECKSUM";
	case MSG_ERR_SYSID:
		return "MSG_ERR_SYSID";
	default:
		return "MSG_ERR_TRANSPORT";
	}
}

/* The exception for a bus code, and errno where the code is MSG_ERR:
 * klumo.Timeout for ETIMEDOUT, klumo.Closed for ECANCELED, else
 * klumo.Error; errno is None when there is none. New reference. */
static PyObject *make_error(ModState *st, int code, int err, const char *what) {
	PyObject *cls = st->error;
	if (code == MSG_ERR && err == ETIMEDOUT)
		cls = st->timeout;
	else if (code == MSG_ERR && err == ECANCELED)
		cls = st->closed;
	const char *why = code == MSG_ERR && err != 0 ? strerror(err) : klumo_strerror(code);
	PyObject *exc;
	if (err != 0)
		exc = PyObject_CallFunction(cls, "is", err, what != NULL ? what : why);
	else
		exc = PyObject_CallFunction(cls, "s", what != NULL ? what : why);
	if (exc == NULL)
		return NULL;
	PyObject *c = PyLong_FromLong(code);
	PyObject *n = PyUnicode_FromString(code_name(code));
	if (c == NULL || n == NULL || PyObject_SetAttrString(exc, "code", c) < 0 ||
	    PyObject_SetAttrString(exc, "name", n) < 0) {
		Py_XDECREF(c);
		Py_XDECREF(n);
		Py_DECREF(exc);
		return NULL;
	}
	Py_DECREF(c);
	Py_DECREF(n);
	return exc;
}

/* Raises for a failed call into libklumo; returns null. */
static PyObject *raise_bus(ModState *st, int code, int err) {
	PyObject *exc = make_error(st, code, code == MSG_ERR ? err : 0, NULL);
	if (exc != NULL) {
		PyErr_SetObject((PyObject *)Py_TYPE(exc), exc);
		Py_DECREF(exc);
	}
	return NULL;
}

static PyObject *raise_closed(ModState *st) {
	PyObject *exc = make_error(st, MSG_ERR, ECANCELED, "the endpoint is closed");
	if (exc != NULL) {
		PyErr_SetObject((PyObject *)Py_TYPE(exc), exc);
		Py_DECREF(exc);
	}
	return NULL;
}

/* A handler's (or done callback's) exception, now set: to on_error, else
 * to sys.unraisablehook. Never leaves an exception set. */
static void report(EndpointObject *ep, PyObject *origin) {
	if (ep->on_error == NULL) {
		PyErr_WriteUnraisable(origin);
		return;
	}
	PyObject *type, *value, *tb;
	PyErr_Fetch(&type, &value, &tb);
	PyErr_NormalizeException(&type, &value, &tb);
	if (tb != NULL && value != NULL)
		PyException_SetTraceback(value, tb);
	PyObject *r =
		PyObject_CallFunctionObjArgs(ep->on_error, value != NULL ? value : Py_None, NULL);
	Py_XDECREF(type);
	Py_XDECREF(value);
	Py_XDECREF(tb);
	if (r == NULL)
		PyErr_WriteUnraisable(ep->on_error);
	Py_XDECREF(r);
}

/* --- argument conversion ------------------------------------------------- */

static int to_u32(PyObject *o, void *out) {
	unsigned long v = PyLong_AsUnsignedLong(o);
	if (v == (unsigned long)-1 && PyErr_Occurred())
		return 0;
	if (v > UINT32_MAX) {
		PyErr_SetString(PyExc_OverflowError, "an id is 32 bits");
		return 0;
	}
	*(uint32_t *)out = (uint32_t)v;
	return 1;
}

/* Seconds as float or int, or None for no limit, to milliseconds (rounded
 * up, so that a short wait is never none). */
static int to_timeout(PyObject *o, void *out) {
	if (o == Py_None) {
		*(int *)out = -1;
		return 1;
	}
	double s = PyFloat_AsDouble(o);
	if (s == -1.0 && PyErr_Occurred())
		return 0;
	if (!(s >= 0)) {
		PyErr_SetString(PyExc_ValueError, "timeout: seconds, 0 or more, or None");
		return 0;
	}
	double ms = ceil(s * 1000.0);
	*(int *)out = ms > INT_MAX ? INT_MAX : (int)ms;
	return 1;
}

/* A bytes-like payload, held for the call. */
typedef struct {
	Py_buffer view;
	int held;
} Payload;

static int to_payload(PyObject *o, void *out) {
	Payload *p = out;
	if (PyObject_GetBuffer(o, &p->view, PyBUF_SIMPLE) < 0)
		return 0;
	p->held = 1;
	return 1;
}

static void payload_release(Payload *p) {
	if (p->held)
		PyBuffer_Release(&p->view);
	p->held = 0;
}

static uint32_t payload_len(const Payload *p) {
	/* Lengths past 32 bits are refused by the bus as too long all the same. */
	return p->view.len > UINT32_MAX ? UINT32_MAX : (uint32_t)p->view.len;
}

/* --- the endpoint's threads ---------------------------------------------- */

static int check_open(EndpointObject *ep) {
	if (ep->ctx == NULL || ep->closing) {
		raise_closed(ep->st);
		return -1;
	}
	return 0;
}

/* Enters a waiting operation: the endpoint counted busy, its dispatch lock
 * taken (the GIL let go while waiting for it). Called with the GIL; -1
 * with an exception set when the endpoint closes meanwhile, or when this
 * thread is the dispatcher already (a handler that waits would wait on
 * itself). */
static int enter_waiting(EndpointObject *ep) {
	if (check_open(ep) < 0)
		return -1;
	if (ep->dispatcher == PyThread_get_thread_ident()) {
		PyErr_SetString(PyExc_RuntimeError,
				"a handler cannot wait on its own endpoint (it is dispatching it)");
		return -1;
	}
	++ep->busy;
	for (;;) {
		PyLockStatus got;
		Py_BEGIN_ALLOW_THREADS got =
			PyThread_acquire_lock_timed(ep->dispatch_lock, 20 * 1000, 0);
		Py_END_ALLOW_THREADS if (ep->closing || ep->ctx == NULL) {
			if (got == PY_LOCK_ACQUIRED)
				PyThread_release_lock(ep->dispatch_lock);
			--ep->busy;
			raise_closed(ep->st);
			return -1;
		}
		if (got == PY_LOCK_ACQUIRED)
			break;
	}
	ep->dispatcher = PyThread_get_thread_ident();
	return 0;
}

static void leave_waiting(EndpointObject *ep) {
	ep->dispatcher = 0;
	PyThread_release_lock(ep->dispatch_lock);
	--ep->busy;
}

static double monotonic_ms(void) {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

/* Ends a call without the GIL: its handler may be running on a thread
 * that needs it. */
static void end_call_unlocked(struct klumo_pending *call) {
	Py_BEGIN_ALLOW_THREADS klumo_call_end(call);
	Py_END_ALLOW_THREADS
}

/* --- handlers ------------------------------------------------------------- */

static void on_message(void *arg, struct msg_ctx *ctx, uint32_t msg_id, const void *payload,
		       uint32_t length, uint32_t sender) {
	(void)ctx;
	Closure *c = arg;
	PyGILState_STATE g = PyGILState_Ensure();
	PyObject *r =
		PyObject_CallFunction(c->fn, "Iy#I", (unsigned int)msg_id, (const char *)payload,
				      (Py_ssize_t)length, (unsigned int)sender);
	if (r == NULL)
		report(c->ep, c->fn);
	Py_XDECREF(r);
	PyGILState_Release(g);
}

static void release_closure(void *arg) { free(arg); }

/* --- Endpoint ------------------------------------------------------------ */

static void end_pending(PendingObject *pc);

/* Ends the open calls, detaches every handler and closes the context.
 * With the GIL; no other thread is inside the endpoint by then. */
static void close_ctx(EndpointObject *ep) {
	if (ep->ctx == NULL)
		return;
	/* The open calls first: libklumo would free them, and their objects
	 * would be left pointing there. Each is told, so awaiting code ends. */
	while (ep->pending != NULL && PyDict_Size(ep->pending) > 0) {
		PyObject *key, *value;
		Py_ssize_t pos = 0;
		PyDict_Next(ep->pending, &pos, &key, &value);
		PendingObject *pc = (PendingObject *)key;
		Py_INCREF((PyObject *)pc);
		pc->closed = 1;
		PyObject *done = pc->done;
		Py_XINCREF(done);
		end_pending(pc);
		if (done != NULL) {
			PyObject *r = PyObject_CallNoArgs(done);
			if (r == NULL)
				report(ep, done);
			Py_XDECREF(r);
			Py_DECREF(done);
		}
		Py_DECREF((PyObject *)pc);
	}
	struct msg_ctx *ctx = ep->ctx;
	ep->ctx = NULL;
	Py_BEGIN_ALLOW_THREADS klumo_close(ctx);
	Py_END_ALLOW_THREADS
		/* No handler runs any more: the functions may go. */
		if (ep->handlers != NULL) PyDict_Clear(ep->handlers);
}

static PyObject *Endpoint_new(PyTypeObject *type, PyObject *args, PyObject *kw) {
	static char *names[] = {"id", "on_error", NULL};
	uint32_t id = KLUMO_ID_AUTO;
	PyObject *on_error = Py_None;
	if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&$O:Endpoint", names, to_u32, &id, &on_error))
		return NULL;
	if (on_error != Py_None && !PyCallable_Check(on_error)) {
		PyErr_SetString(PyExc_TypeError, "on_error: a callable or None");
		return NULL;
	}
	ModState *st = PyType_GetModuleState(type);
	EndpointObject *ep = (EndpointObject *)PyType_GenericAlloc(type, 0);
	if (ep == NULL)
		return NULL;
	ep->st = st;
	ep->handlers = PyDict_New();
	ep->pending = PyDict_New();
	ep->dispatch_lock = PyThread_allocate_lock();
	if (ep->handlers == NULL || ep->pending == NULL || ep->dispatch_lock == NULL) {
		Py_DECREF((PyObject *)ep);
		return PyErr_Occurred() ? NULL : PyErr_NoMemory();
	}
	if (on_error != Py_None) {
		Py_INCREF(on_error);
		ep->on_error = on_error;
	}
	struct msg_ctx *ctx;
	int err;
	Py_BEGIN_ALLOW_THREADS ctx = klumo_open(id);
	err = errno;
	Py_END_ALLOW_THREADS if (ctx == NULL) {
		Py_DECREF((PyObject *)ep);
		return raise_bus(st, MSG_ERR, err);
	}
	ep->ctx = ctx;
	return (PyObject *)ep;
}

static int Endpoint_traverse(EndpointObject *ep, visitproc visit, void *arg) {
	Py_VISIT(Py_TYPE((PyObject *)ep));
	Py_VISIT(ep->on_error);
	Py_VISIT(ep->handlers);
	Py_VISIT(ep->pending);
	return 0;
}

static int Endpoint_clear(EndpointObject *ep) {
	/* Unreachable, so no thread is inside it: closing cannot wait. */
	close_ctx(ep);
	Py_CLEAR(ep->on_error);
	Py_CLEAR(ep->handlers);
	Py_CLEAR(ep->pending);
	return 0;
}

static void Endpoint_dealloc(EndpointObject *ep) {
	PyTypeObject *tp = Py_TYPE((PyObject *)ep);
	PyObject_GC_UnTrack(ep);
	Endpoint_clear(ep);
	if (ep->dispatch_lock != NULL)
		PyThread_free_lock(ep->dispatch_lock);
	freefunc f = PyType_GetSlot(tp, Py_tp_free);
	f(ep);
	Py_DECREF(tp);
}

static PyObject *Endpoint_close(EndpointObject *ep, PyObject *unused) {
	(void)unused;
	if (ep->ctx == NULL)
		Py_RETURN_NONE;
	if (ep->dispatcher == PyThread_get_thread_ident()) {
		PyErr_SetString(PyExc_RuntimeError,
				"close() from a handler of the endpoint (it is dispatching it)");
		return NULL;
	}
	if (ep->closing) {
		/* Another thread closes it: wait for that. */
		while (ep->ctx != NULL) {
			Py_BEGIN_ALLOW_THREADS if (PyThread_acquire_lock_timed(ep->dispatch_lock,
									       5 * 1000, 0) ==
						   PY_LOCK_ACQUIRED)
				PyThread_release_lock(ep->dispatch_lock);
			Py_END_ALLOW_THREADS
		}
		Py_RETURN_NONE;
	}
	ep->closing = 1;
	/* Wake the threads that wait, until none is left inside: a call may
	 * not have begun to wait when it is woken. */
	while (ep->busy > 0) {
		klumo_cancel(ep->ctx);
		Py_BEGIN_ALLOW_THREADS if (PyThread_acquire_lock_timed(ep->dispatch_lock, 5 * 1000,
								       0) == PY_LOCK_ACQUIRED)
			PyThread_release_lock(ep->dispatch_lock);
		Py_END_ALLOW_THREADS
	}
	/* A dispatch() of another thread may still run: take its lock. */
	Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(ep->dispatch_lock, WAIT_LOCK);
	Py_END_ALLOW_THREADS close_ctx(ep);
	PyThread_release_lock(ep->dispatch_lock);
	Py_RETURN_NONE;
}

static PyObject *Endpoint_enter(EndpointObject *ep, PyObject *unused) {
	(void)unused;
	if (check_open(ep) < 0)
		return NULL;
	Py_INCREF((PyObject *)ep);
	return (PyObject *)ep;
}

static PyObject *Endpoint_exit(EndpointObject *ep, PyObject *args) {
	(void)args;
	PyObject *r = Endpoint_close(ep, NULL);
	if (r == NULL)
		return NULL;
	Py_DECREF(r);
	Py_RETURN_FALSE;
}

static PyObject *Endpoint_fileno(EndpointObject *ep, PyObject *unused) {
	(void)unused;
	if (check_open(ep) < 0)
		return NULL;
	return PyLong_FromLong(klumo_fd(ep->ctx));
}

static PyObject *Endpoint_dispatch(EndpointObject *ep, PyObject *unused) {
	(void)unused;
	if (check_open(ep) < 0)
		return NULL;
	/* Taken: another thread is waiting in a call and dispatches meanwhile,
	 * or this is a handler of the endpoint. Either way nothing to do. */
	if (PyThread_acquire_lock(ep->dispatch_lock, NOWAIT_LOCK) != PY_LOCK_ACQUIRED)
		return PyLong_FromLong(0);
	ep->dispatcher = PyThread_get_thread_ident();
	int n = klumo_dispatch(ep->ctx);
	ep->dispatcher = 0;
	PyThread_release_lock(ep->dispatch_lock);
	if (n < 0)
		return raise_bus(ep->st, MSG_ERR, EINVAL);
	return PyLong_FromLong(n);
}

static PyObject *Endpoint_poll(EndpointObject *ep, PyObject *args, PyObject *kw) {
	static char *names[] = {"timeout", NULL};
	int timeout = -1;
	if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&:poll", names, to_timeout, &timeout))
		return NULL;
	if (check_open(ep) < 0)
		return NULL;
	int n, err;
	if (timeout == 0) {
		/* As dispatch(): another thread that waits dispatches already. */
		if (PyThread_acquire_lock(ep->dispatch_lock, NOWAIT_LOCK) != PY_LOCK_ACQUIRED)
			return PyLong_FromLong(0);
		ep->dispatcher = PyThread_get_thread_ident();
		errno = 0;
		n = klumo_poll(ep->ctx, 0);
		err = errno;
		ep->dispatcher = 0;
		PyThread_release_lock(ep->dispatch_lock);
		if (n < 0)
			return raise_bus(ep->st, MSG_ERR, err);
		return PyLong_FromLong(n);
	}
	if (enter_waiting(ep) < 0)
		return NULL;
	/* In slices, for Python's signal handlers and a close() of another
	 * thread; the deadline is the whole wait's. */
	const int slice = 100;
	const double end = timeout < 0 ? -1 : monotonic_ms() + timeout;
	for (;;) {
		int left = slice;
		if (end >= 0) {
			double d = end - monotonic_ms();
			left = d <= 0 ? 0 : d > slice ? slice : (int)ceil(d);
		}
		Py_BEGIN_ALLOW_THREADS errno = 0;
		n = klumo_poll(ep->ctx, left);
		err = errno;
		Py_END_ALLOW_THREADS if (n > 0 || (n < 0 && err != EINTR)) break;
		if (n == 0 && end >= 0 && monotonic_ms() >= end)
			break;
		if (PyErr_CheckSignals() < 0) {
			leave_waiting(ep);
			return NULL;
		}
		if (ep->closing) {
			leave_waiting(ep);
			return raise_closed(ep->st);
		}
	}
	leave_waiting(ep);
	if (n < 0)
		return raise_bus(ep->st, MSG_ERR, err);
	return PyLong_FromLong(n);
}

static PyObject *Endpoint_attach(EndpointObject *ep, PyObject *args) {
	uint32_t id;
	PyObject *fn;
	if (!PyArg_ParseTuple(args, "O&O:attach", to_u32, &id, &fn))
		return NULL;
	if (!PyCallable_Check(fn)) {
		PyErr_SetString(PyExc_TypeError, "handler: a callable");
		return NULL;
	}
	if (check_open(ep) < 0)
		return NULL;
	PyObject *key = Py_BuildValue("(IO)", (unsigned int)id, fn);
	if (key == NULL)
		return NULL;
	int had = PyDict_Contains(ep->handlers, key);
	if (had != 0) {
		Py_DECREF(key);
		return had < 0 ? NULL : raise_bus(ep->st, MSG_ERR_EXIST, 0);
	}
	Closure *c = malloc(sizeof *c);
	if (c == NULL) {
		Py_DECREF(key);
		return PyErr_NoMemory();
	}
	c->ep = ep;
	c->fn = fn;
	PyObject *addr = PyLong_FromVoidPtr(c);
	/* In the dict before the bus can call it: the dict owns fn. */
	if (addr == NULL || PyDict_SetItem(ep->handlers, key, addr) < 0) {
		Py_XDECREF(addr);
		Py_DECREF(key);
		free(c);
		return NULL;
	}
	Py_DECREF(addr);
	int r;
	Py_BEGIN_ALLOW_THREADS r = klumo_attach(ep->ctx, id, on_message, c, release_closure);
	Py_END_ALLOW_THREADS if (r != 0) {
		free(c);
		PyDict_DelItem(ep->handlers, key);
		Py_DECREF(key);
		return raise_bus(ep->st, r, r == MSG_ERR ? EINVAL : 0);
	}
	Py_DECREF(key);
	Py_RETURN_NONE;
}

static PyObject *Endpoint_detach(EndpointObject *ep, PyObject *args) {
	uint32_t id;
	PyObject *fn;
	if (!PyArg_ParseTuple(args, "O&O:detach", to_u32, &id, &fn))
		return NULL;
	if (check_open(ep) < 0)
		return NULL;
	PyObject *key = Py_BuildValue("(IO)", (unsigned int)id, fn);
	if (key == NULL)
		return NULL;
	PyObject *addr = PyDict_GetItemWithError(ep->handlers, key);
	if (addr == NULL) {
		Py_DECREF(key);
		if (PyErr_Occurred())
			return NULL;
		Py_RETURN_NONE; /* as libklumo: not attached is fine */
	}
	Closure *c = PyLong_AsVoidPtr(addr);
	/* Waits for a call of it running on another thread, which needs the
	 * GIL to finish. */
	Py_BEGIN_ALLOW_THREADS klumo_detach(ep->ctx, id, on_message, c);
	Py_END_ALLOW_THREADS
		/* Gone from libklumo and idle, unless this is that very handler; then
	 * fn stays referenced by the running call's frame. */
		int r = PyDict_DelItem(ep->handlers, key);
	Py_DECREF(key);
	if (r < 0)
		return NULL;
	Py_RETURN_NONE;
}

static PyObject *Endpoint_send(EndpointObject *ep, PyObject *args) {
	uint32_t id;
	Payload p = {0};
	if (!PyArg_ParseTuple(args, "O&O&:send", to_u32, &id, to_payload, &p)) {
		payload_release(&p);
		return NULL;
	}
	if (check_open(ep) < 0) {
		payload_release(&p);
		return NULL;
	}
	int r, err;
	Py_BEGIN_ALLOW_THREADS errno = 0;
	r = msg_ctx_send(ep->ctx, id, p.view.buf, payload_len(&p));
	err = errno;
	Py_END_ALLOW_THREADS payload_release(&p);
	if (r != 0)
		return raise_bus(ep->st, r, err != 0 ? err : EINVAL);
	Py_RETURN_NONE;
}

static PyObject *Endpoint_send_to(EndpointObject *ep, PyObject *args) {
	uint32_t dst, id;
	Payload p = {0};
	if (!PyArg_ParseTuple(args, "O&O&O&:send_to", to_u32, &dst, to_u32, &id, to_payload, &p)) {
		payload_release(&p);
		return NULL;
	}
	if (check_open(ep) < 0) {
		payload_release(&p);
		return NULL;
	}
	int r, err;
	Py_BEGIN_ALLOW_THREADS errno = 0;
	r = msg_ctx_sendto(ep->ctx, id, p.view.buf, payload_len(&p), dst);
	err = errno;
	Py_END_ALLOW_THREADS payload_release(&p);
	if (r != 0)
		return raise_bus(ep->st, r, err != 0 ? err : EINVAL);
	Py_RETURN_NONE;
}

static PyObject *Endpoint_call(EndpointObject *ep, PyObject *args, PyObject *kw) {
	static char *names[] = {"dst", "msg_id", "payload", "reply_id", "timeout", NULL};
	uint32_t dst, id, reply_id;
	Payload p = {0};
	int timeout = 5000;
	if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&O&O&|O&:call", names, to_u32, &dst, to_u32,
					 &id, to_payload, &p, to_u32, &reply_id, to_timeout,
					 &timeout)) {
		payload_release(&p);
		return NULL;
	}
	if (enter_waiting(ep) < 0) {
		payload_release(&p);
		return NULL;
	}
	struct klumo_pending *call = NULL;
	int r, err;
	Py_BEGIN_ALLOW_THREADS r = klumo_call_start(ep->ctx, dst, id, p.view.buf, payload_len(&p),
						    reply_id, NULL, NULL, &call);
	err = errno;
	Py_END_ALLOW_THREADS payload_release(&p);
	/* Signals are Python's to handle while the call waits (KeyboardInterrupt
	 * included); the deadline holds across them. */
	const double end = timeout < 0 ? -1 : monotonic_ms() + timeout;
	while (r == 0) {
		int left = -1;
		if (end >= 0) {
			double d = end - monotonic_ms();
			left = d <= 0 ? 0 : d > INT_MAX ? INT_MAX : (int)ceil(d);
		}
		Py_BEGIN_ALLOW_THREADS r = klumo_call_wait(call, left);
		err = errno;
		Py_END_ALLOW_THREADS if (r == 0) break;
		r = MSG_ERR;
		if (err != EINTR)
			break;
		if (PyErr_CheckSignals() < 0) {
			end_call_unlocked(call);
			leave_waiting(ep);
			return NULL;
		}
		r = 0;
	}
	if (r != 0) {
		if (call != NULL)
			end_call_unlocked(call);
		leave_waiting(ep);
		return raise_bus(ep->st, r, err);
	}
	uint32_t len = 0;
	const void *got = klumo_call_reply(call, &len);
	PyObject *out = PyBytes_FromStringAndSize(got, len);
	end_call_unlocked(call);
	leave_waiting(ep);
	return out;
}

static PyObject *Endpoint_publish(EndpointObject *ep, PyObject *args) {
	uint32_t id;
	Payload p = {0};
	if (!PyArg_ParseTuple(args, "O&O&:publish", to_u32, &id, to_payload, &p)) {
		payload_release(&p);
		return NULL;
	}
	if (check_open(ep) < 0) {
		payload_release(&p);
		return NULL;
	}
	uint32_t reached = 0;
	int r, err;
	Py_BEGIN_ALLOW_THREADS errno = 0;
	r = klumo_publish(ep->ctx, id, p.view.buf, payload_len(&p), &reached);
	err = errno;
	Py_END_ALLOW_THREADS payload_release(&p);
	if (r != 0)
		return raise_bus(ep->st, r, err != 0 ? err : EINVAL);
	return PyLong_FromUnsignedLong(reached);
}

static PyObject *Endpoint_wait_handler(EndpointObject *ep, PyObject *args, PyObject *kw) {
	static char *names[] = {"msg_id", "timeout", NULL};
	uint32_t id;
	int timeout = 5000;
	if (!PyArg_ParseTupleAndKeywords(args, kw, "O&|O&:wait_handler", names, to_u32, &id,
					 to_timeout, &timeout))
		return NULL;
	if (enter_waiting(ep) < 0)
		return NULL;
	int r, err;
	/* In slices: between them Python's signal handlers run and a close()
	 * of another thread is seen (libklumo's wait resumes after signals
	 * and knows nothing of closing). The deadline is the whole wait's. */
	const int slice = 100;
	const double end = timeout < 0 ? -1 : monotonic_ms() + timeout;
	for (;;) {
		int left = slice;
		if (end >= 0) {
			double d = end - monotonic_ms();
			left = d <= 0 ? 0 : d > slice ? slice : (int)ceil(d);
		}
		Py_BEGIN_ALLOW_THREADS r = klumo_wait_handler(ep->ctx, id, left);
		err = errno;
		Py_END_ALLOW_THREADS if (r == 0 || (err != EINTR && err != ETIMEDOUT)) break;
		if (err == ETIMEDOUT && end >= 0 && monotonic_ms() >= end)
			break;
		if (PyErr_CheckSignals() < 0) {
			leave_waiting(ep);
			return NULL;
		}
		if (ep->closing) {
			leave_waiting(ep);
			return raise_closed(ep->st);
		}
	}
	leave_waiting(ep);
	if (r != 0)
		return raise_bus(ep->st, MSG_ERR, err);
	Py_RETURN_NONE;
}

static PyObject *Endpoint_start_call(EndpointObject *ep, PyObject *args, PyObject *kw);

static PyObject *Endpoint_get_id(EndpointObject *ep, void *unused) {
	(void)unused;
	if (check_open(ep) < 0)
		return NULL;
	return PyLong_FromUnsignedLong(klumo_id(ep->ctx));
}

static PyObject *Endpoint_get_backend(EndpointObject *ep, void *unused) {
	(void)unused;
	if (check_open(ep) < 0)
		return NULL;
	return PyUnicode_FromString(klumo_backend(ep->ctx));
}

static PyObject *Endpoint_get_closed(EndpointObject *ep, void *unused) {
	(void)unused;
	return PyBool_FromLong(ep->ctx == NULL || ep->closing);
}

static PyMethodDef Endpoint_methods[] = {
	{"close", (PyCFunction)Endpoint_close, METH_NOARGS,
	 "close()\n--\n\nWithdraws from the bus. Calls waiting in other threads raise Closed,\n"
	 "open calls of start_call() are told (their reply() raises Closed).\n"
	 "Closing a closed endpoint does nothing."},
	{"__enter__", (PyCFunction)Endpoint_enter, METH_NOARGS, NULL},
	{"__exit__", (PyCFunction)Endpoint_exit, METH_VARARGS, NULL},
	{"fileno", (PyCFunction)Endpoint_fileno, METH_NOARGS,
	 "fileno()\n--\n\nThe descriptor to wait on for input; when it is readable, call "
	 "dispatch()."},
	{"dispatch", (PyCFunction)Endpoint_dispatch, METH_NOARGS,
	 "dispatch()\n--\n\nRuns the handlers of everything pending, without waiting; returns how\n"
	 "many messages were dispatched (0 while another thread waits in a call\n"
	 "and dispatches for it)."},
	{"poll", (PyCFunction)(void (*)(void))Endpoint_poll, METH_VARARGS | METH_KEYWORDS,
	 "poll(timeout=None)\n--\n\nWaits up to timeout seconds (None: no limit) for input and "
	 "dispatches it;\nreturns how many messages were dispatched (0: none came). Raises Error\n"
	 "with errno ECONNRESET when the bus went away (klumo-sim stopped), which\n"
	 "dispatch() cannot tell."},
	{"attach", (PyCFunction)Endpoint_attach, METH_VARARGS,
	 "attach(msg_id, handler)\n--\n\nCalls handler(msg_id, payload, sender) for every message "
	 "msg_id, and\n"
	 "announces that this endpoint handles it. A handler's exception goes\n"
	 "to on_error (else sys.unraisablehook); dispatch goes on."},
	{"detach", (PyCFunction)Endpoint_detach, METH_VARARGS,
	 "detach(msg_id, handler)\n--\n\nUndoes attach(); once it returns the handler is not "
	 "running (unless\n"
	 "this is called from it)."},
	{"send", (PyCFunction)Endpoint_send, METH_VARARGS,
	 "send(msg_id, payload)\n--\n\nPublishes to every endpoint that handles msg_id, this one "
	 "included."},
	{"send_to", (PyCFunction)Endpoint_send_to, METH_VARARGS,
	 "send_to(dst, msg_id, payload)\n--\n\nSends to endpoint dst (0: the kernel)."},
	{"call", (PyCFunction)(void (*)(void))Endpoint_call, METH_VARARGS | METH_KEYWORDS,
	 "call(dst, msg_id, payload, reply_id, timeout=5.0)\n--\n\nSends msg_id to dst and returns "
	 "the "
	 "first reply_id that dst sends\nback. timeout in seconds, None for no limit; raises "
	 "Timeout when\n"
	 "it passes, Closed when the endpoint is closed meanwhile. The waiting\nthread dispatches "
	 "the "
	 "endpoint, so other handlers run in it too."},
	{"publish", (PyCFunction)Endpoint_publish, METH_VARARGS,
	 "publish(msg_id, payload)\n--\n\nPublishes as send() does and returns how many endpoints "
	 "the\n"
	 "message was handed to (this one included when it handles msg_id)."},
	{"wait_handler", (PyCFunction)(void (*)(void))Endpoint_wait_handler,
	 METH_VARARGS | METH_KEYWORDS,
	 "wait_handler(msg_id, timeout=5.0)\n--\n\nDispatches until some other endpoint handles "
	 "msg_id; raises Timeout\nwhen timeout seconds pass (None: no limit)."},
	{"start_call", (PyCFunction)(void (*)(void))Endpoint_start_call,
	 METH_VARARGS | METH_KEYWORDS,
	 "start_call(dst, msg_id, payload, reply_id, done=None)\n--\n\nA call without waiting: "
	 "sends and "
	 "returns a PendingCall, whose reply is\ntaken by dispatch(); done() runs then (and when "
	 "the "
	 "endpoint closes)."},
	{NULL, NULL, 0, NULL},
};

static PyGetSetDef Endpoint_getset[] = {
	{"id", (getter)Endpoint_get_id, NULL, "The endpoint's id.", NULL},
	{"backend", (getter)Endpoint_get_backend, NULL, "'netlink' or 'sim': the bus it is on.",
	 NULL},
	{"closed", (getter)Endpoint_get_closed, NULL, "Whether close() was called.", NULL},
	{NULL, NULL, NULL, NULL, NULL},
};

static PyType_Slot Endpoint_slots[] = {
	{Py_tp_new, Endpoint_new},
	{Py_tp_dealloc, Endpoint_dealloc},
	{Py_tp_traverse, Endpoint_traverse},
	{Py_tp_clear, Endpoint_clear},
	{Py_tp_methods, Endpoint_methods},
	{Py_tp_getset, Endpoint_getset},
	{Py_tp_doc, "Endpoint(id=AUTO, *, on_error=None)\n--\n\n"
		    "An endpoint of the bus, with the id given or one picked (AUTO). on_error,\n"
		    "when given, gets every exception a handler raises."},
	{0, NULL},
};

static PyType_Spec Endpoint_spec = {
	"klumo.Endpoint", sizeof(EndpointObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
	Endpoint_slots,
};

/* --- PendingCall --------------------------------------------------------- */

static void on_done(void *arg, struct klumo_pending *call) {
	(void)call;
	PendingObject *pc = arg;
	PyGILState_STATE g = PyGILState_Ensure();
	if (pc->done != NULL) {
		PyObject *done = pc->done;
		EndpointObject *ep = pc->ep;
		Py_INCREF(done);
		Py_INCREF((PyObject *)ep);
		PyObject *r = PyObject_CallNoArgs(done);
		if (r == NULL)
			report(ep, done);
		Py_XDECREF(r);
		Py_DECREF(done);
		Py_DECREF((PyObject *)ep);
	}
	PyGILState_Release(g);
}

/* Detaches the call from the bus and from its endpoint. With the GIL. */
static void end_pending(PendingObject *pc) {
	struct klumo_pending *call = pc->call;
	if (call == NULL)
		return;
	pc->call = NULL;
	Py_BEGIN_ALLOW_THREADS klumo_call_end(call);
	Py_END_ALLOW_THREADS EndpointObject *ep = pc->ep;
	if (ep->pending != NULL && PyDict_DelItem(ep->pending, (PyObject *)pc) < 0)
		PyErr_Clear();
}

static PyObject *Endpoint_start_call(EndpointObject *ep, PyObject *args, PyObject *kw) {
	static char *names[] = {"dst", "msg_id", "payload", "reply_id", "done", NULL};
	uint32_t dst, id, reply_id;
	Payload p = {0};
	PyObject *done = Py_None;
	if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&O&O&|O:start_call", names, to_u32, &dst,
					 to_u32, &id, to_payload, &p, to_u32, &reply_id, &done)) {
		payload_release(&p);
		return NULL;
	}
	if (done != Py_None && !PyCallable_Check(done)) {
		payload_release(&p);
		PyErr_SetString(PyExc_TypeError, "done: a callable or None");
		return NULL;
	}
	if (check_open(ep) < 0) {
		payload_release(&p);
		return NULL;
	}
	PyTypeObject *tp = (PyTypeObject *)ep->st->pending_type;
	PendingObject *pc = (PendingObject *)PyType_GenericAlloc(tp, 0);
	if (pc == NULL) {
		payload_release(&p);
		return NULL;
	}
	Py_INCREF((PyObject *)ep);
	pc->ep = ep;
	if (done != Py_None) {
		Py_INCREF(done);
		pc->done = done;
	}
	/* Known to the endpoint before a reply can come. */
	if (PyDict_SetItem(ep->pending, (PyObject *)pc, Py_None) < 0) {
		payload_release(&p);
		Py_DECREF((PyObject *)pc);
		return NULL;
	}
	struct klumo_pending *call = NULL;
	int r, err;
	Py_BEGIN_ALLOW_THREADS r = klumo_call_start(ep->ctx, dst, id, p.view.buf, payload_len(&p),
						    reply_id, on_done, pc, &call);
	err = errno;
	Py_END_ALLOW_THREADS payload_release(&p);
	if (r != 0) {
		PyDict_DelItem(ep->pending, (PyObject *)pc);
		Py_DECREF((PyObject *)pc);
		return raise_bus(ep->st, r, err);
	}
	pc->call = call;
	return (PyObject *)pc;
}

static int Pending_traverse(PendingObject *pc, visitproc visit, void *arg) {
	Py_VISIT(Py_TYPE((PyObject *)pc));
	Py_VISIT(pc->ep);
	Py_VISIT(pc->done);
	return 0;
}

static int Pending_clear(PendingObject *pc) {
	if (pc->ep != NULL)
		end_pending(pc);
	Py_CLEAR(pc->done);
	Py_CLEAR(pc->ep);
	return 0;
}

static void Pending_dealloc(PendingObject *pc) {
	PyTypeObject *tp = Py_TYPE((PyObject *)pc);
	PyObject_GC_UnTrack(pc);
	Pending_clear(pc);
	freefunc f = PyType_GetSlot(tp, Py_tp_free);
	f(pc);
	Py_DECREF(tp);
}

static PyObject *Pending_reply(PendingObject *pc, PyObject *unused) {
	(void)unused;
	if (pc->closed)
		return raise_closed(pc->ep->st);
	if (pc->call == NULL) {
		PyErr_SetString(PyExc_ValueError, "the call has ended");
		return NULL;
	}
	uint32_t n = 0;
	const void *reply = klumo_call_reply(pc->call, &n);
	if (reply == NULL)
		Py_RETURN_NONE;
	return PyBytes_FromStringAndSize(reply, n);
}

static PyObject *Pending_end(PendingObject *pc, PyObject *unused) {
	(void)unused;
	end_pending(pc);
	Py_RETURN_NONE;
}

static PyMethodDef Pending_methods[] = {
	{"reply", (PyCFunction)Pending_reply, METH_NOARGS,
	 "reply()\n--\n\nThe reply as bytes, or None while it has not come. Raises Closed when\n"
	 "the endpoint closed first, ValueError after end()."},
	{"end", (PyCFunction)Pending_end, METH_NOARGS,
	 "end()\n--\n\nStops waiting for the reply (a later one is not taken). Idempotent."},
	{NULL, NULL, 0, NULL},
};

static PyType_Slot Pending_slots[] = {
	{Py_tp_dealloc, Pending_dealloc},
	{Py_tp_traverse, Pending_traverse},
	{Py_tp_clear, Pending_clear},
	{Py_tp_methods, Pending_methods},
	{Py_tp_doc, "A call in flight, from Endpoint.start_call()."},
	{0, NULL},
};

static PyType_Spec Pending_spec = {
	"klumo.PendingCall", sizeof(PendingObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
	Pending_slots,
};

/* --- module -------------------------------------------------------------- */

static PyObject *mod_error(PyObject *mod, PyObject *args) {
	int code, err = 0;
	const char *what = NULL;
	if (!PyArg_ParseTuple(args, "i|iz:_error", &code, &err, &what))
		return NULL;
	return make_error(PyModule_GetState(mod), code, err, what);
}

static PyObject *mod_strerror(PyObject *mod, PyObject *args) {
	(void)mod;
	int code;
	if (!PyArg_ParseTuple(args, "i:strerror", &code))
		return NULL;
	return PyUnicode_FromString(klumo_strerror(code));
}

static PyMethodDef mod_methods[] = {
	{"_error", mod_error, METH_VARARGS, "The exception for a bus code and errno."},
	{"strerror", mod_strerror, METH_VARARGS,
	 "strerror(code)\n--\n\nA text for one of the bus's error codes."},
	{NULL, NULL, 0, NULL},
};

static int mod_exec(PyObject *m) {
	ModState *st = PyModule_GetState(m);
	PyObject *doc = PyDict_New();
	if (doc == NULL)
		return -1;
	st->error = PyErr_NewExceptionWithDoc(
		"klumo.Error",
		"A failure of the bus: an OSError whose code is the bus's error code (a\n"
		"negative MSG_ERR_*), name its name, and errno what the system said,\n"
		"or None.",
		PyExc_OSError, NULL);
	Py_DECREF(doc);
	if (st->error == NULL)
		return -1;
	PyObject *bases = PyTuple_Pack(2, st->error, PyExc_TimeoutError);
	if (bases == NULL)
		return -1;
	st->timeout = PyErr_NewExceptionWithDoc(
		"klumo.Timeout", "What was waited for did not come in time.", bases, NULL);
	Py_DECREF(bases);
	if (st->timeout == NULL)
		return -1;
	st->closed = PyErr_NewExceptionWithDoc("klumo.Closed", "The endpoint was closed.",
					       st->error, NULL);
	if (st->closed == NULL)
		return -1;
	st->endpoint_type = PyType_FromModuleAndSpec(m, &Endpoint_spec, NULL);
	if (st->endpoint_type == NULL)
		return -1;
	st->pending_type = PyType_FromModuleAndSpec(m, &Pending_spec, NULL);
	if (st->pending_type == NULL)
		return -1;
	if (PyModule_AddObjectRef(m, "Error", st->error) < 0 ||
	    PyModule_AddObjectRef(m, "Timeout", st->timeout) < 0 ||
	    PyModule_AddObjectRef(m, "Closed", st->closed) < 0 ||
	    PyModule_AddObjectRef(m, "Endpoint", st->endpoint_type) < 0 ||
	    PyModule_AddObjectRef(m, "PendingCall", st->pending_type) < 0)
		return -1;
	struct {
		const char *name;
		long value;
	} consts[] = {
		{"AUTO", KLUMO_ID_AUTO},
		{"KERNEL", MSG_KERNEL_ID},
		{"MAX_PAYLOAD", MSG_MAX_PAYLOAD},
		{"MSG_ERR", MSG_ERR},
		{"MSG_ERR_NULL", MSG_ERR_NULL},
		{"MSG_ERR_EXIST", MSG_ERR_EXIST},
		{"MSG_ERR_NOMEM", MSG_ERR_NOMEM},
		{"MSG_ERR_RECV", MSG_ERR_RECV},
		{"MSG_ERR_TOOLONG", MSG_ERR_TOOLONG},
		{"MSG_ERR_FORMAT", MSG_ERR_FORMAT},
		{"MSG_ERR_CHECKSUM", MSG_ERR_CHECKSUM},
		{"MSG_ERR_SYSID", MSG_ERR_SYSID},
	};
	for (size_t i = 0; i < sizeof consts / sizeof consts[0]; ++i)
		if (PyModule_AddIntConstant(m, consts[i].name, consts[i].value) < 0)
			return -1;
	return 0;
}

static int mod_traverse(PyObject *m, visitproc visit, void *arg) {
	ModState *st = PyModule_GetState(m);
	Py_VISIT(st->error);
	Py_VISIT(st->timeout);
	Py_VISIT(st->closed);
	Py_VISIT(st->endpoint_type);
	Py_VISIT(st->pending_type);
	return 0;
}

static int mod_clear(PyObject *m) {
	ModState *st = PyModule_GetState(m);
	Py_CLEAR(st->error);
	Py_CLEAR(st->timeout);
	Py_CLEAR(st->closed);
	Py_CLEAR(st->endpoint_type);
	Py_CLEAR(st->pending_type);
	return 0;
}

static PyModuleDef_Slot mod_slots[] = {
	{Py_mod_exec, mod_exec},
	{0, NULL},
};

static struct PyModuleDef module = {
	PyModuleDef_HEAD_INIT, "klumo._klumo", "The klumo bus: endpoints of libklumo.",
	sizeof(ModState),      mod_methods,    mod_slots,
	mod_traverse,          mod_clear,      NULL,
};

PyMODINIT_FUNC PyInit__klumo(void) { return PyModuleDef_Init(&module); }
