// The bridge: an ordinary endpoint of the bus on the program's main thread
// and an MQTT client on the link's thread. The bus side only ever hands
// work over (a queue push, a wake-up): it never waits for the network, so
// the bridge never becomes the subscriber that holds the bus up.
#ifndef KLUMO_BRIDGE_BRIDGE_H
#define KLUMO_BRIDGE_BRIDGE_H

#include <string>

#include "config.h"

namespace klumo::bridge {

// Everything the daemon does from start to stop. `device` is the device's
// name in the topics. Returns the exit status: 0 stopped by SIGTERM or
// SIGINT, 1 could not start.
int run_bridge(const Config &c, const std::string &device, int retry_max_ms);

// The device's name when the file gives none: the host name.
std::string default_device();

}  // namespace klumo::bridge

#endif
