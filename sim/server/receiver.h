// Delivery to one client's socket, and what happens when it is full. As a
// netlink socket's receive queue, the client's socket never waits: past its
// size a message fails the unicast of a sender that waits for the result
// (-EAGAIN), and is otherwise lost and reported to the receiver as an
// overrun (an OVERRUN packet in its stream where the loss happened;
// libklumo's receive then fails once with ENOBUFS). The socket is made
// twice the size the client asked for, and the second half is room for
// quiet sends only: those a client made without waiting, because the port
// map showed the port not full a moment before. Once past its size, the map
// shows the port full, so that senders ask; the Congestion watcher clears
// that once the queue is back under half the size asked for.
#ifndef KLUMO_SIM_SERVER_RECEIVER_H
#define KLUMO_SIM_SERVER_RECEIVER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol.h"
#include "sim.h"

namespace klumo::sim::server {

class Congestion;
class PortMap;

class Receiver : public std::enable_shared_from_this<Receiver> {
public:
	// Takes the client's delivery socket as sized by the client.
	Receiver(int fd, PortMap &ports, Congestion &watch);
	Receiver(const Receiver &) = delete;
	Receiver &operator=(const Receiver &) = delete;

	// The port its socket was bound to, once known.
	void set_port(uint32_t port) { port_.store(port); }
	// Each DELIVER carries its sender's credentials (KLUMO_SIM_F_CREDS);
	// set before the socket it serves opens.
	void want_credentials() { creds_ = true; }

	// The socket's sink: called on the sending thread with the family's
	// lock held. 0, -EAGAIN (full), -EMSGSIZE or -ECONNREFUSED (gone).
	int deliver(const Packet &p);
	// The watcher's word: the socket has room again.
	void writable();
	// Before the descriptor closes: nothing touches it after this.
	void close();

	// Set on the thread serving a connection while it runs a send whose
	// unicast result its client waits for: a full receiver fails that
	// unicast rather than count a loss.
	static thread_local bool sender_waits;

	uint64_t watch_id = 0;    // the watcher's name for it, under its lock
	bool registered = false;  // in the watcher's set; under mu_

private:
	int deliver_locked(const Packet &p, bool told, bool quiet);
	int send_deliver(const Packet &p);
	int send_counted(const klumo_sim_msg &m, const std::vector<uint8_t> *body,
			 const klumo_sim_creds *creds);
	bool below_size();
	bool surely_below_size() const;
	void full(bool told);
	int send_overrun();

	const int fd_;
	int size_ = 0;  // what the client asked for, in the socket's own bytes
	bool creds_ = false;
	std::atomic<uint32_t> port_{0};
	// At least what the socket holds, in SIOCOUTQ's units: what the last
	// look found plus the most each send since can have added. While it is
	// under the size, a delivery needs no look of its own.
	std::atomic<int64_t> bound_{0};
	PortMap &ports_;
	Congestion &watch_;
	std::mutex mu_;
	// Some state below is set: deliveries take the lock.
	std::atomic<bool> attention_{false};
	bool full_ = false;         // the map shows it full, the watcher waits for room
	bool overrun_ = false;      // a frame was lost; the OVERRUN not yet queued
	bool marker_last_ = false;  // the OVERRUN is the last thing queued
	bool closed_ = false;
};

}  // namespace klumo::sim::server

#endif
