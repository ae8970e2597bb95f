/*
 * Fans each record out to the registered descriptors, installing the family's tap with the first
 * and clearing it with the last. Where both locks are held, admin_mu_ is taken before mu_.
 */
#include "tap_hub.h"

#include <ctime>

#include <sys/socket.h>

#include "protocol.h"

namespace klumo::sim::server {

TapHub::~TapHub() {
	std::lock_guard admin(admin_mu_);
	std::lock_guard g(mu_);
	if (!taps_.empty())
		set_tap({});
}

void TapHub::add(int fd) {
	std::lock_guard admin(admin_mu_);
	bool first;
	{
		std::lock_guard g(mu_);
		first = taps_.empty();
		taps_.push_back({fd, 0});
	}
	if (first)
		set_tap([this](const TapRecord &r) { publish(r); });
}

void TapHub::remove(int fd) {
	std::lock_guard admin(admin_mu_);
	bool last;
	{
		std::lock_guard g(mu_);
		const std::size_t before = taps_.size();
		taps_.remove_if([fd](const Tap &t) { return t.fd == fd; });
		last = before != 0 && taps_.empty();
	}
	// mu_ is released by now: publish takes it under the family's lock, and set_tap returns only
	// once no old call runs.
	if (last)
		set_tap({});
}

// With the family's lock held: one non-blocking write per tap, so a slow
// tap loses records rather than holding up the bus.
void TapHub::publish(const TapRecord &r) {
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	std::lock_guard g(mu_);
	for (Tap &t : taps_) {
		klumo_sim_msg m{KLUMO_SIM_FRAME, r.sender, r.group, r.status};
		// Carries the losses since this tap's last successful send: after three failures the next
		// record says 3, and its success resets the count.
		klumo_sim_tap x{r.dest, t.dropped,
				static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec};
		iovec iov[3] = {
			{&m, sizeof m}, {&x, sizeof x}, {const_cast<uint8_t *>(r.bytes), r.len}};
		msghdr mh{};
		mh.msg_iov = iov;
		mh.msg_iovlen = r.len ? 3 : 2;
		if (sendmsg(t.fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
			t.dropped = 0;
		else if (t.dropped != UINT32_MAX)
			++t.dropped;
	}
}

}  // namespace klumo::sim::server
