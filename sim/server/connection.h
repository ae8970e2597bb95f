// One client connection: one netlink socket of the emulated family
// (protocol.h). Its input runs on whichever thread serves it, one batch at a
// time: the daemon's workers (workers.h), or the caller's for tests.
#ifndef KLUMO_SIM_SERVER_CONNECTION_H
#define KLUMO_SIM_SERVER_CONNECTION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <sys/socket.h>
#include <sys/types.h>

#include "protocol.h"
#include "sim.h"

namespace klumo::sim::server {

class Congestion;
class PortMap;
class Receiver;
class TapHub;

// What every connection of one daemon shares.
struct Hub {
	TapHub &taps;
	PortMap &ports;
	Congestion &congestion;
};

class Connection {
public:
	// Room for the packets one receive takes: a client that sends without
	// waiting has several queued, and one system call takes them all. A
	// serving thread's, not a connection's: idle connections hold none.
	static constexpr unsigned kBatch = 8;
	struct Batch {
		// Left uninitialised: pages no packet reached are never touched.
		std::unique_ptr<uint8_t[]> bufs{new uint8_t[kBatch * KLUMO_SIM_MAX_PACKET]};
		struct alignas(cmsghdr) Control {
			char bytes[CMSG_SPACE(4 * sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
		};
		Control controls[kBatch];
		iovec iovs[kBatch];
		mmsghdr msgs[kBatch];
	};

	// Takes `fd`, the accepted connection of a client of `uid`.
	Connection(Hub &hub, int fd, uid_t uid) : hub_(hub), fd_(fd), uid_(uid) {}
	// Destroyed once finished(), or never served.
	~Connection();
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	// Serves on the calling thread until the client hangs up or breaks the
	// protocol, then releases everything: for tests and fuzzers.
	void serve();

	// What a pool of threads calls, one thread at a time and never two at
	// once. input() runs what the client has sent, without waiting for
	// more; false when the connection ended, and then finish() releases it,
	// after which the serving thread touches it no more.
	int fd() const { return fd_; }
	bool input(Batch &b);
	void finish();
	// The hand-over between a pool's threads: what `offer` does with the
	// descriptor (it makes the connection another thread's to take) comes
	// before all that follows the next take().
	template <class Fn> void hand_over(Fn offer) {
		std::lock_guard g(fd_mu_);
		offer(fd_);
	}
	void take() { std::lock_guard g(fd_mu_); }

	// Wakes the serving thread; its descriptor may already be closed.
	void stop();
	// It holds nothing of its user's any more.
	bool done() const { return done_.load(); }
	// Nothing touches it any more: it may be destroyed.
	bool finished() const { return finished_.load(); }
	uid_t uid() const { return uid_; }

private:
	int handle_batch(Batch &b, bool wait);
	void keep_only_claimable_descriptors(Batch &b, int got);
	bool handle_one(uint8_t *data, msghdr &mh, unsigned len);
	void stand_for_sender(msghdr &mh);
	void stand_for(Credentials c);
	void take_credentials();
	int32_t start_tap(int fd, std::size_t n, bool truncated);
	int32_t bind(const klumo_sim_msg &m, int fd, std::size_t n, bool truncated);

	Hub &hub_;
	std::mutex fd_mu_;  // fd_ is closed by the serving thread, shut down by stop()
	int fd_;
	int deliver_fd_ = -1;
	int tap_fd_ = -1;
	uid_t uid_;
	bool started_ = false;
	bool streaming_ = false;  // the last request was a quiet send
	ucred sender_{};          // whom the kernel's input stands for now
	Credentials creds_;       // what a check of that sender finds
	uint64_t creds_id_ = 0;
	std::shared_ptr<Receiver> receiver_;
	std::unique_ptr<Socket> socket_;
	std::atomic<bool> done_{false};
	std::atomic<bool> finished_{false};
};

}  // namespace klumo::sim::server

#endif
