/*
 * Lua's klumo module (Lua 5.1): endpoints of libklumo as userdata.
 *
 *   local klumo = require "klumo"
 *   local ep = assert(klumo.open())
 *   print(ep:call(klumo.KERNEL, 100, "hello", 101, 1000))
 *
 * Every operation is one call into libklumo; this file converts arguments
 * and results. Failures return nil, a message, the bus's code (a negative
 * MSG_ERR_*) and, when the system said why, its errno name ("ETIMEDOUT").
 * Handlers are functions (msg_id, payload, sender) run inside dispatch,
 * poll or a waiting call; an error of one goes to the endpoint's error
 * handler (else to stderr) and dispatch goes on.
 *
 * A Lua C module needs no link to liblua: the interpreter that loads it
 * provides the API.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

#include <klumo/klumo.h>

#define ENDPOINT_MT "klumo.endpoint"

typedef struct {
	struct msg_ctx *ctx; /* null once closed */
	/* The state of the Lua call now inside the endpoint: handlers run on
	 * it, releases unreference with it. Set on every entry. */
	lua_State *L;
	int dispatching; /* inside a call that dispatches */
	int on_error;    /* registry reference, or LUA_NOREF */
} Endpoint;

/* A handler as libklumo holds it. */
typedef struct {
	Endpoint *ep;
	int fn; /* registry reference */
} Closure;

/* --- results ------------------------------------------------------------ */

static const char *errno_name(int err) {
	switch (err) {
	case EINVAL:
		return "EINVAL";
	case ENOENT:
		return "ENOENT";
	case EPERM:
		return "EPERM";
	case EACCES:
		return "EACCES";
	case ENOMEM:
		return "ENOMEM";
	case EINTR:
		return "EINTR";
	case EMFILE:
		return "EMFILE";
	case EUSERS:
		return "EUSERS";
	case EADDRINUSE:
		return "EADDRINUSE";
	case EPROTONOSUPPORT:
		return "EPROTONOSUPPORT";
	case ECONNREFUSED:
		return "ECONNREFUSED";
	case ECONNRESET:
		return "ECONNRESET";
	case ETIMEDOUT:
		return "ETIMEDOUT";
	case ECANCELED:
		return "ECANCELED";
	default:
		return NULL;
	}
}

/* nil, message, code[, errno name]: for a bus code, and errno where the
 * code is MSG_ERR. */
static int fail(lua_State *L, int code, int err) {
	lua_pushnil(L);
	if (code == MSG_ERR && err != 0) {
		lua_pushstring(L, strerror(err));
		lua_pushinteger(L, code);
		const char *name = errno_name(err);
		if (name != NULL)
			lua_pushstring(L, name);
		else
			lua_pushfstring(L, "errno %d", err);
		return 4;
	}
	lua_pushstring(L, klumo_strerror(code));
	lua_pushinteger(L, code);
	return 3;
}

/* --- arguments ---------------------------------------------------------- */

static uint32_t check_u32(lua_State *L, int i) {
	lua_Number n = luaL_checknumber(L, i);
	if (!(n >= 0 && n <= 4294967295.0) || n != (lua_Number)(uint32_t)n)
		luaL_argerror(L, i, "an integer from 0 to 2^32-1");
	return (uint32_t)n;
}

/* Milliseconds; -1 (or nil when a default is wanted) for no limit. */
static int opt_timeout(lua_State *L, int i, int dflt) {
	if (lua_isnoneornil(L, i))
		return dflt;
	lua_Number n = luaL_checknumber(L, i);
	if (n < 0)
		return -1;
	return n > 2147483647.0 ? 2147483647 : (int)n;
}

static Endpoint *check_ep(lua_State *L) {
	Endpoint *ep = luaL_checkudata(L, 1, ENDPOINT_MT);
	ep->L = L;
	return ep;
}

/* The endpoint, open; raises an error otherwise (a closed endpoint used
 * is a program's mistake, not the bus's failure). */
static Endpoint *check_open(lua_State *L) {
	Endpoint *ep = check_ep(L);
	if (ep->ctx == NULL)
		luaL_error(L, "klumo: the endpoint is closed");
	return ep;
}

/* --- handlers ------------------------------------------------------------ */

/* A handler's error, on top of the stack: to the endpoint's error handler,
 * else to stderr. Pops it. */
