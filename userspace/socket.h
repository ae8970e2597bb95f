/*
 * One socket of the bus as a user-space endpoint holds it, and the table
 * that maps the core's handles to it. An endpoint's three handles are three
 * descriptors of one socket, so whatever handle a frame goes out on, its
 * receiver sees the endpoint's own port as the sender.
 */
#ifndef KLUMO_USERSPACE_SOCKET_H
#define KLUMO_USERSPACE_SOCKET_H

#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <klumo/klumo.h>
#include <klumo/msg.h>

/*
 * Plain data, pthreads and compiler atomics only: libklumo needs nothing of
 * a C++ runtime.
 */
namespace klumo::transport {

enum class Backend : uint8_t { netlink, sim };

/* A word read and written whole, from any thread. */
template <typename T> struct Atomic {
	T value;
	T load() const { return __atomic_load_n(&value, __ATOMIC_SEQ_CST); }
	void store(T v) { __atomic_store_n(&value, v, __ATOMIC_SEQ_CST); }
	operator T() const { return load(); }
	Atomic &operator=(T v) {
		store(v);
		return *this;
	}
};

struct Mutex {
	pthread_mutex_t mu;
};

class MutexGuard {
public:
	explicit MutexGuard(Mutex &m) : m_(m) { pthread_mutex_lock(&m_.mu); }
	~MutexGuard() { pthread_mutex_unlock(&m_.mu); }
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;

private:
	Mutex &m_;
};

/* Made by socket_new, which sets every field; shared by counted
 * references (SocketRef). */
struct Socket {
	Backend backend;
	/* The descriptor the endpoint polls: the netlink socket itself, or our
	 * end of the sim's delivery socket pair. Owned by the handle table. */
	int primary;
	/* Sim only: the connection to the daemon (one emulated netlink socket),
	 * and the far end of the delivery pair until BIND hands it over. */
	int conn;
	int daemon_end;
	/* Sim requests are answered in order without a tag: one at a time. */
	Mutex conn_mu;
	/* Sim only: the daemon's read-only map of bound ports, when it lets
	 * this connection send without waiting for answers (sim/protocol.h),
	 * and the answer timeout last set on `conn`. */
	const void *port_map;
	size_t port_map_len;
	int answer_timeout;
	/* Sim only: sends went out unanswered since the last answer. */
	bool quiet_pending;
	/* Sim only: bytes sent unanswered since the last answer. */
	uint32_t quiet_bytes;
	/* Sim only: the process that connected; only it ends the connection
	 * at close (a forked child shares it). */
	pid_t opener;
	Atomic<bool> bound;
	Atomic<bool> broken;
	Atomic<uint32_t> port;
	/* The receive queue overran since the endpoint last looked: frames
	 * were dropped, control messages among them perhaps. */
	Atomic<bool> overrun;
	/* For the one dispatcher: the sender of the frame received last, and
	 * the peer table's repair after an overrun (peers.cpp): the peers not
	 * heard from since its query, and when those count as gone. */
	uint32_t last_sender;
	/* Where the frame received last is, until the next receive: the
	 * core's buffer or the socket's own (rx_stage). */
	const uint8_t *last_frame;
	uint32_t *unanswered;
	uint32_t unanswered_count;
	int64_t repair_deadline;
	/* The fork generation the socket was made in (fork.h). */
	uint32_t generation;
	int refs; /* atomic */
	/* Who sent the frame the last receive handed out, when the socket asks
	 * for credentials (netlink: SO_PASSCRED; sim: granted at BIND);
	 * written and read by the one thread that receives (credentials.cpp). */
	Atomic<bool> want_creds;
	bool sim_creds;
	bool creds_known;
	uint32_t creds[3]; /* pid, uid, gid */
	/* An access policy that refuses frames from user endpoints (a checked
	 * LOAD message, malloc'd), or null. */
	Atomic<const uint8_t *> policy;
	/* Told of the kernel's refusals (klumo_on_refused); set and read by
	 * the one thread that receives. */
	klumo_refused_fn on_refused;
	void *on_refused_arg;
	struct msg_ctx *on_refused_ctx;
	/* The endpoint's handler table (handlers.cpp), for its dispatch to find
	 * without a search, and what lets go of the socket's reference to it. */
	Atomic<void *> handler_table;
	void (*drop_handler_table)(void *);
	/* Netlink only, for the one thread that receives (netlink.cpp): a
	 * buffer for a whole message, malloc'd, and whether the frame
	 * received last was a large one. */
	uint8_t *rx_stage;
	size_t rx_stage_size;
	bool rx_large;
};

/* What a receive buffer holds: a netlink header and the largest frame. */
constexpr size_t kViewStage = 16 + MSG_FRAME_BUF_SIZE;
/* The socket's receive buffer, grown to at least `size` bytes; null when out
 * of memory (the buffer it had stays). */
uint8_t *receive_buffer(Socket &s, size_t size);
/* Gives the socket its receive buffer of kViewStage bytes, which the
 * receives that leave the frame in place use (any backend); false when out
 * of memory. */
inline bool reserve_receive(Socket &s) { return receive_buffer(s, kViewStage) != nullptr; }

/* Whom `creds` names, when known. The frame goes on to the core when it
 * is admitted: the kernel's, or one the socket's policy lets its sender
 * send; credentials.cpp. */
bool admitted(Socket &s, const void *frame, uint32_t length, uint32_t sender);
/* Gives a refusal of the kernel's to the socket's klumo_on_refused
 * function, if it has one and the frame is one. */
void tell_refused(Socket &s, void *frame, uint32_t length, uint32_t sender);
/* Asks for each received frame's sender credentials: 0, or -1 with errno. */
int want_credentials(Socket &s);
/* The credentials (pid, uid, gid) of the frame the handle's socket received
 * last, when it asked for them and they came. */
bool last_credentials(int handle, uint32_t out[3]);
/* Whether the socket came from a parent process through fork. */
bool inherited(const Socket &s);

/* A new socket with one reference, or null when out of memory. */
Socket *socket_new();
void socket_ref(Socket *s);
/* The last reference closes the sim connection and its pair's far end. */
void socket_unref(Socket *s);

/* A counted reference to a socket. */
class SocketRef {
public:
	SocketRef() = default;
	SocketRef(decltype(nullptr)) {}
	/* Takes over a reference the caller holds. */
	static SocketRef adopt(Socket *s) {
		SocketRef r;
		r.s_ = s;
		return r;
	}
	SocketRef(const SocketRef &o) : s_(o.s_) {
		if (s_ != nullptr)
			socket_ref(s_);
	}
	SocketRef(SocketRef &&o) : s_(o.s_) { o.s_ = nullptr; }
	SocketRef &operator=(const SocketRef &o) {
		if (o.s_ != nullptr)
			socket_ref(o.s_);
		reset();
		s_ = o.s_;
		return *this;
	}
	SocketRef &operator=(SocketRef &&o) {
		if (this != &o) {
			reset();
			s_ = o.s_;
			o.s_ = nullptr;
		}
		return *this;
	}
	~SocketRef() { reset(); }
	void reset() {
		if (s_ != nullptr)
			socket_unref(s_);
		s_ = nullptr;
	}
	Socket *get() const { return s_; }
	/* Gives up the reference to the caller. */
	Socket *release() {
		Socket *s = s_;
		s_ = nullptr;
		return s;
	}
	explicit operator bool() const { return s_ != nullptr; }
	Socket *operator->() const { return s_; }
	Socket &operator*() const { return *s_; }

private:
	Socket *s_ = nullptr;
};

/* Handle table. table_add takes a reference of its own; -1 when out of
 * memory. */
int table_add(int handle, const SocketRef &sock);
SocketRef table_find(int handle);
SocketRef table_remove(int handle);
/*
 * Whether the handle is known to name a bound netlink socket, read
 * without the table's lock: such a send needs nothing of the socket but
 * the descriptor. A send racing with the handle's close may see either
 * answer, as it may when it looks the socket up. Handles from
 * kReadyHandles up are always looked up.
 */
constexpr int kReadyHandles = 1024;
extern uint8_t ready_handles[kReadyHandles]; /* atomic */
inline bool netlink_ready(int handle) {
	return static_cast<unsigned>(handle) < kReadyHandles &&
	       __atomic_load_n(&ready_handles[handle], __ATOMIC_RELAXED) != 0;
}
/*
 * The handle table's socket for each handle below kReadyHandles, read
 * without its lock or a reference: only by a call on an endpoint about the
 * endpoint's own handle, which stays open, and so keeps the table's
 * reference, as long as the call runs (klumo_close may overlap no other
 * call on the endpoint).
 */
extern Socket *open_sockets[kReadyHandles]; /* atomic */
inline Socket *open_socket(int handle) {
	return static_cast<unsigned>(handle) < kReadyHandles
		       ? __atomic_load_n(&open_sockets[handle], __ATOMIC_ACQUIRE)
		       : nullptr;
}
/* Marks the handle ready when it still names `s`, a bound netlink socket. */
void note_netlink_ready(int handle, const Socket *s);
/*
 * The socket of the endpoint this thread is dispatching, while the
 * dispatch holds a reference to it: the receives it makes, and the sends of
 * its handlers, on the endpoint's main handle need not look it up again.
 * Scopes nest (a handler may dispatch another endpoint).
 */
class DispatchScope;
/* The thread's innermost scope (plain thread-local storage: no wrapper
 * call on each access). */
extern __thread DispatchScope *dispatching_now;

/* The address of this thread's word, computed once for the caller to keep:
 * on MIPS cores without the UserLocal register each computation is a trap
 * into the kernel, which the compiler would otherwise repeat at each use
 * rather than keep the address in a register. */
inline DispatchScope **dispatch_word() {
	DispatchScope **w = &dispatching_now;
	__asm__("" : "+r"(w));
	return w;
}

class DispatchScope {
public:
	DispatchScope(int handle, Socket *s)
	    : handle_(handle), s_(s), now_(dispatch_word()), outer_(*now_) {
		*now_ = this;
	}
	~DispatchScope() { *now_ = outer_; }
	DispatchScope(const DispatchScope &) = delete;
	DispatchScope &operator=(const DispatchScope &) = delete;
	int handle() const { return handle_; }
	Socket *socket() const { return s_; }
	/* A frame reached some of its id's handlers but not all, for want of
	 * memory: the dispatch call reports it. Kept here rather than in a
	 * thread-local word, as each of those costs a trap into the kernel
	 * on MIPS cores without the UserLocal register. */
	bool calls_skipped = false;

private:
	int handle_;
	Socket *s_;
	DispatchScope **now_;
	DispatchScope *outer_;
	friend void forget_dispatching(int);
};
/* The innermost scope in which this thread dispatches the handle, or null. */
inline DispatchScope *dispatch_scope(int handle) {
	DispatchScope *d = dispatching_now;
	return d != nullptr && d->handle() == handle ? d : nullptr;
}
/* The socket the thread is dispatching on the handle, or null. */
inline Socket *dispatching_on(int handle) {
	DispatchScope *d = dispatch_scope(handle);
	return d != nullptr ? d->socket() : nullptr;
}
/* The handle's socket, for a transport call the core makes on an endpoint
 * about its own handle (which stays open while the call runs): as the
 * handle table has it without its lock, or the dispatching one, else from
 * the table, held by `hold`; null when the handle has none. The open one
 * comes first: the dispatching one is a thread-local access, a trap into
 * the kernel on MIPS cores without the UserLocal register. */
inline Socket *socket_for(int handle, SocketRef &hold) {
	if (Socket *s = open_socket(handle))
		return s;
	if (Socket *s = dispatching_on(handle))
		return s;
	hold = table_find(handle);
	return hold.get();
}
/* The handle is closing: no scope names it any more. */
void forget_dispatching(int handle);

/* Held across fork (fork.cpp). */
void lock_table();
void unlock_table();

/* Moves a descriptor to 3 or above with close-on-exec, so that a handle is
 * never 0 (the core counts an endpoint as open only while its handle is
 * above 0) and never one of the standard streams. Closes `fd` on success
 * and on failure; returns the new descriptor or -1. */
int move_high(int fd);

/* Backend selection for a new socket, from the environment. */
struct Choice {
	Backend backend;
	/* When backend == sim; empty for a path too long to use. */
	char sim_path[PATH_MAX];
	/* The sim was chosen only because its default socket exists: if no
	 * daemon answers there, the real bus is tried. */
	bool fallback = false;
	/* Not empty: the default socket is not the user's own, and why; the
	 * open is refused rather than handing the endpoint to a stranger. */
	char refusal[256] = {};
};
Choice choose_backend();
/* The daemon's default socket path into buf; false when it does not fit. */
bool default_sim_path(char *buf, size_t size);

/* Whether the kernel module's netlink family exists here. */
bool kernel_bus_present();

/* Whether a default socket path may be used: 0 when its folder and the
 * socket belong to this user and the folder is closed to others, 1 when
 * there is nothing there, -1 (with `why` filled in) when something is there
 * that is not the user's own. The folder may be a symbolic link only when
 * the user's environment named it. */
int check_default_socket(const char *path, bool dir_may_be_link, char *why, size_t why_len);

/* Backends: create the socket (returns its primary descriptor, or -1 with
 * errno set), bind, send one frame, receive one frame. Results follow the
 * transport table's conventions: -1 on failure. */
namespace netlink {
/* Turns SO_PASSCRED on: each received frame's sender credentials. */
int want_credentials(Socket &s);
int protocol();
int create(Socket &s);
int bind(Socket &s, uint32_t port, uint32_t groups);
int send(int fd, const void *frame, uint32_t length, uint32_t dst, uint32_t group_mask,
	 uint32_t src);
int recv(Socket &s, int fd, void *buffer, uint32_t capacity, uint32_t *length, uint32_t *sender);
int set_size(Socket &s, int fd, int32_t size);
/* As send, but the frame is written by `fill` into the message that goes
 * out (the core's send_filled). */
int send_filled(int fd, uint32_t length, uint32_t dst, uint32_t group_mask, uint32_t src,
		int32_t (*fill)(void *frame, void *arg), void *arg);
/* As recv, but into the socket's receive buffer (reserve_receive): the
 * frame stays there, at *frame, until the next receive. */
int recv_view(Socket &s, int fd, const uint8_t **frame, uint32_t *length, uint32_t *sender);
}  // namespace netlink

namespace sim {
int create(Socket &s, const char *path);
int bind(Socket &s, uint32_t port, uint32_t groups);
int send(Socket &s, const void *frame, uint32_t length, uint32_t dst, uint32_t group_mask,
	 uint32_t src);
int recv(Socket &s, int fd, void *buffer, uint32_t capacity, uint32_t *length, uint32_t *sender);
int set_size(Socket &s, int32_t size);
/* Before the connection closes: waits until the daemon has delivered what
 * was sent without an answer, so that a program's messages have reached
 * their receivers once it has closed its endpoint, as on netlink. */
void finish(Socket &s);
}  // namespace sim

/* Makes the next open on this thread create a socket rather than take
 * one more handle of the last: for programs that also open handles through
 * the transport table themselves, in other numbers than three. */
void start_new_socket();

/* The errno of the first failed open or bind on this thread since the last
 * clear (0 when none): lets the endpoint API tell a port in use from other
 * failures after the core has undone a creation, whose clean-up calls may
 * change errno. */
int creation_error();
void clear_creation_error();
void note_creation_error(int err);

/* Lowest group number named by a mask (bit n-1 = group n); 0 for none. */
inline uint32_t group_of(uint32_t mask) {
	return mask == 0 ? 0 : static_cast<uint32_t>(__builtin_ctz(mask)) + 1;
}

}  // namespace klumo::transport

#endif
