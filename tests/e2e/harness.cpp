/*
 * Runs the daemon and other programs as child processes and drives user endpoints against it. Sim
 * creates a temporary directory, launches the daemon through Child, waits for its ready line and
 * then puts the socket path in the environment, so it has to exist before an endpoint is opened.
 * Peer stores incoming messages by id under a mutex, and its blocking helpers note how many
 * answers are already there, send, and let pump dispatch until one more arrives or the deadline
 * passes.
 */
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "e2e_ids.h"

namespace klumo::e2e {

using Clock = std::chrono::steady_clock;

Child::Child(const std::vector<std::string> &argv, const std::string &stderr_path) {
	int p[2];
	// Close-on-exec leaves the child just the copy on descriptor 1, and keeps programs started
	// later from holding the write end open, which would delay end of file.
	if (pipe2(p, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe");
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_ = fork();
	if (pid_ == 0) {
		dup2(p[1], 1);
		if (!stderr_path.empty()) {
			int e = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			if (e >= 0)
				dup2(e, 2);
		}
		execv(args[0], args.data());
		// Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from
		// the parent.
		_exit(127);
	}
	// While the parent held this end, read would never report end of output.
	close(p[1]);
	out_fd_ = p[0];
	if (pid_ < 0)
		throw std::runtime_error("fork");
}

Child::~Child() {
	if (!reaped_) {
		::kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	close(out_fd_);
}

bool Child::wait_for_line(const std::string &text, std::chrono::milliseconds deadline) {
	auto end = Clock::now() + deadline;
	for (;;) {
		// Searches everything read so far, so a line that arrived during an earlier wait is still
		// found.
		if (out_.find(text) != std::string::npos)
			return true;
		auto left =
			std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
		if (left.count() <= 0)
			return false;
		pollfd pf{out_fd_, POLLIN, 0};
		if (poll(&pf, 1, static_cast<int>(left.count())) <= 0)
			continue;
		char buf[512];
		ssize_t n = read(out_fd_, buf, sizeof buf);
		if (n <= 0)
			return out_.find(text) != std::string::npos;
		out_.append(buf, static_cast<size_t>(n));
	}
}

void Child::signal(int sig) {
	if (!reaped_)
		::kill(pid_, sig);
}

int Child::wait(std::chrono::milliseconds deadline) {
	auto end = Clock::now() + deadline;
	while (!reaped_) {
		// WNOHANG lets the loop keep its deadline; the status is stored, so a later call returns
		// it at once.
		pid_t r = waitpid(pid_, &status_, WNOHANG);
		if (r == pid_) {
			reaped_ = true;
			break;
		}
		if (Clock::now() > end)
			return -1;
		std::this_thread::sleep_for(5ms);
	}
	return status_;
}

Sim::Sim(const std::string &kernel_side) {
	char tmpl[] = "/tmp/klumo-e2e-XXXXXX";
	if (mkdtemp(tmpl) == nullptr)
		throw std::runtime_error("mkdtemp");
	dir_ = tmpl;
	sock_ = dir_ + "/klumo-sim.sock";
	err_ = dir_ + "/klumo-sim.err";
	daemon_ = std::make_unique<Child>(std::vector<std::string>{KLUMO_SIM_BIN, "--socket", sock_,
								   "--log-printk", "--load",
								   kernel_side},
					  err_);
	if (!daemon_->wait_for_line("listening on"))
		throw std::runtime_error("klumo-sim did not start: " + log());
	setenv("KLUMO_SIM_SOCKET", sock_.c_str(), 1);
	unsetenv("KLUMO_BACKEND");
}

bool Sim::stop() {
	if (!stopped_) {
		stopped_ = true;
		daemon_->signal(SIGTERM);
		int st = daemon_->wait();
		clean_ = st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
	}
	return clean_;
}

Sim::~Sim() {
	stop();
	// Kills the daemon if it outlived the wait in stop. The files go next because rmdir needs an
	// empty directory.
	daemon_.reset();
	unlink(sock_.c_str());
	unlink(err_.c_str());
	rmdir(dir_.c_str());
	unsetenv("KLUMO_SIM_SOCKET");
}

std::string Sim::log() const {
	std::ifstream f(err_);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

Peer::Peer(uint32_t id) : ep_(id) {}

bool Peer::handle(uint32_t msg_id) {
	auto sub = ep_.on(msg_id, [this](const klumo::Message &m) {
		const auto *b = static_cast<const uint8_t *>(m.payload);
		std::lock_guard<std::mutex> g(mu_);
		got_[m.id].push_back({m.sender, std::vector<uint8_t>(b, b + m.length)});
	});
	if (!sub)
		return false;
	subs_[msg_id] = std::move(sub);
	return true;
}

void Peer::unhandle(uint32_t msg_id) { subs_.erase(msg_id); }

std::vector<Received> Peer::got(uint32_t msg_id) {
	std::lock_guard<std::mutex> g(mu_);
	return got_[msg_id];
}

size_t Peer::count(uint32_t msg_id) {
	std::lock_guard<std::mutex> g(mu_);
	return got_[msg_id].size();
}

int32_t Peer::kernel(uint32_t cmd, const std::vector<uint8_t> &payload) {
	if (!subs_.count(E2E_RESULT) && !handle(E2E_RESULT))
		return INT32_MIN;
	// Taken before the send so that a result arriving early still counts. With 2 results on
	// record, the new one is at index 2.
	size_t before = count(E2E_RESULT);
	int r = ep_.send_to(MSG_KERNEL_ID, cmd, payload.data(),
			    static_cast<uint32_t>(payload.size()));
	if (r != 0)
		return INT32_MIN + 1;
	if (!pump({this}, [&] { return count(E2E_RESULT) > before; }))
		return INT32_MIN + 2;
	/* One result, not a copy of them all: a test making thousands of calls
	 * would otherwise cost time quadratic in its calls. */
	std::lock_guard<std::mutex> g(mu_);
	return static_cast<int32_t>(got_[E2E_RESULT][before].u32());
}

int32_t Peer::kernel_publish(uint32_t msg_id, const std::string &payload) {
	return kernel(E2E_PUBLISH, u32s({msg_id}, payload));
}

int32_t Peer::kernel_sendto(uint32_t msg_id, uint32_t dst, const std::string &payload) {
	return kernel(E2E_SENDTO, u32s({msg_id, dst}, payload));
}

bool Peer::publish_until_answered(uint32_t cmd, const std::string &payload, uint32_t answer) {
	if (!subs_.count(answer) && !handle(answer))
		return false;
	size_t before = count(answer);
	// The send sits in the condition, so it is repeated on each round and more than one answer may
	// be recorded.
	return pump({this}, [&] {
		if (count(answer) > before)
			return true;
		/* Reaches nobody (and returns 0) until the kernel's announce
		 * has been dispatched here; then the answer is queued before
		 * the send returns. */
		ep_.send(cmd, payload);
		return false;
	});
}

bool pump(std::initializer_list<Peer *> peers, const std::function<bool()> &done,
	  std::chrono::milliseconds deadline) {
	auto end = Clock::now() + deadline;
	std::vector<pollfd> fds;
	for (Peer *p : peers)
		fds.push_back({p->ep().fd(), POLLIN, 0});
	while (!done()) {
		if (Clock::now() > end)
			return false;
		if (fds.empty()) {
			std::this_thread::sleep_for(2ms);
			continue;
		}
		// The 10 ms limit makes done run again even when no descriptor becomes ready, as
		// publish_until_answered needs.
		poll(fds.data(), fds.size(), 10);
		for (Peer *p : peers)
			p->ep().dispatch();
	}
	return true;
}

// Builds the layout that the kernel-side handlers read: u32s({600, 7}, "x") gives 9 bytes, with
// the integers at 0 and 4 and the text at 8.
std::vector<uint8_t> u32s(std::initializer_list<uint32_t> v, const std::string &tail) {
	std::vector<uint8_t> out(v.size() * 4);
	size_t i = 0;
	for (uint32_t x : v) {
		memcpy(out.data() + i, &x, 4);
		i += 4;
	}
	out.insert(out.end(), tail.begin(), tail.end());
	return out;
}

}  // namespace klumo::e2e
