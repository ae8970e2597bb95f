// The user-mode kernel's controls: what tests and klumo-sim use to drive
// the kapi.h implementation from outside the kernel binding. User sockets of
// the emulated netlink family, fault injection in the platform calls,
// captured printk lines, a settable clock, and the workqueues' progress.
#ifndef KLUMO_SIM_SIM_H
#define KLUMO_SIM_SIM_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct kapi_mutex;

namespace klumo::sim {

// Platform calls that a test can make fail.
enum class Fault {
	Alloc,             // kapi_alloc_atomic
	NlmsgNew,          // kapi_nlmsg_new
	NlmsgPut,          // kapi_nlmsg_put
	KernelCreate,      // kapi_netlink_kernel_create
	MutexAlloc,        // kapi_mutex_alloc
	WorkqueueCreate,   // kapi_workqueue_create
	WorkqueueQueue,    // kapi_workqueue_queue
	NotifierRegister,  // kapi_netlink_notifier_register
};

// Lets `after` calls of that kind succeed, then fails the next `count`
// (0: never again fails). Counting starts at this call.
void fail(Fault kind, unsigned after, unsigned count = 1);
void clear_faults();

// Live counts, for leak checks: atomic allocations, allocated mutexes and
// message buffers that have not been freed.
std::size_t allocations_live();
std::size_t mutexes_live();
std::size_t skbs_live();

// printk: each call's formatted text, in order; a ring that keeps only the
// newest printk_capacity() lines.
std::vector<std::string> printk_lines();
std::size_t printk_capacity();
void printk_clear();
void printk_echo(bool to_stderr);
// The kernel's rate limit of printk_ratelimited, per call site: on, each
// site prints a burst of ten lines and then none until this is called
// again. Off (the default), every line is kept.
void printk_ratelimit(bool on);

// The wall clock kapi_wall_seconds reads: a fixed value, or the real one.
void set_clock(int64_t seconds);
void use_real_clock();

// Who the calling thread stands for, so that the policy and the log service
// see what they would on Linux: kapi_current_* and kapi_in_group_p report
// it, a socket records its opener's (with the groups) and each message its
// sender's (NETLINK_CB's creds), and kapi_netlink_capable_net_admin asks
// both as netlink_capable does. klumo-sim sets each connection's thread to
// its client's, then to the sender of each packet that names another
// (SCM_CREDENTIALS). Unset: the process's own user with CAP_NET_ADMIN, as
// the module's own threads would be.
struct Credentials {
	uint32_t euid = 0;
	bool net_admin = false;
	uint32_t pid = 0;
	uint32_t gid = UINT32_MAX;     // none unless set: names no group
	std::vector<uint32_t> groups;  // supplementary
};
void set_thread_credentials(Credentials c);
Credentials thread_credentials();

// The kapi_current() identity of the thread holding a mutex, or null.
const void *mutex_owner(const kapi_mutex *m);
// How many threads sleep waiting for it.
std::size_t mutex_waiters(const kapi_mutex *m);

// How a kernel mutex treats contention. Spinning, as current kernels: a
// locker spins briefly while it is held before it sleeps; the unlock frees
// it and wakes the first sleeper, which whoever comes first may beat to it,
// but a sleeper that woke and lost it once is handed it by the next unlock.
// Handoff: every unlock gives the lock to the first sleeper. Linux310: the
// unlock frees it and wakes the first, which any thread may beat to it, as
// often as it happens. KLUMO_SIM_MUTEX=3.10 (or =handoff) in the
// environment starts in that mode. Switch only while no mutex is held.
enum class MutexMode { Handoff, Linux310, Spinning };
void set_mutex_mode(MutexMode mode);
MutexMode current_mutex_mode();

// Waits until every workqueue has run everything queued on it, including
// what its items queued in turn.
void flush_workqueues();

// One message as a user socket receives it.
struct Packet {
	uint32_t sender = 0;  // port of the sending socket; 0 for the kernel
	uint32_t group = 0;   // multicast group number, 0 for a unicast
	std::vector<uint8_t> bytes;
	// The credentials the message carries (SCM_CREDENTIALS of a netlink
	// socket that asks, SO_PASSCRED): the sending thread's pid, uid and
	// gid; all 0 for the kernel's own.
	uint32_t pid = 0, uid = 0, gid = 0;
};

// Where a socket's messages go: 0 when taken, or a negative errno (-EAGAIN
// when full). Called from the sending thread; must not block.
using Sink = std::function<int(const Packet &)>;

// One user netlink socket of a protocol, bound to a port from open until
// destruction, which releases the port and notifies as netlink does.
class Socket {
public:
	// Port 0 asks for an autobind choice: `autobind_hint` (netlink uses the
	// process id) when free, else the next free negative port. Null with
	// *err set (-EADDRINUSE) on failure.
	static std::unique_ptr<Socket> open(int protocol, uint32_t port = 0, int *err = nullptr);
	static std::unique_ptr<Socket> open(int protocol, uint32_t port, Sink sink,
					    uint32_t autobind_hint, int *err = nullptr);
	~Socket();
	Socket(const Socket &) = delete;
	Socket &operator=(const Socket &) = delete;

