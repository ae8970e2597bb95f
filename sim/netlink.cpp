// The emulated netlink family: one kernel socket per protocol (port 0) with
// its input callback, user sockets bound to ports, multicast groups 1 to 32,
// message buffers, and the release notifier. The sender's port of every
// message is the emulation's own record, never read from the message.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <pthread.h>
#include <unistd.h>

#include <kapi.h>

#include "internal.h"

using namespace klumo::sim;
using klumo::sim::detail::AtomicSection;
using klumo::sim::detail::bug;
using klumo::sim::detail::should_fail;

namespace {

constexpr uint32_t kGroups = 32;
constexpr std::size_t kDefaultRcvbuf = 212992;  // net.core.rmem_default
constexpr int32_t kAutobindRoverStart = -4097;

uint32_t nlmsg_align(uint32_t n) { return (n + 3u) & ~3u; }

std::atomic<std::size_t> g_skbs{0};

}  // namespace

// A user socket as the kernel holds it by reference (sock_hold): it
// outlives the socket's close, after which nothing reaches it. `impl` is
// read and cleared under g_mu.
struct kapi_usock {
	std::atomic<int> refs{1};
	klumo::sim::Socket::Impl *impl = nullptr;
	Credentials opener;  // who opened it
};

struct kapi_skb {
	std::atomic<int> refs{1};
	uint32_t portid = 0;        // NETLINK_CB(skb).portid: who sent it
	std::vector<uint8_t> data;  // capacity is the buffer's size
	uint32_t len = 0;
	kapi_usock *from = nullptr;  // NETLINK_CB(skb).sk, held; null from the kernel
	Credentials sender;          // the sending thread's: NETLINK_CB(skb).creds
	bool addressed = false;      // NETLINK_SKB_DST: the sender named the destination
};

namespace {

void usock_put(kapi_usock *u) {
	if (u && u->refs.fetch_sub(1) == 1)
		delete u;
}

}  // namespace

struct kapi_sock {
	int protocol;
	unsigned flags;
	kapi_input_fn input;
	std::atomic<int> inflight{0};  // input callbacks running
	bool released = false;         // freed by the last callback to return
};

struct klumo::sim::Socket::Impl {
	int protocol = 0;
	uint32_t port = 0;
	uint32_t groups = 0;
	Sink sink;                    // empty: the queue below
	kapi_usock *usock = nullptr;  // this socket as the kernel may hold it

	mutable std::mutex qmu;
	std::condition_variable qcv;
	std::deque<Packet> queue;
	std::size_t queued_bytes = 0;
	std::size_t rcvbuf = kDefaultRcvbuf;

	int deliver(const Packet &p) {
		if (sink)
			return sink(p);
		std::lock_guard g(qmu);
		if (queued_bytes + p.bytes.size() > rcvbuf)
			return -EAGAIN;
		queued_bytes += p.bytes.size();
		queue.push_back(p);
		qcv.notify_all();
		return 0;
	}
};

