/*
 * A stand-in for klumo-sim, speaking its wire on a temporary socket: binds
 * ports, routes unicast and group messages between its clients, stamps the
 * sender's port, and lets a test refuse ports, fail sends and push raw
 * packets onto a client's delivery socket. There is no kernel behind it:
 * messages to port 0 are recorded and answered, not delivered.
 */
#ifndef KLUMO_TESTS_FAKE_DAEMON_H
#define KLUMO_TESTS_FAKE_DAEMON_H

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace klumo::testing {

class FakeDaemon {
public:
	struct Sent {
		uint32_t from_port;
		uint32_t port;             /* destination port of the SEND */
		uint32_t group;            /* destination group number, 0 for unicast */
		std::vector<uint8_t> body; /* the netlink message as sent */
	};

	/* Listens on `path`, or on a fresh temporary one. */
	explicit FakeDaemon(const std::string &path = {});
	~FakeDaemon();
	const std::string &path() const { return path_; }

	/* BIND of this port is answered with -EADDRINUSE. */
	void refuse_port(uint32_t port);
	/* Unicasts to the kernel (port 0) get no answer at all. */
	void set_kernel_silent(bool silent);
	/* SEND answers carry this status (0: deliver normally). */
	void set_send_status(int32_t status);
	/* Writes raw bytes onto the delivery socket of a bound port. */
	bool inject(uint32_t port, const void *data, size_t len);
	std::vector<Sent> sent();
	std::vector<uint32_t> bound_ports();
	size_t connections();

private:
	struct Client {
		int conn = -1;
		int delivery = -1;
		uint32_t port = 0;
		uint32_t groups = 0;
		bool bound = false;
	};
	void run();
	void handle(Client &c);
	void drop(Client &c);

	std::string dir_, path_;
	int listen_fd_ = -1;
	int wake_[2] = {-1, -1};
	std::thread thread_;
	std::mutex mu_;
	std::vector<Client> clients_;
	std::set<uint32_t> refused_;
	int32_t send_status_ = 0;
	bool kernel_silent_ = false;
	std::vector<Sent> sent_;
};

/* A socket file at `path` that nobody listens on: what a daemon that is
 * gone leaves behind. */
void make_socket_file(const std::string &path);

}  // namespace klumo::testing

#endif
