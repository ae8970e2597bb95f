// The bound ports, shared read-only with the clients that send without
// waiting (protocol.h's struct klumo_sim_ports): a port is in the map from
// before its BOUND until just before its release, shown full while its
// receiver is. The map is an anonymous shared file whose descriptor goes to
// each client with its BOUND: no path to plant or to find stale.
#ifndef KLUMO_SIM_SERVER_PORT_MAP_H
#define KLUMO_SIM_SERVER_PORT_MAP_H

#include <cstdint>
#include <mutex>
#include <string>

#include "protocol.h"

namespace klumo::sim::server {

class PortMap {
public:
	PortMap() = default;
	PortMap(const PortMap &) = delete;
	PortMap &operator=(const PortMap &) = delete;
	~PortMap();

	// False with `why` set when it cannot be made: clients then wait for
	// every answer.
	bool open(std::string *why);
	bool ready() const { return map_ != nullptr; }
	// A descriptor that maps it read-only, for clients; -1 when not ready.
	int client_fd() const { return client_fd_; }

	void add(uint32_t port);
	void remove(uint32_t port);
	void set_full(uint32_t port, bool full);

private:
	void begin();
	void end();
	void put(uint32_t port, uint32_t state);
	void compact();

	std::mutex mu_;
	klumo_sim_ports *map_ = nullptr;
	int client_fd_ = -1;
	uint32_t gone_ = 0;
};

}  // namespace klumo::sim::server

#endif