namespace {

using SocketImpl = klumo::sim::Socket::Impl;

struct Family {
	kapi_sock *kernel = nullptr;
	std::map<uint32_t, SocketImpl *> ports;
	int32_t rover = kAutobindRoverStart;
};

// A reader-writer lock that lets a waiting writer in before new readers:
// deliveries hold it shared all the time on a busy bus, and a bind or close
// must not wait for a lull.
class FamilyLock {
public:
	FamilyLock() {
		pthread_rwlockattr_t a;
		pthread_rwlockattr_init(&a);
		pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
		pthread_rwlock_init(&rw_, &a);
		pthread_rwlockattr_destroy(&a);
	}
	~FamilyLock() { pthread_rwlock_destroy(&rw_); }
	FamilyLock(const FamilyLock &) = delete;
	FamilyLock &operator=(const FamilyLock &) = delete;
	void lock() { pthread_rwlock_wrlock(&rw_); }
	void unlock() { pthread_rwlock_unlock(&rw_); }
	void lock_shared() { pthread_rwlock_rdlock(&rw_); }
	void unlock_shared() { pthread_rwlock_unlock(&rw_); }

private:
	pthread_rwlock_t rw_;
};

// One lock for the whole family: ports, groups, the kernel sockets and the
// notifier. A unicast holds it shared (Delivery below), as netlink looks a
// port up without a lock that senders on other CPUs would wait for: what
// it changes is its own (the receiver's queue, the kernel socket's count of
// inputs running). Everything else holds it alone. Deliveries to user
// sockets happen under it (they never block); input callbacks run outside
// it. Never taken twice by one thread: a waiting writer would block the
// second look.
FamilyLock g_mu;
std::condition_variable_any g_inflight_cv;
std::atomic<int> g_release_waiters{0};  // kernel releases waiting for inputs to end
std::map<int, Family> g_families;
int g_notifier_protocol = -1;
kapi_release_fn g_notifier = nullptr;

thread_local int t_inputs_running = 0;

// The tap: read only under g_mu held alone; the flag spares the untapped
// path even the check of an empty function. Set with g_mu held alone.
Tap g_tap;
std::atomic<bool> g_tapping{false};

// g_mu for one unicast: shared, but held alone while the tap is on, so that
// its records come in the order the deliveries did.
class Delivery {
public:
	Delivery() { lock(); }
	~Delivery() {
		if (held_)
			unlock();
	}
	Delivery(const Delivery &) = delete;
	Delivery &operator=(const Delivery &) = delete;
	void lock() {
		if (!g_tapping.load(std::memory_order_relaxed)) {
			g_mu.lock_shared();
			// Seen again under the lock, which orders it after set_tap.
			if (!g_tapping.load(std::memory_order_relaxed)) {
				alone_ = false;
				held_ = true;
				return;
			}
			g_mu.unlock_shared();
		}
		g_mu.lock();
		alone_ = true;
		held_ = true;
	}
	void unlock() {
		held_ = false;
		if (alone_)
			g_mu.unlock();
		else
			g_mu.unlock_shared();
	}

private:
	bool alone_ = false;
	bool held_ = false;
};

// A family that exists: the one of an open socket. Under a shared g_mu the
// map must not grow, as operator[] would have it do for a new protocol.
Family &existing_family(int protocol) {
	auto it = g_families.find(protocol);
	if (it == g_families.end())
		bug("netlink: a socket of a family never opened");
	return it->second;
}

// Orders Linux allows and the emulation otherwise never takes (all under
// g_mu): release notices held back after their ports were freed, and the
// members' copies of broadcasts to held groups, each waiting for a test to
// let it through.
struct HeldRelease {
	int protocol;
	uint32_t port;
};
struct HeldCopy {
	SocketImpl *member;
	uint32_t port;
	Packet packet;
};
bool g_hold_releases = false;
std::deque<HeldRelease> g_held_releases;
uint32_t g_held_groups = 0;
std::deque<HeldCopy> g_held_copies;

// `g_mu` held (alone whenever the tap is on).
void tap(const kapi_skb *skb, uint32_t dest, uint32_t group, int status) {
	if (!g_tapping.load(std::memory_order_relaxed))
		return;
	TapRecord r;
	r.sender = skb->portid;
	r.dest = dest;
	r.group = group;
	r.status = status;
	r.bytes = skb->data.data();
	r.len = skb->len;
	g_tap(r);
}

Packet packet_of(const kapi_skb *skb, uint32_t group) {
	Packet p;
	p.sender = skb->portid;
	p.group = group;
	p.bytes.assign(skb->data.begin(), skb->data.begin() + skb->len);
	if (skb->from) {  // a user socket's: the kernel's stay 0
		p.pid = skb->sender.pid;
		p.uid = skb->sender.euid;
		p.gid = skb->sender.gid;
	}
	return p;
}

// Unprivileged sockets may do what the kernel socket's flags allow; before a
// kernel socket exists there is nobody to ask, and everything is allowed.
bool allowed(const Family &f, unsigned flag) { return !f.kernel || (f.kernel->flags & flag); }

// Runs the kernel socket's input on this thread, as netlink_unicast_kernel
// does. Called and returns with `g` held, shared or alone; the callback runs
// without it.
template <class Lock> int deliver_to_kernel(Lock &g, Family &f, kapi_skb *skb) {
	kapi_sock *k = f.kernel;
	if (!k) {
		tap(skb, 0, 0, -ECONNREFUSED);
		kapi_kfree_skb(skb);
		return -ECONNREFUSED;
	}
	// Before the input runs, so that what it sends in turn comes after.
	tap(skb, 0, 0, 0);
	const int len = static_cast<int>(skb->len);
	++k->inflight;
	++t_inputs_running;
	g.unlock();
	k->input(skb);
	g.lock();
	--t_inputs_running;
	// Released only from an input on this thread (the release waits for
	// the others' to end): nobody else can be the last.
	if (k->inflight.fetch_sub(1) == 1 && k->released)
		delete k;
	// A release waiting has counted itself under g_mu held alone, which
	// comes before this look.
	if (g_release_waiters.load() != 0)
		g_inflight_cv.notify_all();
	kapi_kfree_skb(skb);
	return len;
}

// Unicast to a user port, never waiting. `g` held.
int deliver_to_port(Family &f, kapi_skb *skb, uint32_t port) {
	auto it = f.ports.find(port);
	int r;
	if (it == f.ports.end())
		r = -ECONNREFUSED;
	else
		r = it->second->deliver(packet_of(skb, 0));
	tap(skb, port, 0, r);
	const int len = static_cast<int>(skb->len);
	kapi_kfree_skb(skb);
	return r < 0 ? r : len;
}

// Every member of the group but `exclude_port` and the sending socket.
// -ESRCH when nobody got it, -ENOBUFS when some member could not take it.
int broadcast(Family &f, const kapi_skb *skb, uint32_t exclude_port, const SocketImpl *from,
	      uint32_t group) {
	if (group < 1 || group > kGroups)
		return -ESRCH;
	bool delivered = false;
	bool failed = false;
	const uint32_t bit = 1u << (group - 1);
	for (auto &[port, s] : f.ports) {
		if (s == from || port == exclude_port || !(s->groups & bit))
			continue;
		if (g_held_groups & bit) {
			g_held_copies.push_back({s, port, packet_of(skb, group)});
			delivered = true;
			continue;
		}
		const int r = s->deliver(packet_of(skb, group));
		tap(skb, port, group, r);
		if (r == 0)
			delivered = true;
		else
			failed = true;
	}
	if (failed)
		return -ENOBUFS;
	return delivered ? 0 : -ESRCH;
}

kapi_skb *new_skb(std::size_t capacity) {
	auto *skb = new kapi_skb;
	skb->data.assign(capacity, 0);
	++g_skbs;
	return skb;
}

// A user socket's send, with `g` (g_mu) held as the destination needs.
template <class Lock>
int send_from(Lock &g, SocketImpl &self, uint32_t dst_port, uint32_t dst_group, const void *msg,
	      std::size_t len, bool addressed) {
	Family &f = existing_family(self.protocol);
	if ((dst_port || dst_group) && !allowed(f, KAPI_NL_CFG_F_NONROOT_SEND))
		return -EPERM;
	kapi_skb *skb = new_skb(len);
	skb->len = static_cast<uint32_t>(len);
	if (len)
		std::memcpy(skb->data.data(), msg, len);
	skb->portid = self.port;  // the sender is who we are, whatever the header says
	skb->from = self.usock;
	skb->from->refs.fetch_add(1);
	skb->sender = thread_credentials();
	skb->addressed = addressed;
	if (dst_group)
		broadcast(f, skb, dst_port, &self, dst_group);
	const int r =
		dst_port == 0 ? deliver_to_kernel(g, f, skb) : deliver_to_port(f, skb, dst_port);
	return r < 0 ? r : 0;
}

}  // namespace