static void report(Endpoint *ep, lua_State *L, const char *what, uint32_t msg_id) {
	if (ep->on_error != LUA_NOREF) {
		lua_rawgeti(L, LUA_REGISTRYINDEX, ep->on_error);
		lua_insert(L, -2);
		lua_pushinteger(L, (lua_Integer)msg_id);
		if (lua_pcall(L, 2, 0, 0) == 0)
			return;
		what = "the error handler";
	}
	const char *msg = lua_tostring(L, -1);
	fprintf(stderr, "klumo: %s of message %u failed: %s\n", what, (unsigned)msg_id,
		msg != NULL ? msg : "(an error that is not a string)");
	lua_pop(L, 1);
}

static void on_message(void *arg, struct msg_ctx *ctx, uint32_t msg_id, const void *payload,
		       uint32_t length, uint32_t sender) {
	(void)ctx;
	Closure *c = arg;
	lua_State *L = c->ep->L;
	int top = lua_gettop(L);
	if (!lua_checkstack(L, 6))
		return;
	lua_rawgeti(L, LUA_REGISTRYINDEX, c->fn);
	lua_pushinteger(L, (lua_Integer)msg_id);
	lua_pushlstring(L, payload, length);
	lua_pushnumber(L, (lua_Number)sender);
	if (lua_pcall(L, 3, 0, 0) != 0)
		report(c->ep, L, "a handler", msg_id);
	lua_settop(L, top);
	/* The handler may have entered the endpoint from a coroutine: the
	 * next one runs on this state again. */
	c->ep->L = L;
}

static void release_closure(void *arg) {
	Closure *c = arg;
	luaL_unref(c->ep->L, LUA_REGISTRYINDEX, c->fn);
	free(c);
}

/* The endpoint's table of its handlers, {msg_id: {fn: closure}}, is its
 * environment: pushed, made when missing. */
static void push_handlers(lua_State *L, int ep_index, uint32_t msg_id) {
	lua_getfenv(L, ep_index);
	lua_pushnumber(L, (lua_Number)msg_id);
	lua_rawget(L, -2);
	if (lua_isnil(L, -1)) {
		lua_pop(L, 1);
		lua_newtable(L);
		lua_pushnumber(L, (lua_Number)msg_id);
		lua_pushvalue(L, -2);
		lua_rawset(L, -4);
	}
	lua_remove(L, -2);
}

/* --- endpoint ------------------------------------------------------------- */

static int l_open(lua_State *L) {
	uint32_t id = lua_isnoneornil(L, 1) ? KLUMO_ID_AUTO : check_u32(L, 1);
	Endpoint *ep = lua_newuserdata(L, sizeof *ep);
	memset(ep, 0, sizeof *ep);
	ep->on_error = LUA_NOREF;
	ep->L = L;
	luaL_getmetatable(L, ENDPOINT_MT);
	lua_setmetatable(L, -2);
	lua_newtable(L);
	lua_setfenv(L, -2);
	errno = 0;
	ep->ctx = klumo_open(id);
	if (ep->ctx == NULL)
		return fail(L, MSG_ERR, errno);
	return 1;
}

static int l_close(lua_State *L) {
	Endpoint *ep = check_ep(L);
	if (ep->dispatching)
		return luaL_error(L, "klumo: close() from a handler of the endpoint");
	if (ep->ctx != NULL) {
		klumo_close(ep->ctx); /* releases every handler */
		ep->ctx = NULL;
	}
	if (ep->on_error != LUA_NOREF) {
		luaL_unref(L, LUA_REGISTRYINDEX, ep->on_error);
		ep->on_error = LUA_NOREF;
	}
	lua_newtable(L);
	lua_setfenv(L, 1);
	lua_pushboolean(L, 1);
	return 1;
}

static int l_gc(lua_State *L) {
	Endpoint *ep = check_ep(L);
	if (ep->ctx != NULL) {
		klumo_close(ep->ctx);
		ep->ctx = NULL;
	}
	return 0;
}

static int l_tostring(lua_State *L) {
	Endpoint *ep = check_ep(L);
	if (ep->ctx == NULL)
		lua_pushstring(L, "klumo endpoint (closed)");
	else
		lua_pushfstring(L, "klumo endpoint %d (%s)", (int)klumo_id(ep->ctx),
				klumo_backend(ep->ctx));
	return 1;
}

static int l_id(lua_State *L) {
	lua_pushnumber(L, (lua_Number)klumo_id(check_open(L)->ctx));
	return 1;
}

static int l_backend(lua_State *L) {
	lua_pushstring(L, klumo_backend(check_open(L)->ctx));
	return 1;
}

