#include "listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "socket_path.h"

namespace klumo::sim::server {

int listen_on(const std::string &path, bool world) {
	const sockaddr_un addr = address_of(path);
	struct stat st {};
	if (lstat(path.c_str(), &st) == 0) {
		if (!S_ISSOCK(st.st_mode))
			throw StartError(path + " exists and is not a socket");
		const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		const bool live =
			probe >= 0 &&
			connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
		if (probe >= 0)
			close(probe);
		if (live)
			throw StartError("another klumo-sim is listening on " + path);
		unlink(path.c_str());
	}
	// Non-blocking: a client that gave up between poll and accept must not
	// stall the loop that admits everybody else.
	const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		throw StartError(errno_text("socket"));
	// Created closed to others, widened afterwards only when asked.
	const mode_t old = umask(0177);
	const int r = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
	umask(old);
	std::string problem;
	if (r != 0)
		problem = errno_text("cannot bind " + path);
	else if (chmod(path.c_str(), world ? 0666 : 0600) != 0)
		problem = errno_text("chmod " + path);
	else if (listen(fd, 64) != 0)
		problem = errno_text("listen");
	if (!problem.empty()) {
		close(fd);
		throw StartError(problem);
	}
	return fd;
}

}  // namespace klumo::sim::server