extern "C" {

struct kapi_sock *kapi_netlink_kernel_create(int protocol, unsigned int groups, unsigned int flags,
					     kapi_input_fn input) {
	if (should_fail(Fault::KernelCreate))
		return nullptr;
	if (groups > kGroups)
		return nullptr;  // the emulation has the default 32 groups only
	std::lock_guard g(g_mu);
	Family &f = g_families[protocol];
	if (f.kernel)
		return nullptr;  // the protocol has its kernel socket
	f.kernel = new kapi_sock{protocol, flags, input};
	return f.kernel;
}

void kapi_netlink_kernel_release(struct kapi_sock *sock) {
	if (!sock)
		return;
	std::unique_lock g(g_mu);
	Family &f = g_families[sock->protocol];
	if (f.kernel == sock)
		f.kernel = nullptr;
	// No input starts from now on; the ones running finish first (a release
	// from inside an input callback cannot wait for itself).
	g_release_waiters.fetch_add(1);
	g_inflight_cv.wait(g, [&] { return sock->inflight.load() <= t_inputs_running; });
	g_release_waiters.fetch_sub(1);
	if (sock->inflight == 0)
		delete sock;
	else
		sock->released = true;
}

struct kapi_skb *kapi_nlmsg_new(uint32_t payload) {
	if (should_fail(Fault::NlmsgNew))
		return nullptr;
	if (payload > (1u << 24))
		return nullptr;
	return new_skb(KAPI_NLMSG_HDRLEN + nlmsg_align(payload));
}

void *kapi_nlmsg_put(struct kapi_skb *skb, uint32_t portid, uint32_t seq, int type,
		     uint32_t payload, int flags) {
	if (!skb || should_fail(Fault::NlmsgPut))
		return nullptr;
	const uint64_t need = KAPI_NLMSG_HDRLEN + static_cast<uint64_t>(nlmsg_align(payload));
	if (skb->len + need > skb->data.size())
		return nullptr;
	uint8_t *h = skb->data.data() + skb->len;
	const uint32_t nlmsg_len = KAPI_NLMSG_HDRLEN + payload;
	const uint16_t t = static_cast<uint16_t>(type);
	const uint16_t fl = static_cast<uint16_t>(flags);
	std::memcpy(h, &nlmsg_len, 4);
	std::memcpy(h + 4, &t, 2);
	std::memcpy(h + 6, &fl, 2);
	std::memcpy(h + 8, &seq, 4);
	std::memcpy(h + 12, &portid, 4);
	std::memset(h + KAPI_NLMSG_HDRLEN + payload, 0, nlmsg_align(payload) - payload);
	skb->len += static_cast<uint32_t>(need);
	return h;
}

void kapi_kfree_skb(struct kapi_skb *skb) {
	if (!skb)
		return;
	if (skb->refs.fetch_sub(1) == 1) {
		usock_put(skb->from);
		delete skb;
		--g_skbs;
	}
}

struct kapi_skb *kapi_skb_get(struct kapi_skb *skb) {
	if (skb)
		skb->refs.fetch_add(1);
	return skb;
}

int kapi_netlink_unicast(struct kapi_sock *sock, struct kapi_skb *skb, uint32_t portid) {
	if (!sock || !skb)
		bug("netlink_unicast without a socket or buffer");
	Delivery g;
	Family &f = existing_family(sock->protocol);
	if (portid == 0)
		return deliver_to_kernel(g, f, skb);
	return deliver_to_port(f, skb, portid);
}

int kapi_netlink_broadcast(struct kapi_sock *sock, struct kapi_skb *skb, uint32_t portid,
			   uint32_t group) {
	if (!sock || !skb)
		bug("netlink_broadcast without a socket or buffer");
	int r;
	{
		std::lock_guard g(g_mu);
		r = broadcast(g_families[sock->protocol], skb, portid, nullptr, group);
	}
	kapi_kfree_skb(skb);
	return r;
}

int kapi_netlink_has_listeners(struct kapi_sock *sock, uint32_t group) {
	if (!sock)
		bug("netlink_has_listeners without a socket");
	if (group < 1 || group > kGroups)
		return 0;
	std::shared_lock g(g_mu);
	for (auto &[port, s] : existing_family(sock->protocol).ports)
		if (s->groups & (1u << (group - 1)))
			return 1;
	return 0;
}

void *kapi_skb_data(struct kapi_skb *skb) { return skb->data.data(); }
uint32_t kapi_skb_len(const struct kapi_skb *skb) { return skb->len; }
uint32_t kapi_skb_portid(const struct kapi_skb *skb) { return skb->portid; }
kapi_skb_fields kapi_skb_view(struct kapi_skb *skb) {
	return {skb->data.data(), skb->len, skb->portid};
}

// The opener's credentials as the socket recorded them at open, and the
// sender's as the message recorded them at send. The kernel's own buffers
// have neither.
void kapi_skb_creds(const struct kapi_skb *skb, uint32_t *pid, uint32_t *uid, uint32_t *gid) {
	if (!skb->from) {
		*pid = *uid = *gid = 0;
		return;
	}
	*pid = skb->sender.pid;
	*uid = skb->sender.euid;
	*gid = skb->sender.gid;
}

int kapi_skb_opener(const struct kapi_skb *skb, uint32_t *uid, uint32_t *gid) {
	if (!skb->from)
		return -1;
	*uid = skb->from->opener.euid;
	*gid = skb->from->opener.gid;
	return 0;
}

int kapi_skb_opener_in_group(const struct kapi_skb *skb, uint32_t gid) {
	if (!skb->from)
		return 0;
	const auto &g = skb->from->opener.groups;
	return std::find(g.begin(), g.end(), gid) != g.end();
}

int kapi_netlink_capable_net_admin(const struct kapi_skb *skb) {
	if (!skb || !skb->from)
		bug("netlink_capable without a user sender");
	// A sender that names the destination itself is taken at its word;
	// one that only writes (a setuid program's stdout) is asked about the
	// socket's opener too.
	return (skb->addressed || skb->from->opener.net_admin) && skb->sender.net_admin ? 1 : 0;
}

uint32_t kapi_skb_sock_uid(const struct kapi_skb *skb) {
	if (!skb || !skb->from)
		bug("sock_i_uid without a user sender");
	return skb->from->opener.euid;
}

struct kapi_usock *kapi_skb_sock_hold(const struct kapi_skb *skb) {
	if (!skb || !skb->from)
		bug("sock_hold without a user sender");
	skb->from->refs.fetch_add(1);
	return skb->from;
}

void kapi_sock_put(struct kapi_usock *sk) {
	if (!sk)
		bug("sock_put of no socket");
	usock_put(sk);
}

int kapi_sock_queue_rcv_skb(struct kapi_usock *sk, struct kapi_skb *skb) {
	if (!sk || !skb)
		bug("sock_queue_rcv_skb without a socket or buffer");
	int r = 0;
	{
		Delivery g;
		// A closed socket's queue is purged with it: taken, never read.
		if (SocketImpl *s = sk->impl) {
			r = s->deliver(packet_of(skb, 0));
			tap(skb, s->port, 0, r);
			if (r < 0)
				r = -ENOMEM;
		}
	}
	kapi_kfree_skb(skb);
	return r;
}

int kapi_netlink_notifier_register(int protocol, kapi_release_fn fn) {
	if (should_fail(Fault::NotifierRegister))
		return -1;
	std::lock_guard g(g_mu);
	if (g_notifier)
		return -1;
	g_notifier_protocol = protocol;
	g_notifier = fn;
	return 0;
}

void kapi_netlink_notifier_unregister(void) {
	// Notifications are made under g_mu: none runs after this returns.
	std::lock_guard g(g_mu);
	g_notifier = nullptr;
	g_notifier_protocol = -1;
}

}  // extern "C"