static int l_fd(lua_State *L) {
	lua_pushinteger(L, klumo_fd(check_open(L)->ctx));
	return 1;
}

static int l_closed(lua_State *L) {
	lua_pushboolean(L, check_ep(L)->ctx == NULL);
	return 1;
}

static int l_on_error(lua_State *L) {
	Endpoint *ep = check_open(L);
	if (!lua_isnoneornil(L, 2))
		luaL_checktype(L, 2, LUA_TFUNCTION);
	if (ep->on_error != LUA_NOREF)
		luaL_unref(L, LUA_REGISTRYINDEX, ep->on_error);
	ep->on_error = LUA_NOREF;
	if (!lua_isnoneornil(L, 2)) {
		lua_pushvalue(L, 2);
		ep->on_error = luaL_ref(L, LUA_REGISTRYINDEX);
	}
	lua_pushboolean(L, 1);
	return 1;
}

static int l_attach(lua_State *L) {
	Endpoint *ep = check_open(L);
	uint32_t id = check_u32(L, 2);
	luaL_checktype(L, 3, LUA_TFUNCTION);
	push_handlers(L, 1, id);
	lua_pushvalue(L, 3);
	lua_rawget(L, -2);
	if (!lua_isnil(L, -1))
		return fail(L, MSG_ERR_EXIST, 0);
	lua_pop(L, 1);
	Closure *c = malloc(sizeof *c);
	if (c == NULL)
		return fail(L, MSG_ERR_NOMEM, 0);
	c->ep = ep;
	lua_pushvalue(L, 3);
	c->fn = luaL_ref(L, LUA_REGISTRYINDEX);
	int r = klumo_attach(ep->ctx, id, on_message, c, release_closure);
	if (r != 0) {
		luaL_unref(L, LUA_REGISTRYINDEX, c->fn);
		free(c);
		return fail(L, r, r == MSG_ERR ? EINVAL : 0);
	}
	lua_pushvalue(L, 3);
	lua_pushlightuserdata(L, c);
	lua_rawset(L, -3);
	lua_pushboolean(L, 1);
	return 1;
}

static int l_detach(lua_State *L) {
	Endpoint *ep = check_open(L);
	uint32_t id = check_u32(L, 2);
	luaL_checktype(L, 3, LUA_TFUNCTION);
	push_handlers(L, 1, id);
	lua_pushvalue(L, 3);
	lua_rawget(L, -2);
	Closure *c = lua_touserdata(L, -1);
	lua_pop(L, 1);
	if (c != NULL) {
		lua_pushvalue(L, 3);
		lua_pushnil(L);
		lua_rawset(L, -3);
		/* Releases the closure now, or after its call when a handler
		 * detaches itself. */
		klumo_detach(ep->ctx, id, on_message, c);
	}
	lua_pushboolean(L, 1);
	return 1;
}

static int l_send(lua_State *L) {
	Endpoint *ep = check_open(L);
	uint32_t id = check_u32(L, 2);
	size_t n;
	const char *p = luaL_checklstring(L, 3, &n);
	errno = 0;
	int r = msg_ctx_send(ep->ctx, id, p, n > UINT32_MAX ? UINT32_MAX : (uint32_t)n);
	if (r != 0)
		return fail(L, r, errno != 0 ? errno : EINVAL);
	lua_pushboolean(L, 1);
	return 1;
}

static int l_send_to(lua_State *L) {
	Endpoint *ep = check_open(L);
	uint32_t dst = check_u32(L, 2), id = check_u32(L, 3);
	size_t n;
	const char *p = luaL_checklstring(L, 4, &n);
	errno = 0;
	int r = msg_ctx_sendto(ep->ctx, id, p, n > UINT32_MAX ? UINT32_MAX : (uint32_t)n, dst);
	if (r != 0)
		return fail(L, r, errno != 0 ? errno : EINVAL);
	lua_pushboolean(L, 1);
	return 1;
}

/* Calls that dispatch the endpoint: not from one of its own handlers,
 * which would wait on itself. */
static int enter_dispatch(lua_State *L, Endpoint *ep) {
	if (ep->dispatching)
		return luaL_error(L,
				  "klumo: a handler cannot wait on or dispatch its own endpoint");
	ep->dispatching = 1;
	return 0;
}

