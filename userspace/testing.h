/*
 * Hooks for the library's own tests; not part of the public interface.
 */
#ifndef KLUMO_USERSPACE_TESTING_H
#define KLUMO_USERSPACE_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Netlink protocol number of sockets created from now on (default 30).
 * Lets the netlink backend run over a protocol every kernel has. */
void klumo_testing_set_netlink_protocol(int protocol);

/* Seconds a sim request waits for the daemon's answer (default 10). */
void klumo_testing_set_sim_timeout(int seconds);

/* Whether the kernel's bus counts as present, in place of the probe:
 * 1 present, 0 absent, -1 probe again (default). */
void klumo_testing_set_kernel_bus(int present);

#ifdef __cplusplus
}
#endif

#endif