namespace klumo::sim {

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Socket> Socket::open(int protocol, uint32_t port, int *err) {
	return open(protocol, port, Sink{}, static_cast<uint32_t>(::getpid()), err);
}

std::unique_ptr<Socket> Socket::open(int protocol, uint32_t port, Sink sink, uint32_t autobind_hint,
				     int *err) {
	auto impl = std::make_unique<Impl>();
	impl->protocol = protocol;
	impl->sink = std::move(sink);
	auto *usock = new kapi_usock;
	usock->impl = impl.get();
	usock->opener = thread_credentials();
	impl->usock = usock;
	std::lock_guard g(g_mu);
	Family &f = g_families[protocol];
	if (port == 0) {
		// Autobind, as netlink does: the hint (the process id) first, then
		// negative ports counting down from -4097.
		port = autobind_hint;
		while (port == 0 || f.ports.count(port)) {
			port = static_cast<uint32_t>(f.rover--);
			if (f.rover > kAutobindRoverStart)
				f.rover = kAutobindRoverStart;
		}
	} else if (f.ports.count(port)) {
		if (err)
			*err = -EADDRINUSE;
		usock_put(usock);
		return nullptr;
	}
	impl->port = port;
	f.ports[port] = impl.get();
	if (err)
		*err = 0;
	return std::unique_ptr<Socket>(new Socket(std::move(impl)));
}

Socket::~Socket() {
	std::lock_guard g(g_mu);
	Family &f = g_families[impl_->protocol];
	f.ports.erase(impl_->port);
	impl_->usock->impl = nullptr;
	usock_put(impl_->usock);
	std::erase_if(g_held_copies, [&](const HeldCopy &c) { return c.member == impl_.get(); });
	if (g_hold_releases) {
		g_held_releases.push_back({impl_->protocol, impl_->port});
		return;
	}
	// Before the lock goes, so that no new socket can take the port and
	// speak before the owner of the notifier has heard of the release
	// (unless a test holds the notice back, as Linux may).
	if (g_notifier && g_notifier_protocol == impl_->protocol) {
		AtomicSection atomic;
		g_notifier(impl_->port);
	}
}

uint32_t Socket::port() const { return impl_->port; }

int Socket::bind_groups(uint32_t mask) {
	std::lock_guard g(g_mu);
	if (mask && !allowed(g_families[impl_->protocol], KAPI_NL_CFG_F_NONROOT_RECV))
		return -EPERM;
	impl_->groups = mask;
	return 0;
}

int Socket::send(uint32_t dst_port, uint32_t dst_group, const void *msg, std::size_t len) {
	return send_to(dst_port, dst_group, msg, len, true);
}

int Socket::write(const void *msg, std::size_t len) { return send_to(0, 0, msg, len, false); }

int Socket::send_to(uint32_t dst_port, uint32_t dst_group, const void *msg, std::size_t len,
		    bool addressed) {
	if (dst_group > kGroups || (len && !msg) || len > kDefaultRcvbuf)
		return -EINVAL;
	// A broadcast holds g_mu alone: every member sees broadcasts in one
	// order, and a held group's copies are put by.
	if (dst_group) {
		std::unique_lock g(g_mu);
		return send_from(g, *impl_, dst_port, dst_group, msg, len, addressed);
	}
	Delivery g;
	return send_from(g, *impl_, dst_port, 0, msg, len, addressed);
}

std::optional<Packet> Socket::recv(std::chrono::milliseconds wait) {
	std::unique_lock g(impl_->qmu);
	if (!impl_->qcv.wait_for(g, wait, [&] { return !impl_->queue.empty(); }))
		return std::nullopt;
	Packet p = std::move(impl_->queue.front());
	impl_->queue.pop_front();
	impl_->queued_bytes -= p.bytes.size();
	return p;
}

std::size_t Socket::queued() const {
	std::lock_guard g(impl_->qmu);
	return impl_->queue.size();
}

void Socket::set_rcvbuf(std::size_t bytes) {
	std::lock_guard g(impl_->qmu);
	impl_->rcvbuf = bytes;
}

std::size_t skbs_live() { return g_skbs.load(); }

void hold_releases(bool on) {
	std::lock_guard g(g_mu);
	g_hold_releases = on;
}

std::size_t run_held_releases() {
	std::lock_guard g(g_mu);
	std::size_t n = 0;
	for (; !g_held_releases.empty(); ++n) {
		const HeldRelease r = g_held_releases.front();
		g_held_releases.pop_front();
		if (g_notifier && g_notifier_protocol == r.protocol) {
			AtomicSection atomic;
			g_notifier(r.port);
		}
	}
	return n;
}

void hold_group(uint32_t group, bool on) {
	if (group < 1 || group > kGroups)
		bug("hold_group: no such group");
	std::lock_guard g(g_mu);
	const uint32_t bit = 1u << (group - 1);
	g_held_groups = on ? g_held_groups | bit : g_held_groups & ~bit;
}

std::vector<uint32_t> held_copies() {
	std::lock_guard g(g_mu);
	std::vector<uint32_t> ports;
	for (const HeldCopy &c : g_held_copies)
		ports.push_back(c.port);
	return ports;
}

int deliver_held(uint32_t port) {
	std::lock_guard g(g_mu);
	auto it = std::find_if(g_held_copies.begin(), g_held_copies.end(),
			       [&](const HeldCopy &c) { return c.port == port; });
	if (it == g_held_copies.end())
		return -ESRCH;
	HeldCopy c = std::move(*it);
	g_held_copies.erase(it);
	return c.member->deliver(c.packet);
}

void set_tap(Tap t) {
	std::lock_guard g(g_mu);
	g_tap = std::move(t);
	g_tapping.store(static_cast<bool>(g_tap), std::memory_order_relaxed);
}

}  // namespace klumo::sim
