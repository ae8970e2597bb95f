/*
 * End-to-end harness: a klumo-sim per test on a temporary socket, with the
 * test's kernel-side object loaded, and user endpoints that record what
 * they receive.
 */
#ifndef KLUMO_E2E_HARNESS_H
#define KLUMO_E2E_HARNESS_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include <klumo/endpoint.hpp>

namespace klumo::e2e {

using namespace std::chrono_literals;
inline constexpr auto kDeadline = 30s; /* behaviour, not timing */

/* A child process with its standard output on a pipe. */
class Child {
public:
	Child(const std::vector<std::string> &argv, const std::string &stderr_path = "");
	~Child();
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;
	/* Reads output until a line contains `text`; false at the deadline or
	 * end of output. */
	bool wait_for_line(const std::string &text, std::chrono::milliseconds deadline = kDeadline);
	void signal(int sig);
	/* Waits for the exit; the wait status, or -1 at the deadline. */
	int wait(std::chrono::milliseconds deadline = kDeadline);
	pid_t pid() const { return pid_; }
	const std::string &output() const { return out_; }

private:
	pid_t pid_ = -1;
	int out_fd_ = -1;
	std::string out_;
	bool reaped_ = false;
	int status_ = 0;
};

/* klumo-sim on a socket of its own, KLUMO_SIM_SOCKET pointing at it. */
class Sim {
public:
	/* Loads the test's kernel-side object, or the one named. */
	explicit Sim(const std::string &kernel_side = KLUMO_E2E_KERNEL);
	~Sim();
	/* Stops the daemon; true when it stopped cleanly (exit 0). */
	bool stop();
	std::string log() const; /* its standard error */
	const std::string &socket_path() const { return sock_; }
	pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }

private:
	std::string dir_, sock_, err_;
	std::unique_ptr<Child> daemon_;
	bool stopped_ = false;
	bool clean_ = false;
};

struct Received {
	uint32_t sender;
	std::vector<uint8_t> bytes;
	std::string text() const { return std::string(bytes.begin(), bytes.end()); }
	uint32_t u32(size_t at = 0) const {
		uint32_t v = 0;
		if (bytes.size() >= at + 4)
			memcpy(&v, bytes.data() + at, 4);
		return v;
	}
};

/* A user endpoint that records every message of the ids it handles. */
class Peer {
public:
	explicit Peer(uint32_t id = kAutoId);
	explicit operator bool() const { return bool(ep_); }
	uint32_t id() const { return ep_.id(); }
	klumo::Endpoint &ep() { return ep_; }
	msg_ctx *ctx() const { return ep_.get(); }

	/* Starts handling (and announcing) msg_id. */
	bool handle(uint32_t msg_id);
	void unhandle(uint32_t msg_id);

	std::vector<Received> got(uint32_t msg_id);
	size_t count(uint32_t msg_id);

	/* Sends a command to the kernel endpoint and returns its RESULT. */
	int32_t kernel(uint32_t cmd, const std::vector<uint8_t> &payload);
	/* RESULT of E2E_PUBLISH / E2E_SENDTO. */
	int32_t kernel_publish(uint32_t msg_id, const std::string &payload);
	int32_t kernel_sendto(uint32_t msg_id, uint32_t dst, const std::string &payload);
	/* Publishes `cmd` (not a sendto) until the kernel's answer of id
	 * `answer` arrives: the first publish that reaches the kernel proves
	 * this endpoint has learned the kernel's ids. */
	bool publish_until_answered(uint32_t cmd, const std::string &payload, uint32_t answer);

	void close() {
		subs_.clear();
		ep_.close();
	}

private:
	klumo::Endpoint ep_;
	std::mutex mu_;
	std::map<uint32_t, std::vector<Received>> got_;
	std::map<uint32_t, klumo::Subscription> subs_;
};

/* Dispatches every peer until `done` holds; false at the deadline. */
bool pump(std::initializer_list<Peer *> peers, const std::function<bool()> &done,
	  std::chrono::milliseconds deadline = kDeadline);

std::vector<uint8_t> u32s(std::initializer_list<uint32_t> v, const std::string &tail = "");

}  // namespace klumo::e2e

#endif
