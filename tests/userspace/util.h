/* Small helpers shared by libklumo's tests. */
#ifndef KLUMO_TESTS_UTIL_H
#define KLUMO_TESTS_UTIL_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <klumo/klumo.h>

#include "core/frame.h"
#include "userspace/wire.h"

namespace klumo::testing {

/* Dispatches the endpoints until `done` holds or a generous deadline
 * passes; returns whether it held. */
inline bool pump_until(std::initializer_list<msg_ctx *> eps, const std::function<bool()> &done,
		       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
	auto end = std::chrono::steady_clock::now() + deadline;
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		for (msg_ctx *c : eps)
			klumo_poll(c, 5);
		if (eps.size() == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

/* Runs `body` in a child process and returns its exit status, or -1 when
 * it is still running after `seconds` (it is killed then): a test of a
 * wait that might never end. */
inline int in_child(const std::function<int()> &body, int seconds = 10) {
	pid_t pid = fork();
	if (pid == 0)
		_exit(body());
	for (int i = 0; i < seconds * 100; ++i) {
		int st = 0;
		if (waitpid(pid, &st, WNOHANG) == pid)
			return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	return -1;
}

/* A sealed frame. */
inline std::vector<uint8_t> frame(uint32_t src, uint32_t dst, uint32_t id,
				  const std::vector<uint8_t> &payload) {
	std::vector<uint8_t> f(MSG_FRAME_BUF_SIZE);
	msg_frame_build(f.data(), src, id, payload.data(), static_cast<uint32_t>(payload.size()),
			dst);
	f.resize(payload.size() + MSG_FRAME_OVERHEAD);
	return f;
}

/* Bytes: a netlink header declaring `declared` frame bytes from `pid`,
 * then `body`. */
inline std::vector<uint8_t> nl_message(uint32_t declared, uint32_t pid,
				       const std::vector<uint8_t> &body) {
	wire::NlHdr h = wire::make_header(declared, pid);
	std::vector<uint8_t> m(sizeof h);
	memcpy(m.data(), &h, sizeof h);
	m.insert(m.end(), body.begin(), body.end());
	return m;
}

}  // namespace klumo::testing

#endif
