// The threads that serve the daemon's connections. One epoll set holds every
// connection with nothing to run; a worker waiting on it takes the next one
// that has input, and the connection leaves the set until its input has run,
// so one client's packets run in order, each to its end on one thread, as a
// kernel runs a netlink sender's input in the sender's own context. Input
// may sleep there (a kernel handler takes a mutex or waits), and so the pool
// grows whenever its last waiting worker takes work, and shrinks again as
// workers find nothing to do: idle connections cost no thread.
#ifndef KLUMO_SIM_SERVER_WORKERS_H
#define KLUMO_SIM_SERVER_WORKERS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>

namespace klumo::sim::server {

class Connection;

class Workers {
public:
	// Throws std::system_error when not even the epoll set can be made.
	Workers();
	// Waits until every connection it serves has finished (drain()).
	~Workers();
	Workers(const Workers &) = delete;
	Workers &operator=(const Workers &) = delete;

	// Serves `c` from now on, until it ends and is finished(). Throws
	// std::system_error when no thread can serve it (it is then still the
	// caller's, never touched).
	void add(Connection &c);
	// Waits until `c`, one it serves, has finished.
	void wait_finished(const Connection &c);
	// Waits until every connection it serves has finished: stop() them
	// first to have them end.
	void drain();
	// Threads it runs now.
	std::size_t threads();

private:
	using Self = std::list<std::thread>::iterator;
	bool spawn();
	void run(Self self);
	bool retire(Self self);

	int epoll_fd_ = -1;
	int stop_fd_ = -1;
	std::mutex mu_;
	std::condition_variable finished_cv_;
	std::list<std::thread> threads_;  // under mu_
	std::list<std::thread> retired_;  // under mu_: to join
	std::size_t serving_ = 0;         // connections added and not finished; under mu_
	bool stopping_ = false;           // under mu_
	// Workers waiting for input, or about to.
	std::atomic<int> idle_{0};
};

}  // namespace klumo::sim::server

#endif
