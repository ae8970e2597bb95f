// klumo-sim as a library: the daemon's settings and its serving loop, under
// the program's thin main.
#ifndef KLUMO_SIM_SERVER_DAEMON_H
#define KLUMO_SIM_SERVER_DAEMON_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "admission.h"

namespace klumo::sim::server {

struct Options {
	std::string socket_path;  // empty: default_socket_path()
	bool world = false;
	bool log_printk = false;
	std::vector<std::string> loads;
	std::size_t max_per_user = kDefaultMaxPerUser;
	int64_t log_service_uid = -1;
	bool log_service_any = false;
	// Directories of *.policy files put in force at start, in order.
	std::vector<std::string> policy_dirs;
};

// Loads the module and the objects of `loads`, listens, and serves until
// `stop_fd` is readable; then unloads as a kernel would. Returns the exit
// status: 0 stopped cleanly, 1 it could not start (said on stderr).
int run(const Options &opt, int stop_fd);

// The program: arguments, signals, run().
int daemon_main(int argc, char **argv);

}  // namespace klumo::sim::server

#endif