static int l_call(lua_State *L) {
	Endpoint *ep = check_open(L);
	uint32_t dst = check_u32(L, 2), id = check_u32(L, 3);
	size_t n;
	const char *p = luaL_checklstring(L, 4, &n);
	uint32_t reply_id = check_u32(L, 5);
	int timeout = opt_timeout(L, 6, 5000);
	enter_dispatch(L, ep);
	void *reply = malloc(MSG_MAX_PAYLOAD);
	if (reply == NULL) {
		ep->dispatching = 0;
		return fail(L, MSG_ERR_NOMEM, 0);
	}
	uint32_t len = 0;
	int r = klumo_call(ep->ctx, dst, id, p, n > UINT32_MAX ? UINT32_MAX : (uint32_t)n, reply_id,
			   reply, MSG_MAX_PAYLOAD, &len, timeout);
	int err = errno;
	ep->L = L;
	ep->dispatching = 0;
	if (r != 0) {
		free(reply);
		return fail(L, r, err);
	}
	lua_pushlstring(L, reply, len);
	free(reply);
	return 1;
}

static int l_publish(lua_State *L) {
	Endpoint *ep = check_open(L);
	uint32_t id = check_u32(L, 2);
	size_t n;
	const char *p = luaL_checklstring(L, 3, &n);
	uint32_t reached = 0;
	errno = 0;
	int r = klumo_publish(ep->ctx, id, p, n > UINT32_MAX ? UINT32_MAX : (uint32_t)n, &reached);
	if (r != 0)
		return fail(L, r, errno != 0 ? errno : EINVAL);
	lua_pushnumber(L, (lua_Number)reached);
	return 1;
}

static int l_wait_handler(lua_State *L) {
	Endpoint *ep = check_open(L);
	uint32_t id = check_u32(L, 2);
	int timeout = opt_timeout(L, 3, 5000);
	enter_dispatch(L, ep);
	int r = klumo_wait_handler(ep->ctx, id, timeout);
	int err = errno;
	ep->L = L;
	ep->dispatching = 0;
	if (r != 0)
		return fail(L, MSG_ERR, err);
	lua_pushboolean(L, 1);
	return 1;
}

static int l_dispatch(lua_State *L) {
	Endpoint *ep = check_open(L);
	enter_dispatch(L, ep);
	int n = klumo_dispatch(ep->ctx);
	ep->L = L;
	ep->dispatching = 0;
	if (n < 0)
		return fail(L, MSG_ERR, EINVAL);
	lua_pushinteger(L, n);
	return 1;
}

static int l_poll(lua_State *L) {
	Endpoint *ep = check_open(L);
	int timeout = opt_timeout(L, 2, -1);
	enter_dispatch(L, ep);
	int n = klumo_poll(ep->ctx, timeout);
	int err = errno;
	ep->L = L;
	ep->dispatching = 0;
	if (n < 0)
		return fail(L, MSG_ERR, err);
	lua_pushinteger(L, n);
	return 1;
}

static int l_strerror(lua_State *L) {
	lua_pushstring(L, klumo_strerror((int)luaL_checkinteger(L, 1)));
	return 1;
}

static const luaL_Reg endpoint_methods[] = {
	{"close", l_close},     {"id", l_id},
	{"backend", l_backend}, {"fd", l_fd},
	{"closed", l_closed},   {"on_error", l_on_error},
	{"attach", l_attach},   {"detach", l_detach},
	{"send", l_send},       {"send_to", l_send_to},
	{"publish", l_publish}, {"wait_handler", l_wait_handler},
	{"call", l_call},       {"dispatch", l_dispatch},
	{"poll", l_poll},       {NULL, NULL},
};

static const luaL_Reg module_functions[] = {
	{"open", l_open},
	{"strerror", l_strerror},
	{NULL, NULL},
};

int luaopen_klumo(lua_State *L) __attribute__((visibility("default")));

int luaopen_klumo(lua_State *L) {
	luaL_newmetatable(L, ENDPOINT_MT);
	lua_newtable(L);
	luaL_register(L, NULL, endpoint_methods);
	lua_setfield(L, -2, "__index");
	lua_pushcfunction(L, l_gc);
	lua_setfield(L, -2, "__gc");
	lua_pushcfunction(L, l_tostring);
	lua_setfield(L, -2, "__tostring");
	lua_pop(L, 1);

	lua_newtable(L);
	luaL_register(L, NULL, module_functions);
	static const struct {
		const char *name;
		lua_Number value;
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
	for (size_t i = 0; i < sizeof consts / sizeof consts[0]; ++i) {
		lua_pushnumber(L, consts[i].value);
		lua_setfield(L, -2, consts[i].name);
	}
	return 1;
}
