// Everybody who taps the traffic (protocol.h's TAP).
#ifndef KLUMO_SIM_SERVER_TAP_HUB_H
#define KLUMO_SIM_SERVER_TAP_HUB_H

#include <cstdint>
#include <list>
#include <mutex>

#include "sim.h"

namespace klumo::sim::server {

// The family's tap is installed only while somebody taps, so an untapped
// bus pays nothing for it.
class TapHub {
public:
	TapHub() = default;
	TapHub(const TapHub &) = delete;
	TapHub &operator=(const TapHub &) = delete;
	~TapHub();

	// Records go to `fd` from now on; the caller keeps the descriptor
	// open until remove(fd) returns.
	void add(int fd);
	void remove(int fd);

private:
	struct Tap {
		int fd;
		uint32_t dropped;
	};
	void publish(const TapRecord &r);

	std::mutex admin_mu_;  // orders installing and removing the family's tap
	std::mutex mu_;        // taps_
	std::list<Tap> taps_;
};

}  // namespace klumo::sim::server

#endif
