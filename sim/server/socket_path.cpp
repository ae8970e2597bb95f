/*
 * Picks a socket path from the environment or a per-user directory under /tmp, and packs a path
 * into a sockaddr_un. Failures surface as StartError; only the /tmp fallback touches the file
 * system.
 */
#include "socket_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol.h"

namespace klumo::sim::server {

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

namespace {

// The per-user directory for the socket when no runtime directory is set:
// ours, a real directory, and closed to everybody else.
std::string private_tmp_dir() {
	const uid_t uid = getuid();
	const std::string dir = "/tmp/klumo-sim-" + std::to_string(uid);
	if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
		throw StartError(errno_text("cannot create " + dir));
	// The checks and fchmod below use this descriptor, not the name, so they act on one and the
	// same directory; O_NOFOLLOW makes a symlink fail here.
	const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		throw StartError(errno_text(dir + " is not a usable directory (a symlink?)"));
	struct stat st {};
	std::string problem;
	if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
		problem = dir + " is not a directory";
	else if (st.st_uid != uid)
		problem = dir + " belongs to another user";
	else if ((st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0)
		problem = errno_text("cannot make " + dir + " private");
	// Closed before the throw, so a failed check leaks no descriptor.
	close(fd);
	if (!problem.empty())
		throw StartError(problem);
	return dir;
}

}  // namespace

std::string default_socket_path() {
	if (const char *env = std::getenv(KLUMO_SIM_SOCKET_ENV); env && *env)
		return env;
	// An empty or relative value falls through to /tmp.
	if (const char *xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/')
		return std::string(xdg) + "/" + KLUMO_SIM_SOCKET_NAME;
	return private_tmp_dir() + "/" + KLUMO_SIM_SOCKET_NAME;
}

sockaddr_un address_of(const std::string &path) {
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	// A path as long as sun_path is refused too, since the copy below includes the terminating
	// NUL.
	if (path.empty() || path.size() >= sizeof addr.sun_path)
		throw StartError("socket path too long or empty: " + path);
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	return addr;
}

}  // namespace klumo::sim::server
