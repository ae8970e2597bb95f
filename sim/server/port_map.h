// The bound ports, shared read-only with the clients that send without
// waiting (protocol.h's struct klumo_sim_ports): a port is in the map from
// before its BOUND until just before its release.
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

	// A file beside the socket, as open to others as the socket is (but
	// never writable by them); whoever may connect may read it. False when
	// it cannot be made: clients then wait for every answer.
	bool open(const std::string &path, bool world);
	bool ready() const { return map_ != nullptr; }
	void close_file();

	void add(uint32_t port);
	void remove(uint32_t port);

private:
	void begin();
	void end();
	void put(uint32_t port);
	void compact();

	std::mutex mu_;
	klumo_sim_ports *map_ = nullptr;
	std::string path_;
	uint32_t gone_ = 0;
};

}  // namespace klumo::sim::server

#endif
