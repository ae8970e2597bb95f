// Who a client of klumo-sim is, from the credentials its packets carry
// (SCM_CREDENTIALS) or its connection's (SO_PEERCRED): what the emulated
// family then stamps on its messages and records for the socket it opens.
#ifndef KLUMO_SIM_PEER_CREDENTIALS_H
#define KLUMO_SIM_PEER_CREDENTIALS_H

#include <sys/types.h>

#include "sim.h"

namespace klumo::sim {

// pid, uid and gid as the kernel vouched for them, with the supplementary
// groups of that process (none when it is gone). Root and the daemon's own
// user stand for the sim's administrators (CAP_NET_ADMIN).
Credentials peer_credentials(pid_t pid, uid_t uid, gid_t gid);

}  // namespace klumo::sim

#endif
