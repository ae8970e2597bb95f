// Watches full client sockets for room (one thread and one epoll set for
// the daemon), and tells their Receiver when it comes.
#ifndef KLUMO_SIM_SERVER_CONGESTION_H
#define KLUMO_SIM_SERVER_CONGESTION_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace klumo::sim::server {

class Receiver;

class Congestion {
public:
	Congestion();
	~Congestion();
	Congestion(const Congestion &) = delete;
	Congestion &operator=(const Congestion &) = delete;

	// Tells `r` once `fd` is writable, once. With r's lock held.
	void watch(const std::shared_ptr<Receiver> &r, int fd);
	// No word for `r` after this. With r's lock held, before fd closes.
	void forget(Receiver &r, int fd);

private:
	void run();

	int epoll_fd_ = -1;
	int wake_fd_ = -1;
	std::mutex mu_;
	uint64_t next_id_ = 1;
	std::map<uint64_t, std::weak_ptr<Receiver>> watched_;
	std::thread thread_;
};

}  // namespace klumo::sim::server

#endif
