// Admission of new connections: caps in all and per user, and the
// descriptor limit, each refused with a reason the client can show.
#ifndef KLUMO_SIM_SERVER_ADMISSION_H
#define KLUMO_SIM_SERVER_ADMISSION_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "connection.h"
#include "workers.h"

namespace klumo::sim::server {

constexpr std::size_t kMaxConnections = 1024;
// A quarter of all: one local user cannot take every connection.
constexpr std::size_t kDefaultMaxPerUser = 256;
// Places only the daemon's own user and root may take: other users
// together cannot lock out those who run the bus.
constexpr std::size_t kReservedForOwner = 32;
// Descriptors the daemon needs when it serves all it may: two a connection
// (the connection and its deliveries), and room for its own.
constexpr std::size_t kDescriptorsNeeded = 2 * kMaxConnections + 64;

// Tells a client why it will not be served; the caller then closes it. A
// fresh connection's buffer is empty, so this never waits.
void send_refusal(int fd, int32_t status, const std::string &reason);

class Admission {
public:
	Admission(Hub &hub, Workers &workers, std::size_t max_per_user);
	~Admission();
	Admission(const Admission &) = delete;
	Admission &operator=(const Admission &) = delete;

	// Accepts what is waiting on the listener. False when the listener
	// should rest a while: the daemon could not even turn the newcomer away.
	// A connection counts from its accept until the worker serving it has
	// freed what it held, however early its client hung up.
	bool admit(int listen_fd, std::list<Connection> &conns);

private:
	void keep_reserve();
	bool refuse(int fd, int32_t status, const std::string &reason);
	bool refuse_with_reserve(int listen_fd);

	Hub &hub_;
	Workers &workers_;
	std::size_t max_per_user_;
	int reserve_ = -1;
};

}  // namespace klumo::sim::server

#endif
