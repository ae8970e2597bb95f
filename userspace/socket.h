/*
 * One socket of the bus as a user-space endpoint holds it, and the table
 * that maps the core's handles to it. An endpoint's three handles are three
 * descriptors of one socket, so whatever handle a frame goes out on, its
 * receiver sees the endpoint's own port as the sender.
 */
#ifndef KLUMO_USERSPACE_SOCKET_H
#define KLUMO_USERSPACE_SOCKET_H

#include <atomic>
#include <memory>
#include <mutex>
#include <stdint.h>
#include <string>

namespace klumo::transport {

enum class Backend : uint8_t { netlink, sim };

struct Socket {
	Backend backend = Backend::netlink;
	/* The descriptor the endpoint polls: the netlink socket itself, or our
	 * end of the sim's delivery socket pair. Owned by the handle table. */
	int primary = -1;
	/* Sim only: the connection to the daemon (one emulated netlink socket),
	 * and the far end of the delivery pair until BIND hands it over. */
	int conn = -1;
	int daemon_end = -1;
	/* Sim requests are answered in order without a tag: one at a time. */
	std::mutex conn_mu;
	/* Sim only: the daemon's read-only map of bound ports, when it lets
	 * this connection send without waiting for answers (sim/protocol.h),
	 * and the answer timeout last set on `conn`. */
	const void *port_map = nullptr;
	size_t port_map_len = 0;
	int answer_timeout = 0;
	/* Sim only: sends went out unanswered since the last answer. */
	bool quiet_pending = false;
	std::atomic<bool> bound{false};
	std::atomic<bool> broken{false};
	std::atomic<uint32_t> port{0};

	Socket() = default;
	Socket(const Socket &) = delete;
	Socket &operator=(const Socket &) = delete;
	~Socket();
};

using SocketRef = std::shared_ptr<Socket>;

/* Handle table. */
int table_add(int handle, SocketRef sock);
SocketRef table_find(int handle);
SocketRef table_remove(int handle);

/* Moves a descriptor to 3 or above with close-on-exec, so that a handle is
 * never 0 (the core counts an endpoint as open only while its handle is
 * above 0) and never one of the standard streams. Closes `fd` on success
 * and on failure; returns the new descriptor or -1. */
int move_high(int fd);

/* Backend selection for a new socket, from the environment. */
struct Choice {
	Backend backend;
	std::string sim_path; /* when backend == sim */
	/* The sim was chosen only because its default socket exists: if no
	 * daemon answers there, the real bus is tried. */
	bool fallback = false;
	/* Not empty: the default socket is not the user's own, and why; the
	 * open is refused rather than handing the endpoint to a stranger. */
	char refusal[256] = {};
};
Choice choose_backend();
std::string default_sim_path();

/* Whether the kernel module's netlink family exists here. */
bool kernel_bus_present();

/* Whether a default socket path may be used: 0 when its folder and the
 * socket belong to this user and the folder is closed to others, 1 when
 * there is nothing there, -1 (with `why` filled in) when something is there
 * that is not the user's own. The folder may be a symbolic link only when
 * the user's environment named it. */
int check_default_socket(const char *path, bool dir_may_be_link, char *why,
                         size_t why_len);

/* Backends: create the socket (returns its primary descriptor, or -1 with
 * errno set), bind, send one frame, receive one frame. Results follow the
 * transport table's conventions: -1 on failure. */
namespace netlink {
int protocol();
int create(Socket &s);
int bind(Socket &s, uint32_t port, uint32_t groups);
int send(Socket &s, int fd, const void *frame, uint32_t length, uint32_t dst,
         uint32_t group_mask, uint32_t src);
int recv(Socket &s, int fd, void *buffer, uint32_t capacity, uint32_t *length,
         uint32_t *sender);
int set_size(Socket &s, int fd, int32_t size);
} // namespace netlink

namespace sim {
int create(Socket &s, const std::string &path);
int bind(Socket &s, uint32_t port, uint32_t groups);
int send(Socket &s, const void *frame, uint32_t length, uint32_t dst,
         uint32_t group_mask, uint32_t src);
int recv(Socket &s, int fd, void *buffer, uint32_t capacity, uint32_t *length,
         uint32_t *sender);
int set_size(Socket &s, int32_t size);
/* Before the connection closes: waits until the daemon has delivered what
 * was sent without an answer, so that a program's messages have reached
 * their receivers once it has closed its endpoint, as on netlink. */
void finish(Socket &s);
} // namespace sim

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
inline uint32_t group_of(uint32_t mask)
{
	return mask == 0 ? 0 : static_cast<uint32_t>(__builtin_ctz(mask)) + 1;
}

} // namespace klumo::transport

#endif
