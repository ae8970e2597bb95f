/*
 * The wire between klumo-sim and a user-space endpoint (libklumo's sim
 * backend). One connection to the daemon's SOCK_SEQPACKET Unix socket is one
 * netlink socket of the emulated family.
 *
 *   client -> daemon, on the connection:
 *     BIND    port = requested port (0: the daemon picks one, as netlink's
 *             autobind does), group = bitmask of multicast groups 1..32
 *             (bit n-1 for group n, as nl_groups). Carries one descriptor
 *             (SCM_RIGHTS): the client's end of a SOCK_SEQPACKET socketpair
 *             on which the daemon delivers. Answered by BOUND.
 *     SEND    port = destination port, group = destination group number
 *             (0: unicast to port; 1..32: broadcast to that group). Body:
 *             one netlink message (16-byte header, then the frame). The
 *             daemon stamps the connection's bound port as the sender; the
 *             header's nlmsg_pid is carried through untouched. Answered by
 *             SENT once delivery was attempted; for port 0 that is after
 *             the kernel's input callback returned. As sendmsg on netlink:
 *             with a group, a copy goes to every member of the group but
 *             the sender and `port`, and the message is then unicast to
 *             `port` as well (port 0: the kernel, which is how it hears
 *             broadcasts); SENT carries that unicast's status.
 *   daemon -> client, on the connection:
 *     BOUND   port = the port bound, status = 0 or -errno (-EADDRINUSE,
 *             -EINVAL for a second BIND). With KLUMO_SIM_F_QUIET in group,
 *             carries one descriptor (SCM_RIGHTS): the port map, to map
 *             read-only (below). With KLUMO_SIM_F_CREDS in group, every
 *             DELIVER carries its sender's credentials (below).
 *     SENT    status = 0 or -errno (-ECONNREFUSED: no such port,
 *             -EAGAIN: the receiver's queue is full, -ENOTCONN: no BIND
 *             yet, -EMSGSIZE: above KLUMO_SIM_MAX_PACKET, -EINVAL: a group
 *             above 32, -EPERM: not allowed by the protocol's flags,
 *             -EACCES: the access policy's "send" rules refuse it).
 *     REFUSED in place of the answer to any request, and then the daemon
 *             closes the connection: it will not serve it. status = -errno
 *             (-EUSERS: the user already has as many connections as the
 *             daemon allows one user, or the daemon as many as it serves;
 *             -EMFILE: the daemon is out of descriptors; -EAGAIN: it cannot
 *             start a thread for it), port = 0, group = the length of the
 *             reason that follows: text for a person, no NUL, at most
 *             KLUMO_SIM_MAX_REASON bytes. Sent as soon as the connection is
 *             accepted, so it may be waiting before the first request.
 *   daemon -> client, on the delivery socket, never waiting, as a netlink
 *   receive queue: a message that does not fit fails the unicast of a
 *   user's sender that waits for SENT (-EAGAIN), and is otherwise lost (a
 *   copy of a broadcast, a message of the kernel's, a quiet send), which
 *   the receiver is told of by an OVERRUN:
 *     DELIVER port = the sender's port (0 for the kernel), group = group
 *             number or 0, status = the flags that say what more follows
 *             the header: KLUMO_SIM_F_CREDS when BIND's status had it and
 *             BOUND's group granted it, and then a struct klumo_sim_creds
 *             comes first, on every DELIVER: the sending process's pid, uid
 *             and gid as the daemon's kernel vouched for them (the kernel
 *             endpoint's are 0), what SCM_CREDENTIALS gives a netlink
 *             socket with SO_PASSCRED. Body: the netlink message as sent.
 *     OVERRUN port = group = 0, status = -ENOBUFS: messages were lost here,
 *             between the DELIVER before it and the one after. Sent once
 *             there is room, before any later DELIVER; one covers every loss
 *             until the next DELIVER. A client's receive reports it once as
 *             ENOBUFS, as netlink's does.
 *
 *
 * The tap: a connection that sends TAP instead of BIND sees the traffic.
 *   client -> daemon:
 *     TAP     port = group = status = 0. Carries one descriptor, as BIND
 *             does: the daemon writes the records there. Answered by
 *             TAPPING, status 0 or -errno (-EPERM: the connecting user is
 *             neither the daemon's nor root; -EINVAL: not the first request
 *             of the connection, or no usable descriptor).
 *   daemon -> client, on the tap socket, one packet per message that
 *   crossed the emulated family, in the order of delivery:
 *     FRAME   port = sender port (0: the kernel), group = group number or
 *             0, status = 0 when the receiver took it, else -errno. Then a
 *             struct klumo_sim_tap, then the netlink message as sent.
 *   A tap that does not keep up is never waited for: records that do not
 *   fit are dropped, and the next record that does says how many were.
 *   Closing the connection ends the tap.
 *
 * Sends without waiting. A client that sets KLUMO_SIM_F_QUIET in BIND's
 * status is granted it in BOUND's group when the daemon speaks it, and gets
 * with it the daemon's map of the bound ports (struct klumo_sim_ports), an
 * anonymous file it can only map read-only. A SEND whose status has
 * KLUMO_SIM_F_QUIET is never answered. A client sends that way only a
 * unicast to a user port that the map shows bound (not full), which the
 * daemon would answer with 0. Anything else waits for SENT: a port not in
 * the map, so that an unknown port is refused with -ECONNREFUSED; a port
 * shown full, so that its sender gets -EAGAIN at once as on netlink; and
 * every send to port 0 or a group, so that the kernel's input has run when
 * the send returns. A port is shown full from a failed delivery until its
 * client has read most of its queue. A quiet send that still finds its
 * receiver full (it filled between the sender's look and the delivery) is
 * lost and reported to the receiver by an OVERRUN: the daemon never holds a
 * message back, so no connection waits on another's receiver.
 *
 * A packet shorter than the 16-byte header, or of an unknown operation, ends
 * the connection. Closing the connection releases the port, as closing a
 * netlink socket does.
 */
