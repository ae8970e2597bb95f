// One client connection: one netlink socket of the emulated family, served
// by a thread of its own (protocol.h).
#ifndef KLUMO_SIM_SERVER_CONNECTION_H
#define KLUMO_SIM_SERVER_CONNECTION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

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
	// Takes `fd`, the accepted connection of a client of `uid`.
	Connection(Hub &hub, int fd, uid_t uid) : hub_(hub), fd_(fd), uid_(uid) {}
	~Connection();
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	// Serves on a thread of its own; throws std::system_error when no
	// thread can be started (the descriptor is then still the caller's).
	void start();
	// Serves on the calling thread until the client hangs up or breaks the
	// protocol, then releases everything: for tests and fuzzers.
	void serve();
	// Wakes the serving thread; its descriptor may already be closed.
	void stop();
	bool done() const { return done_.load(); }
	uid_t uid() const { return uid_; }

private:
	// Room for the packets one receive takes: a client that sends without
	// waiting has several queued, and one system call takes them all.
	static constexpr unsigned kBatch = 8;
	struct Batch {
		// Left uninitialised: an idle connection's pages are never touched.
		std::unique_ptr<uint8_t[]> bufs{new uint8_t[kBatch * KLUMO_SIM_MAX_PACKET]};
		struct alignas(cmsghdr) Control {
			char bytes[CMSG_SPACE(4 * sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
		};
		Control controls[kBatch];
		iovec iovs[kBatch];
		mmsghdr msgs[kBatch];
	};

	bool handle_batch(Batch &b);
	void keep_only_claimable_descriptors(Batch &b, int got);
	bool handle_one(uint8_t *data, msghdr &mh, unsigned len);
	void stand_for_sender(msghdr &mh);
	int32_t start_tap(int fd, std::size_t n, bool truncated);
	int32_t bind(const klumo_sim_msg &m, int fd, std::size_t n, bool truncated);

	Hub &hub_;
	std::mutex fd_mu_;  // fd_ is closed by the serving thread, shut down by stop()
	int fd_;
	int deliver_fd_ = -1;
	int tap_fd_ = -1;
	uid_t uid_;
	ucred sender_{};  // whom the thread stands for now
	std::shared_ptr<Receiver> receiver_;
	std::unique_ptr<Socket> socket_;
	std::thread thread_;
	std::atomic<bool> done_{false};
};

}  // namespace klumo::sim::server

#endif
