/*
 * Fills a Credentials from the given ids and reads the process's supplementary groups out of
 * /proc.
 */
#include "peer_credentials.h"

#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace klumo::sim {

Credentials peer_credentials(pid_t pid, uid_t uid, gid_t gid) {
	Credentials c;
	c.euid = static_cast<uint32_t>(uid);
	c.net_admin = uid == 0 || uid == geteuid();
	c.pid = static_cast<uint32_t>(pid);
	c.gid = static_cast<uint32_t>(gid);
	// The one place Linux tells another process's supplementary groups.
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(status, line);) {
		if (line.rfind("Groups:", 0) != 0)
			continue;
		// With the 7-character prefix cut off, "4 24 27" is read as three groups; extraction fails
		// at the line's end, which stops the loop.
		std::istringstream in(line.substr(7));
		for (uint32_t g; in >> g;)
			c.groups.push_back(g);
		break;
	}
	return c;
}

}  // namespace klumo::sim
