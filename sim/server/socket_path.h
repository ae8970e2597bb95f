// Where klumo-sim listens: the default socket path, and the checks that
// keep it from being planted.
#ifndef KLUMO_SIM_SERVER_SOCKET_PATH_H
#define KLUMO_SIM_SERVER_SOCKET_PATH_H

#include <stdexcept>
#include <string>

#include <sys/un.h>

namespace klumo::sim::server {

// The daemon cannot start; what() says why, for a person.
struct StartError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// what + ": " + strerror(errno)
std::string errno_text(const std::string &what);

// $KLUMO_SIM_SOCKET, else under $XDG_RUNTIME_DIR, else in a private folder
// under /tmp that this user owns (made when missing). Throws StartError.
std::string default_socket_path();

// Throws StartError when the path is empty or does not fit.
sockaddr_un address_of(const std::string &path);

}  // namespace klumo::sim::server

#endif