	uint32_t port() const;

	// Subscribes to the groups of a mask (bit n - 1 for group n) instead of
	// the previous ones. -EPERM when the protocol does not let unprivileged
	// sockets receive multicast.
	int bind_groups(uint32_t mask);

	// As sendmsg on a netlink socket: with a group (1 to 32), a copy goes
	// to every other member of it except `dst_port`, then the message is
	// unicast to `dst_port` (0: the kernel, whose input runs on this thread
	// before send returns). 0, or -ECONNREFUSED (no such port), -EAGAIN
	// (its queue is full), -EPERM, -EINVAL.
	int send(uint32_t dst_port, uint32_t dst_group, const void *msg, std::size_t len);
	// As write on the socket: to the kernel, without an address of the
	// sender's choosing (netlink_capable then asks about the opener too).
	int write(const void *msg, std::size_t len);

	// Sockets without a sink of their own keep what arrives in a queue of
	// at most `rcvbuf` bytes.
	std::optional<Packet> recv(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
	std::size_t queued() const;
	void set_rcvbuf(std::size_t bytes);

	struct Impl;

private:
	explicit Socket(std::unique_ptr<Impl> impl);
	int send_to(uint32_t dst_port, uint32_t dst_group, const void *msg, std::size_t len,
		    bool addressed);
	std::unique_ptr<Impl> impl_;
};

// Orders that Linux allows and the emulation does not take by itself, for
// tests of every interleaving. While releases are held, a closed socket's
// port is free at once but its release notice waits for
// run_held_releases (Linux frees the port before it runs the notifier);
// returns how many ran. While a group is held, each member's copy of a
// broadcast to it waits (the sender counts it delivered) until
// deliver_held(member's port) lets the oldest one through, so copies reach
// members in any order a test picks (netlink_broadcast delivers member by
// member, with other messages in between). held_copies lists the waiting
// copies by member port, oldest first; a member that closes loses its own.
// deliver_held returns the delivery's status, -ESRCH when none waits.
void hold_releases(bool on);
std::size_t run_held_releases();
void hold_group(uint32_t group, bool on);
std::vector<uint32_t> held_copies();
int deliver_held(uint32_t port);

// One message crossing the family, as a tap sees it: every delivery to a
// user socket (unicast or one member of a group) and every message to the
// kernel socket, whether it was taken (status 0) or not (a negative errno).
struct TapRecord {
	uint32_t sender = 0;  // port of the sending socket; 0 for the kernel
	uint32_t dest = 0;    // port it was delivered to; 0 for the kernel
	uint32_t group = 0;   // multicast group number, 0 for a unicast
	int32_t status = 0;
	const uint8_t *bytes = nullptr;  // the netlink message
	std::size_t len = 0;
};

// Installs the tap (empty: none). It runs on the sending thread with the
// family's lock held, so records come in the order of delivery; it must not
// block. No call of the previous tap runs once this returns. With no tap
// installed, delivery pays one relaxed atomic load.
using Tap = std::function<void(const TapRecord &)>;
void set_tap(Tap tap);

}  // namespace klumo::sim

#endif
