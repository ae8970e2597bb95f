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

struct kapi_skb {
	std::atomic<int> refs{1};
	uint32_t portid = 0;  // NETLINK_CB(skb).portid: who sent it
	// NETLINK_CB(skb).creds, and the sending socket's opener (none for the
	// kernel's own buffers).
	klumo::sim::Credentials creds;
	std::shared_ptr<const klumo::sim::Credentials> opener;
	std::vector<uint8_t> data;  // capacity is the buffer's size
	uint32_t len = 0;
};

struct kapi_sock {
	int protocol;
	unsigned flags;
	kapi_input_fn input;
	int inflight = 0;       // input callbacks running
	bool released = false;  // freed by the last callback to return
};

struct klumo::sim::Socket::Impl {
	int protocol = 0;
	std::shared_ptr<const Credentials> opener;  // the opening thread's
	uint32_t port = 0;
	uint32_t groups = 0;
	Sink sink;  // empty: the queue below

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

// One lock for the whole family: ports, groups, the kernel sockets and the
// notifier. Deliveries to user sockets happen under it (they never block);
// input callbacks run outside it.
std::mutex g_mu;
std::condition_variable g_inflight_cv;
std::map<int, Family> g_families;
int g_notifier_protocol = -1;
kapi_release_fn g_notifier = nullptr;

thread_local int t_inputs_running = 0;

// The tap: read only under g_mu; the flag spares the untapped path even the
// check of an empty function.
Tap g_tap;
std::atomic<bool> g_tapping{false};

// `g_mu` held.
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
	if (skb->opener) {  // a user socket's: the kernel's stay 0
		p.pid = skb->creds.pid;
		p.uid = skb->creds.euid;
		p.gid = skb->creds.gid;
	}
	return p;
}

// Unprivileged sockets may do what the kernel socket's flags allow; before a
// kernel socket exists there is nobody to ask, and everything is allowed.
bool allowed(const Family &f, unsigned flag) { return !f.kernel || (f.kernel->flags & flag); }

// Runs the kernel socket's input on this thread, as netlink_unicast_kernel
// does. Called and returns with `g` held; the callback runs without it.
int deliver_to_kernel(std::unique_lock<std::mutex> &g, Family &f, kapi_skb *skb) {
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
	if (--k->inflight == 0 && k->released)
		delete k;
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

}  // namespace

extern "C" {

struct kapi_sock *kapi_netlink_kernel_create(int protocol, unsigned int groups,
                                             unsigned int flags, kapi_input_fn input) {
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
	g_inflight_cv.wait(g, [&] { return sock->inflight <= t_inputs_running; });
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
	std::unique_lock g(g_mu);
	Family &f = g_families[sock->protocol];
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
	std::lock_guard g(g_mu);
	for (auto &[port, s] : g_families[sock->protocol].ports)
		if (s->groups & (1u << (group - 1)))
			return 1;
	return 0;
}

void *kapi_skb_data(struct kapi_skb *skb) { return skb->data.data(); }
uint32_t kapi_skb_len(const struct kapi_skb *skb) { return skb->len; }
uint32_t kapi_skb_portid(const struct kapi_skb *skb) { return skb->portid; }

void kapi_skb_creds(const struct kapi_skb *skb, uint32_t *pid, uint32_t *uid, uint32_t *gid) {
	*pid = skb->creds.pid;
	*uid = skb->creds.euid;
	*gid = skb->creds.gid;
}

int kapi_skb_opener(const struct kapi_skb *skb, uint32_t *uid, uint32_t *gid) {
	if (!skb->opener)
		return -1;
	*uid = skb->opener->euid;
	*gid = skb->opener->gid;
	return 0;
}

int kapi_skb_opener_in_group(const struct kapi_skb *skb, uint32_t gid) {
	if (!skb->opener)
		return 0;
	const auto &g = skb->opener->groups;
	return std::find(g.begin(), g.end(), gid) != g.end();
}

// netlink_capable: the opener had it and the sending thread has it.
int kapi_netlink_capable(const struct kapi_skb *skb, int cap) {
	if (cap != KAPI_CAP_NET_ADMIN || !skb->opener || !skb->opener->net_admin)
		return 0;
	return thread_credentials().net_admin ? 1 : 0;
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

std::unique_ptr<Socket> Socket::open(int protocol, uint32_t port, Sink sink,
                                     uint32_t autobind_hint, int *err) {
	auto impl = std::make_unique<Impl>();
	impl->protocol = protocol;
	impl->opener = std::make_shared<const Credentials>(thread_credentials());
	impl->sink = std::move(sink);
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
	// Before the lock goes, so that no new socket can take the port and
	// speak before the owner of the notifier has heard of the release.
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
	if (dst_group > kGroups || (len && !msg) || len > kDefaultRcvbuf)
		return -EINVAL;
	std::unique_lock g(g_mu);
	Family &f = g_families[impl_->protocol];
	if ((dst_port || dst_group) && !allowed(f, KAPI_NL_CFG_F_NONROOT_SEND))
		return -EPERM;
	kapi_skb *skb = new_skb(len);
	skb->len = static_cast<uint32_t>(len);
	if (len)
		std::memcpy(skb->data.data(), msg, len);
	skb->portid = impl_->port;  // the sender is who we are, whatever the header says
	skb->creds = thread_credentials();
	skb->opener = impl_->opener;
	if (dst_group)
		broadcast(f, skb, dst_port, impl_.get(), dst_group);
	const int r = dst_port == 0 ? deliver_to_kernel(g, f, skb) : deliver_to_port(f, skb, dst_port);
	return r < 0 ? r : 0;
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

void set_tap(Tap t) {
	std::lock_guard g(g_mu);
	g_tap = std::move(t);
	g_tapping.store(static_cast<bool>(g_tap), std::memory_order_relaxed);
}

}  // namespace klumo::sim
