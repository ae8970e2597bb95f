#include "socket.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fork.h"
#include "sim/protocol.h"
#include "testing.h"
#include "word_lock.h"

namespace klumo::transport {

bool inherited(const Socket &s) { return s.generation != fork::generation(); }

Socket *socket_new() {
	auto *s = static_cast<Socket *>(calloc(1, sizeof(Socket)));
	if (s == nullptr)
		return nullptr;
	if (pthread_mutex_init(&s->conn_mu.mu, nullptr) != 0) {
		free(s);
		return nullptr;
	}
	s->backend = Backend::netlink;
	s->primary = s->conn = s->daemon_end = -1;
	s->generation = fork::generation();
	s->refs = 1;
	return s;
}

void socket_ref(Socket *s) { __atomic_add_fetch(&s->refs, 1, __ATOMIC_RELAXED); }

void socket_unref(Socket *s) {
	if (__atomic_sub_fetch(&s->refs, 1, __ATOMIC_ACQ_REL) != 0)
		return;
	/* The connection is shared with the process it came from, which
	 * still uses it: a child only closes its descriptors. */
	if (s->backend == Backend::sim && s->conn >= 0 && !inherited(*s))
		sim::finish(*s);
	if (s->conn >= 0)
		::close(s->conn);
	if (s->daemon_end >= 0)
		::close(s->daemon_end);
	if (s->port_map != nullptr)
		::munmap(const_cast<void *>(s->port_map), s->port_map_len);
	free(s->unanswered);
	free(s->rx_stage);
	pthread_mutex_destroy(&s->conn_mu.mu);
	free(const_cast<uint8_t *>(s->policy.load()));
	if (void *t = s->handler_table.load())
		s->drop_handler_table(t);
	free(s);
}

uint8_t *receive_buffer(Socket &s, size_t size) {
	if (s.rx_stage != nullptr && s.rx_stage_size >= size)
		return s.rx_stage;
	auto *grown = static_cast<uint8_t *>(realloc(s.rx_stage, size));
	if (grown == nullptr)
		return nullptr;
	s.rx_stage = grown;
	s.rx_stage_size = size;
	return grown;
}

namespace {

/* The handle table: sockets by descriptor number, grown as numbers come.
 * Every send and poll outside a dispatch looks a socket up here. */
word_lock::Word table_mu;
Socket **slots;
size_t slot_count;

thread_local int first_error = 0;

}  // namespace

uint8_t ready_handles[kReadyHandles];
Socket *open_sockets[kReadyHandles];

namespace {

/* Under table_mu: the handle's entry changes. */
void forget_ready(int handle) {
	if (handle < kReadyHandles)
		__atomic_store_n(&ready_handles[handle], 0, __ATOMIC_RELAXED);
}

/* Under table_mu: the handle's entry is now `s` (null: none). */
void note_open(int handle, Socket *s) {
	if (handle < kReadyHandles)
		__atomic_store_n(&open_sockets[handle], s, __ATOMIC_RELEASE);
}

}  // namespace

void note_netlink_ready(int handle, const Socket *s) {
	word_lock::Guard g(table_mu);
	if (handle >= 0 && handle < kReadyHandles && static_cast<size_t>(handle) < slot_count &&
	    slots[handle] == s && s->backend == Backend::netlink && s->bound)
		__atomic_store_n(&ready_handles[handle], 1, __ATOMIC_RELAXED);
}

int table_add(int handle, const SocketRef &sock) {
	if (handle < 0 || !sock)
		return -1;
	word_lock::Guard g(table_mu);
	forget_ready(handle);
	size_t h = static_cast<size_t>(handle);
	if (h >= slot_count) {
		size_t n = slot_count < 64 ? 64 : slot_count;
		while (n <= h)
			n *= 2;
		Socket **grown = static_cast<Socket **>(realloc(slots, n * sizeof *grown));
		if (grown == nullptr)
			return -1;
		memset(grown + slot_count, 0, (n - slot_count) * sizeof *grown);
		slots = grown;
		slot_count = n;
	}
	/* The system has just handed out this descriptor, so an entry under
	 * its number is stale (closed behind the table's back): replace it. */
	Socket *stale = slots[h];
	socket_ref(sock.get());
	slots[h] = sock.get();
	note_open(handle, sock.get());
	if (stale != nullptr)
		socket_unref(stale);
	return 0;
}

SocketRef table_find(int handle) {
	word_lock::Guard g(table_mu);
	if (handle < 0 || static_cast<size_t>(handle) >= slot_count || slots[handle] == nullptr)
		return nullptr;
	socket_ref(slots[handle]);
	return SocketRef::adopt(slots[handle]);
}

__thread DispatchScope *dispatching_now;

void forget_dispatching(int handle) {
	for (DispatchScope *d = dispatching_now; d != nullptr; d = d->outer_)
		if (d->handle_ == handle)
			d->s_ = nullptr;
}

void lock_table() { word_lock::lock(table_mu); }
void unlock_table() { word_lock::unlock(table_mu); }

SocketRef table_remove(int handle) {
	word_lock::Guard g(table_mu);
	if (handle < 0 || static_cast<size_t>(handle) >= slot_count || slots[handle] == nullptr)
		return nullptr;
	Socket *s = slots[handle];
	slots[handle] = nullptr;
	note_open(handle, nullptr);
	forget_ready(handle);
	return SocketRef::adopt(s);
}

int move_high(int fd) {
	if (fd < 0)
		return -1;
	int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	int saved = errno;
	::close(fd);
	errno = saved;
	return high;
}

/* The daemon's own rule: a runtime directory only when it is absolute. */
bool default_sim_path(char *buf, size_t size) {
	const char *xdg = getenv("XDG_RUNTIME_DIR");
	int n;
	if (xdg != nullptr && xdg[0] == '/')
		n = snprintf(buf, size, "%s/%s", xdg, KLUMO_SIM_SOCKET_NAME);
	else
		n = snprintf(buf, size, "/tmp/klumo-sim-%u/%s", static_cast<unsigned>(getuid()),
			     KLUMO_SIM_SOCKET_NAME);
	return n >= 0 && static_cast<size_t>(n) < size;
}

namespace {

/* -1: the real probe; 0 or 1: what a test says. */
int kernel_bus_override = -1;

}  // namespace

bool kernel_bus_present() {
	int forced = __atomic_load_n(&kernel_bus_override, __ATOMIC_RELAXED);
	if (forced >= 0)
		return forced != 0;
	/* Only the loaded module (or one the kernel loads on demand) makes
	 * the family exist; without it socket() fails with EPROTONOSUPPORT. */
	int saved = errno;
	int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, netlink::protocol());
	if (fd >= 0)
		::close(fd);
	errno = saved;
	return fd >= 0;
}

