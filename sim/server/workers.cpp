#include "workers.h"

#include <cerrno>
#include <system_error>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "connection.h"

namespace klumo::sim::server {

namespace {

// Kept however quiet the daemon is: one to run input, one waiting beside it,
// so that a lone client never waits for a thread to start.
constexpr std::size_t kKept = 2;
// How long a worker beyond those waits for input before it ends.
constexpr int kIdleMs = 2000;

}  // namespace

Workers::Workers() {
	epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
	if (epoll_fd_ < 0)
		throw std::system_error(errno, std::generic_category(), "epoll_create1");
	stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (stop_fd_ < 0) {
		const int err = errno;
		close(epoll_fd_);
		throw std::system_error(err, std::generic_category(), "eventfd");
	}
	// Level-triggered and never read: once written, every worker sees it.
	epoll_event ev{};
	ev.events = EPOLLIN;
	ev.data.ptr = nullptr;
	epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev);
	std::lock_guard g(mu_);
	for (std::size_t i = 0; i < kKept; ++i)
		spawn();
}

Workers::~Workers() {
	drain();
	{
		std::lock_guard g(mu_);
		stopping_ = true;
	}
	const uint64_t one = 1;
	(void)!write(stop_fd_, &one, sizeof one);
	// No worker starts another once stopping_ is set.
	std::list<std::thread> all;
	{
		std::lock_guard g(mu_);
		all.splice(all.end(), threads_);
		all.splice(all.end(), retired_);
	}
	for (std::thread &t : all)
		t.join();
	close(stop_fd_);
	close(epoll_fd_);
}

void Workers::add(Connection &c) {
	std::lock_guard g(mu_);
	if (threads_.empty() && !spawn())
		throw std::system_error(EAGAIN, std::generic_category(), "no worker");
	epoll_event ev{};
	ev.events = EPOLLIN | EPOLLONESHOT;
	ev.data.ptr = &c;
	++serving_;
	if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd(), &ev) != 0) {
		--serving_;
		throw std::system_error(errno, std::generic_category(), "epoll_ctl");
	}
}

void Workers::wait_finished(const Connection &c) {
	std::unique_lock g(mu_);
	finished_cv_.wait(g, [&] { return c.finished(); });
}

void Workers::drain() {
	std::unique_lock g(mu_);
	finished_cv_.wait(g, [&] { return serving_ == 0; });
}

std::size_t Workers::threads() {
	std::lock_guard g(mu_);
	return threads_.size();
}

// mu_ held. False when no thread could start.
bool Workers::spawn() {
	if (stopping_)
		return false;
	for (std::thread &t : retired_)
		t.join();  // each has let go of mu_ and is ending
	retired_.clear();
	const Self self = threads_.emplace(threads_.end());
	idle_.fetch_add(1);
	try {
		*self = std::thread([this, self] { run(self); });
	} catch (const std::system_error &) {
		idle_.fetch_sub(1);
		threads_.erase(self);
		return false;
	}
	return true;
}

void Workers::run(Self self) {
	Connection::Batch batch;
	for (;;) {
		epoll_event ev;
		const int n = epoll_wait(epoll_fd_, &ev, 1, kIdleMs);
		if (n < 0 && errno == EINTR)
			continue;
		if (n == 0 && retire(self))
			return;
		if (n <= 0)
			continue;
		if (!ev.data.ptr)
			return;  // the daemon stops
		// The last waiting worker takes work: another waits in its place,
		// however long this input sleeps.
		if (idle_.fetch_sub(1) == 1) {
			std::lock_guard g(mu_);
			spawn();
		}
		auto *c = static_cast<Connection *>(ev.data.ptr);
		c->take();
		if (c->input(batch)) {
			// Counted waiting first: the client's next request, which
			// may follow the re-arm at once, finds a worker to take it
			// and starts no new one.
			idle_.fetch_add(1);
			// Level-triggered: what came meanwhile wakes a worker at once.
			c->hand_over([&](int fd) {
				ev.events = EPOLLIN | EPOLLONESHOT;
				epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
			});
			continue;
		}
		epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd(), nullptr);
		c->finish();
		{
			std::lock_guard g(mu_);
			--serving_;
			finished_cv_.notify_all();
		}
		idle_.fetch_add(1);
	}
}

// After a wait that found nothing: true when this worker is one too many
// and has ended its part, leaving another waiting.
bool Workers::retire(Self self) {
	std::lock_guard g(mu_);
	if (threads_.size() <= kKept || stopping_)
		return false;
	int idle = idle_.load();
	do {
		if (idle < 2)
			return false;
	} while (!idle_.compare_exchange_weak(idle, idle - 1));
	retired_.splice(retired_.end(), threads_, self);
	return true;
}

}  // namespace klumo::sim::server
