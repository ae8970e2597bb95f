// The daemon's listening socket.
#ifndef KLUMO_SIM_SERVER_LISTENER_H
#define KLUMO_SIM_SERVER_LISTENER_H

#include <string>

namespace klumo::sim::server {

// Binds and listens at `path` (non-blocking), replacing a stale socket but
// never a live daemon or anything that is not a socket. Mode 0666 with
// `world`, else 0600. Throws StartError.
int listen_on(const std::string &path, bool world);

}  // namespace klumo::sim::server

#endif
