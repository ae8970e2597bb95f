// klumo-sim: the kernel module's code on the user-mode kernel, serving
// user-space endpoints over a Unix socket (protocol.h; the daemon is
// sim/server/).
#include "server/daemon.h"

int main(int argc, char **argv) { return klumo::sim::server::daemon_main(argc, argv); }
