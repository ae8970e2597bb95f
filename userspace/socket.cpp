#include "socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>

#include "sim/protocol.h"
#include "testing.h"

namespace klumo::transport {

Socket::~Socket()
{
	if (backend == Backend::sim && conn >= 0)
		sim::finish(*this);
	if (conn >= 0)
		::close(conn);
	if (daemon_end >= 0)
		::close(daemon_end);
	if (port_map != nullptr)
		::munmap(const_cast<void *>(port_map), port_map_len);
}

namespace {

std::mutex table_mu;
std::unordered_map<int, SocketRef> &table()
{
	static auto *t = new std::unordered_map<int, SocketRef>();
	return *t;
}

thread_local int first_error = 0;

} // namespace

int table_add(int handle, SocketRef sock)
{
	/* The system has just handed out this descriptor, so an entry under
	 * its number is stale (closed behind the table's back): replace it. */
	std::lock_guard<std::mutex> g(table_mu);
	table().insert_or_assign(handle, std::move(sock));
	return 0;
}

SocketRef table_find(int handle)
{
	std::lock_guard<std::mutex> g(table_mu);
	auto it = table().find(handle);
	return it == table().end() ? nullptr : it->second;
}

SocketRef table_remove(int handle)
{
	std::lock_guard<std::mutex> g(table_mu);
	auto it = table().find(handle);
	if (it == table().end())
		return nullptr;
	SocketRef s = std::move(it->second);
	table().erase(it);
	return s;
}

int move_high(int fd)
{
	if (fd < 0)
		return -1;
	int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	int saved = errno;
	::close(fd);
	errno = saved;
	return high;
}

/* The daemon's own rule: a runtime directory only when it is absolute. */
std::string default_sim_path()
{
	const char *xdg = getenv("XDG_RUNTIME_DIR");
	if (xdg != nullptr && xdg[0] == '/')
		return std::string(xdg) + "/" + KLUMO_SIM_SOCKET_NAME;
	return "/tmp/klumo-sim-" + std::to_string(getuid()) + "/" + KLUMO_SIM_SOCKET_NAME;
}

namespace {

/* -1: the real probe; 0 or 1: what a test says. */
int kernel_bus_override = -1;

} // namespace

bool kernel_bus_present()
{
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

int check_default_socket(const char *path, bool dir_may_be_link, char *why,
                         size_t why_len)
{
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

Choice choose_backend()
{
	const char *forced = getenv("KLUMO_BACKEND");
	const char *env_path = getenv(KLUMO_SIM_SOCKET_ENV);
	const bool named = env_path != nullptr && env_path[0] != '\0';
	if (forced != nullptr && strcmp(forced, "netlink") == 0)
		return {Backend::netlink, {}};
	/* A path the user named is taken as given. */
	if (named)
		return {Backend::sim, std::string(env_path)};
	const bool want_sim = forced != nullptr && strcmp(forced, "sim") == 0;
	/* On a device with the module loaded, the real bus is the bus: a socket
	 * file somewhere is no reason to leave it. */
	if (!want_sim && kernel_bus_present())
		return {Backend::netlink, {}};

	const char *xdg = getenv("XDG_RUNTIME_DIR");
	std::string path = default_sim_path();
	Choice c{Backend::sim, path};
	int trust = check_default_socket(path.c_str(), xdg != nullptr && xdg[0] == '/',
	                                 c.refusal, sizeof c.refusal);
	if (trust < 0) {
		if (c.refusal[0] == '\0')
			snprintf(c.refusal, sizeof c.refusal, "cannot inspect %s: %s",
			         path.c_str(), strerror(errno));
		return c;
	}
	if (want_sim)
		return c;
	if (trust == 0) {
		c.fallback = true;
		return c;
	}
	return {Backend::netlink, {}};
}

int creation_error() { return first_error; }
void clear_creation_error() { first_error = 0; }
void note_creation_error(int err)
{
	if (first_error == 0)
		first_error = err != 0 ? err : EIO;
}

} // namespace klumo::transport

extern "C" void klumo_testing_set_kernel_bus(int present)
{
	__atomic_store_n(&klumo::transport::kernel_bus_override,
	                 present < 0 ? -1 : static_cast<int>(present != 0), __ATOMIC_RELAXED);
}