int check_default_socket(const char *path, bool dir_may_be_link, char *why, size_t why_len) {
	/* A default path is a guess, not the user's word: anyone may have
	 * made it first (/tmp is shared). Only a private folder of ours, holding
	 * a socket of ours, is the user's own daemon. */
	const uid_t me = geteuid();
	char dir[PATH_MAX];
	const char *slash = strrchr(path, '/');
	size_t dir_len = slash != nullptr ? static_cast<size_t>(slash - path) : 0;
	if (dir_len == 0 || dir_len >= sizeof dir) {
		snprintf(why, why_len, "%s is not in a folder of its own", path);
		return -1;
	}
	memcpy(dir, path, dir_len);
	dir[dir_len] = '\0';

	struct stat st;
	int r = dir_may_be_link ? ::stat(dir, &st) : ::lstat(dir, &st);
	if (r != 0)
		return errno == ENOENT || errno == ENOTDIR ? 1 : -1;
	if (S_ISLNK(st.st_mode)) {
		snprintf(why, why_len, "folder %s is a symbolic link", dir);
		return -1;
	}
	if (!S_ISDIR(st.st_mode)) {
		snprintf(why, why_len, "%s is not a folder", dir);
		return -1;
	}
	if (st.st_uid != me) {
		snprintf(why, why_len, "folder %s belongs to uid %u, not to uid %u", dir,
			 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(me));
		return -1;
	}
	if ((st.st_mode & 077) != 0) {
		snprintf(why, why_len, "folder %s has mode %04o, not 0700", dir,
			 static_cast<unsigned>(st.st_mode & 07777));
		return -1;
	}
	if (::lstat(path, &st) != 0)
		return errno == ENOENT ? 1 : -1;
	if (!S_ISSOCK(st.st_mode)) {
		snprintf(why, why_len, "%s is not a socket", path);
		return -1;
	}
	if (st.st_uid != me) {
		snprintf(why, why_len, "socket %s belongs to uid %u, not to uid %u", path,
			 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(me));
		return -1;
	}
	return 0;
}

namespace {

Choice netlink_choice() {
	Choice c{Backend::netlink, {}};
	return c;
}

/* The sim at `path`; a path that does not fit is left empty, which its
 * creation refuses as too long. */
Choice sim_choice(const char *path) {
	Choice c{Backend::sim, {}};
	size_t n = strlen(path);
	if (n < sizeof c.sim_path)
		memcpy(c.sim_path, path, n + 1);
	return c;
}

}  // namespace

Choice choose_backend() {
	const char *forced = getenv("KLUMO_BACKEND");
	const char *env_path = getenv(KLUMO_SIM_SOCKET_ENV);
	const bool named = env_path != nullptr && env_path[0] != '\0';
	if (forced != nullptr && strcmp(forced, "netlink") == 0)
		return netlink_choice();
	/* A path the user named is taken as given. */
	if (named)
		return sim_choice(env_path);
	const bool want_sim = forced != nullptr && strcmp(forced, "sim") == 0;
	/* On a device with the module loaded, the real bus is the bus: a socket
	 * file somewhere is no reason to leave it. */
	if (!want_sim && kernel_bus_present())
		return netlink_choice();

	const char *xdg = getenv("XDG_RUNTIME_DIR");
	Choice c{Backend::sim, {}};
	if (!default_sim_path(c.sim_path, sizeof c.sim_path)) {
		snprintf(c.refusal, sizeof c.refusal, "the default socket path is too long");
		return c;
	}
	int trust = check_default_socket(c.sim_path, xdg != nullptr && xdg[0] == '/', c.refusal,
					 sizeof c.refusal);
	if (trust < 0) {
		if (c.refusal[0] == '\0')
			snprintf(c.refusal, sizeof c.refusal, "cannot inspect %.160s: %s",
				 c.sim_path, strerror(errno));
		return c;
	}
	if (want_sim)
		return c;
	if (trust == 0) {
		c.fallback = true;
		return c;
	}
	return netlink_choice();
}

int creation_error() { return first_error; }
void clear_creation_error() { first_error = 0; }
void note_creation_error(int err) {
	if (first_error == 0)
		first_error = err != 0 ? err : EIO;
}

}  // namespace klumo::transport

extern "C" void klumo_testing_set_kernel_bus(int present) {
	__atomic_store_n(&klumo::transport::kernel_bus_override,
			 present < 0 ? -1 : static_cast<int>(present != 0), __ATOMIC_RELAXED);
}
