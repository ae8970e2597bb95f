/*
 * Waits for full sockets to gain room and calls writable on their Receiver. watch arms a socket
 * for a single event, keyed by a number that run looks up in watched_, and forget removes it. mu_
 * guards that map, whose weak pointers do not keep a Receiver alive.
 */
#include "congestion.h"

#include <cerrno>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "receiver.h"

namespace klumo::sim::server {

Congestion::Congestion() {
	epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
	wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (epoll_fd_ < 0 || wake_fd_ < 0)
		return;  // full sockets then stay shown full: senders ask
	epoll_event ev{};
	ev.events = EPOLLIN;
	// Zero marks the wake descriptor; receivers' ids start at 1, so the two cannot be confused.
	ev.data.u64 = 0;
	epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
	thread_ = std::thread([this] { run(); });
}

Congestion::~Congestion() {
	if (thread_.joinable()) {
		const uint64_t one = 1;
		(void)!write(wake_fd_, &one, sizeof one);
		thread_.join();
	}
	if (wake_fd_ >= 0)
		close(wake_fd_);
	if (epoll_fd_ >= 0)
		close(epoll_fd_);
}

void Congestion::watch(const std::shared_ptr<Receiver> &r, int fd) {
	if (!thread_.joinable())
		return;
	std::lock_guard g(mu_);
	if (!r->registered) {
		r->watch_id = next_id_++;
		watched_[r->watch_id] = r;
	}
	epoll_event ev{};
	ev.events = EPOLLOUT | EPOLLONESHOT;
	ev.data.u64 = r->watch_id;
	// After its one event a socket stays in the set disarmed, so a later watch re-arms it with MOD
	// under the same id.
	if (epoll_ctl(epoll_fd_, r->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0)
		r->registered = true;
	else if (!r->registered)
		watched_.erase(r->watch_id);
}

void Congestion::forget(Receiver &r, int fd) {
	if (!r.registered)
		return;
	std::lock_guard g(mu_);
	epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
	watched_.erase(r.watch_id);
	r.registered = false;
}

void Congestion::run() {
	epoll_event evs[32];
	for (;;) {
		const int n = epoll_wait(epoll_fd_, evs, 32, -1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return;
		for (int i = 0; i < n; ++i) {
			if (evs[i].data.u64 == 0)
				return;  // the daemon stops
			std::shared_ptr<Receiver> r;
			{
				std::lock_guard g(mu_);
				auto it = watched_.find(evs[i].data.u64);
				if (it != watched_.end())
					r = it->second.lock();
			}
			// mu_ is released by now: watch takes it with r's lock already held, so the opposite
			// order here could deadlock.
			if (r)
				r->writable();
		}
	}
}

}  // namespace klumo::sim::server