#ifndef KLUMO_SIM_PROTOCOL_H
#define KLUMO_SIM_PROTOCOL_H

#include <stdint.h>

#define KLUMO_SIM_SOCKET_ENV "KLUMO_SIM_SOCKET"
/* Under $XDG_RUNTIME_DIR when set, else under /tmp/klumo-sim-<uid>/ (0700). */
#define KLUMO_SIM_SOCKET_NAME "klumo-sim.sock"

enum klumo_sim_op {
	KLUMO_SIM_BIND = 1,
	KLUMO_SIM_BOUND = 2,
	KLUMO_SIM_SEND = 3,
	KLUMO_SIM_SENT = 4,
	KLUMO_SIM_DELIVER = 5,
	KLUMO_SIM_TAP = 6,
	KLUMO_SIM_TAPPING = 7,
	KLUMO_SIM_FRAME = 8,
	KLUMO_SIM_REFUSED = 9,
	KLUMO_SIM_OVERRUN = 10,
};

#define KLUMO_SIM_MAX_REASON 200u

struct klumo_sim_msg {
	uint32_t op;
	uint32_t port;
	uint32_t group;
	int32_t status;
};

/* Follows the header of a FRAME. */
struct klumo_sim_tap {
	uint32_t dest;    /* port delivered to; 0: the kernel */
	uint32_t dropped; /* records dropped just before this one */
	int64_t time_ns;  /* CLOCK_REALTIME when it crossed */
};

#define KLUMO_SIM_F_QUIET 1u
#define KLUMO_SIM_F_CREDS 2u

/* Before the netlink message of a DELIVER, when granted at BIND. */
struct klumo_sim_creds {
	uint32_t pid;
	uint32_t uid;
	uint32_t gid;
	uint32_t reserved; /* 0 */
};

/*
 * The bound ports, shared read-only with clients: open addressing over
 * KLUMO_SIM_PORT_SLOTS slots, probing from klumo_sim_port_hash(port). The
 * daemon makes `seq` odd while it changes the map and even again after,
 * so a reader that saw the same even value before and after its lookup saw
 * a whole map.
 */
#define KLUMO_SIM_PORT_SLOTS 4096u
enum klumo_sim_port_state {
	KLUMO_SIM_PORT_EMPTY = 0, /* ends a probe */
	KLUMO_SIM_PORT_BOUND = 1,
	KLUMO_SIM_PORT_GONE = 2, /* was bound: probing goes on past it */
	KLUMO_SIM_PORT_FULL = 3, /* bound, its receiver full: ask */
};
struct klumo_sim_port_slot {
	uint32_t port;
	uint32_t state;
};
struct klumo_sim_ports {
	uint32_t seq;
	uint32_t slots_count; /* KLUMO_SIM_PORT_SLOTS */
	struct klumo_sim_port_slot slots[KLUMO_SIM_PORT_SLOTS];
};

static inline uint32_t klumo_sim_port_hash(uint32_t port) {
	return (port * 0x9E3779B1u) >> 20; /* 12 bits: one of 4096 */
}

/* Largest packet: header + netlink header + largest frame, with fill. */
#define KLUMO_SIM_MAX_PACKET (16u + 16u + 8216u + 4u)

#endif
