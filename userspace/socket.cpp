#include "socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "sim/protocol.h"

namespace klumo::transport {

Socket::~Socket()
{
	if (conn >= 0)
		::close(conn);
	if (daemon_end >= 0)
		::close(daemon_end);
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

Choice choose_backend()
{
	const char *forced = getenv("KLUMO_BACKEND");
	const char *env_path = getenv(KLUMO_SIM_SOCKET_ENV);
	std::string path = (env_path != nullptr && env_path[0] != '\0')
	                           ? std::string(env_path)
	                           : default_sim_path();
	if (forced != nullptr && strcmp(forced, "netlink") == 0)
		return {Backend::netlink, {}};
	if (forced != nullptr && strcmp(forced, "sim") == 0)
		return {Backend::sim, path};
	if (env_path != nullptr && env_path[0] != '\0')
		return {Backend::sim, path};
	struct stat st;
	if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
		return {Backend::sim, path, true};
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
