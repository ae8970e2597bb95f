// The soak's traffic, against a running klumo-sim (KLUMO_SIM_SOCKET) with
// kernel-echo loaded. Healthy endpoints publish to each other under flow
// control and ask the kernel for echoes; beside them, other processes churn
// endpoints (some vanish without a withdraw) and behave badly: a subscriber
// that never reads, garbage on the daemon's socket, forged senders, and a
// crowd of idle connections (as uid 65534 when run as root).
//
//   klumo-soak SECONDS           the healthy side; starts the others
//   klumo-soak --churn SECONDS   (started by the above)
//   klumo-soak --hostile SECONDS
//
// SOAK_OTHERS=churn (or hostile, or none) runs only those beside the
// healthy side.
//
// Prints what the healthy side sent and what arrived: every publish counts
// once per healthy subscriber, every echo request once. Exit status 1 when
// anything a healthy endpoint should have received was lost.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <klumo/endpoint.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kTopic = 300;
constexpr uint32_t kEchoRequest = 100;  // kernel-echo's ids
constexpr uint32_t kEchoReply = 101;
constexpr int kPublishers = 2;
constexpr int kSubscribers = 3;
constexpr uint32_t kWindow = 64;  // publishes ahead of the slowest subscriber

struct Counts {
	std::atomic<uint64_t> got[kPublishers];
	std::atomic<bool> probed[kPublishers];  // a probe of this publisher came
};

Clock::time_point deadline_after(int seconds) {
	return Clock::now() + std::chrono::seconds(seconds);
}

// --- the healthy side ----------------------------------------------------

struct Subscriber {
	klumo::Endpoint ep;
	klumo::Subscription sub;
	Counts counts{};
	std::atomic<bool> stop{false};
	std::thread thread;

	bool start() {
		if (!ep)
			return false;
		sub = ep.on(kTopic, [this](const klumo::Message &m) {
			uint32_t w[2] = {UINT32_MAX, UINT32_MAX};
			std::memcpy(w, m.payload, std::min<uint32_t>(m.length, sizeof w));
			if (w[0] < kPublishers)
				counts.got[w[0]].fetch_add(1, std::memory_order_relaxed);
			else if (w[0] == kPublishers && w[1] < kPublishers)
				counts.probed[w[1]] = true;
		});
		if (!sub)
			return false;
		thread = std::thread([this] {
			while (!stop.load())
				ep.poll(20);
		});
		return true;
	}
	void finish() {
		stop = true;
		if (thread.joinable())
			thread.join();
	}
};

int healthy(int seconds, const char *self) {
	std::vector<std::unique_ptr<Subscriber>> subs;
	for (int i = 0; i < kSubscribers; ++i) {
		subs.push_back(std::make_unique<Subscriber>());
		if (!subs.back()->start()) {
			std::fprintf(stderr, "klumo-soak: cannot open a subscriber\n");
			return 2;
		}
	}
	std::vector<std::unique_ptr<klumo::Endpoint>> pubs;
	for (int i = 0; i < kPublishers; ++i) {
		pubs.push_back(std::make_unique<klumo::Endpoint>());
		if (!*pubs.back()) {
			std::fprintf(stderr, "klumo-soak: cannot open a publisher\n");
			return 2;
		}
	}
	// Every publisher must have learned every subscriber before counting
	// starts: probe publishes (who = kPublishers, not counted) until each
	// subscriber's announce has reached each publisher.
	for (int p = 0; p < kPublishers; ++p) {
		const uint32_t probe[2] = {kPublishers, static_cast<uint32_t>(p)};
		auto until = Clock::now() + 20s;
		auto learned = [&] {
			for (auto &s : subs)
				if (!s->counts.probed[p].load())
					return false;
			return true;
		};
		while (!learned()) {
			pubs[p]->dispatch();
			pubs[p]->send(kTopic, probe, sizeof probe);
			std::this_thread::sleep_for(20ms);
			if (Clock::now() > until) {
				std::fprintf(
					stderr,
					"klumo-soak: publishers never learned the subscribers\n");
				return 2;
			}
		}
	}

	// The others.
	std::vector<pid_t> others;
	// SOAK_OTHERS narrows them down ("churn", "hostile", "none").
	const char *only = std::getenv("SOAK_OTHERS");
	for (const char *mode : {"--churn", "--hostile"}) {
		if (only && !std::strstr(only, mode + 2))
			continue;
		pid_t pid = fork();
		if (pid == 0) {
			std::string s = std::to_string(seconds);
			execl(self, self, mode, s.c_str(), static_cast<char *>(nullptr));
			_exit(127);
		}
		others.push_back(pid);
	}

	// The kernel's echo, on an endpoint of its own.
	klumo::Endpoint echo;
	std::atomic<uint64_t> echo_sent{0}, echo_back{0};
	auto echo_sub = echo.on(kEchoReply, [&](const klumo::Message &) { ++echo_back; });
	std::atomic<bool> stop{false};
	std::thread echo_thread([&] {
		while (!stop.load()) {
			// One request in flight at a time: a healthy client.
			uint64_t want = echo_sent.load() + 1;
			if (echo.send_to(0, kEchoRequest, "soak", 4) == 0)
				++echo_sent;
			auto until = Clock::now() + 2s;
			while (echo_back.load() < want && Clock::now() < until)
				echo.poll(10);
		}
	});

	uint64_t published[kPublishers] = {};
	std::vector<std::thread> pub_threads;
	for (int p = 0; p < kPublishers; ++p) {
		pub_threads.emplace_back([&, p] {
			const auto end = deadline_after(seconds);
			uint32_t msg[16] = {static_cast<uint32_t>(p)};
			while (Clock::now() < end) {
				// Flow control: stay within a window of the slowest.
				auto until = Clock::now() + 1s;
				for (;;) {
					uint64_t slowest = UINT64_MAX;
					for (auto &s : subs)
						slowest = std::min<uint64_t>(
							slowest, s->counts.got[p].load());
					if (published[p] < slowest + kWindow ||
					    Clock::now() > until)
						break;
					std::this_thread::sleep_for(1ms);
				}
				pubs[p]->dispatch();  // announces and queries from churners
				msg[1] = static_cast<uint32_t>(published[p]);
				pubs[p]->send(kTopic, msg, sizeof msg);
				++published[p];
			}
		});
	}
	for (auto &t : pub_threads)
		t.join();
	// Let the last ones arrive.
	auto settle = Clock::now() + 3s;
	auto arrived = [&] {
		uint64_t n = 0;
		for (auto &s : subs)
			for (int p = 0; p < kPublishers; ++p)
				n += s->counts.got[p].load();
		return n;
	};
	const uint64_t expected_pub = (published[0] + published[1]) * kSubscribers;
	while (arrived() < expected_pub && Clock::now() < settle)
		std::this_thread::sleep_for(10ms);
	stop = true;
	echo_thread.join();
	for (auto &s : subs)
		s->finish();
	for (pid_t pid : others) {
		int st = 0;
		waitpid(pid, &st, 0);
	}

	const uint64_t sent = expected_pub + echo_sent.load();
	const uint64_t delivered = arrived() + echo_back.load();
	std::printf("messages sent: %llu (publishes %llu to %d subscribers, echo requests %llu)\n",
		    static_cast<unsigned long long>(sent),
		    static_cast<unsigned long long>(published[0] + published[1]), kSubscribers,
		    static_cast<unsigned long long>(echo_sent.load()));
	std::printf("messages delivered: %llu\n", static_cast<unsigned long long>(delivered));
	std::printf("messages lost: %llu\n",
		    static_cast<unsigned long long>(sent > delivered ? sent - delivered : 0));
	return sent > delivered ? 1 : 0;
}

// --- churn ---------------------------------------------------------------

// Endpoints that come and go, in children of this single-threaded process:
// half close properly, half vanish without a withdraw.
int churn(int seconds) {
	const auto end = deadline_after(seconds);
	unsigned cycles = 0;
	while (Clock::now() < end) {
		pid_t pid = fork();
		if (pid == 0) {
			msg_ctx *ep = klumo_open(KLUMO_ID_AUTO);
			if (!ep)
				_exit(1);
			for (uint32_t id = 0; id < 64; ++id)
				klumo_attach(
					ep, id == 0 ? kTopic : 1000 + id,
					[](void *, msg_ctx *, uint32_t, const void *, uint32_t,
					   uint32_t) {},
					nullptr, nullptr);
			klumo_poll(ep, 20);
			if (cycles % 2)
				klumo_close(ep);
			_exit(0);
		}
		if (pid > 0)
			waitpid(pid, nullptr, 0);
		++cycles;
	}
	std::printf("churn: %u endpoints came and went\n", cycles);
	return 0;
}

// --- hostile clients -----------------------------------------------------

int raw_connect(const char *path) {
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
	if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

int hostile(int seconds) {
	const char *path = std::getenv("KLUMO_SIM_SOCKET");
	if (!path)
		return 2;
	if (geteuid() == 0) {
		// Another user than the healthy side's: the daemon's cap per user
		// must keep this one from crowding them out.
		if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
			return 2;
	}
	// A subscriber of the healthy topic that never reads.
	msg_ctx *stalled = klumo_open(KLUMO_ID_AUTO);
	if (stalled)
		klumo_attach(
			stalled, kTopic,
			[](void *, msg_ctx *, uint32_t, const void *, uint32_t, uint32_t) {},
			nullptr, nullptr);
	// A crowd of idle connections, more than one user may hold: those the
	// daemon turned away have its refusal waiting. Then a few places are
	// given back, for the liars below.
	std::vector<int> crowd;
	unsigned refused = 0;
	for (int i = 0; i < 300; ++i) {
		int fd = raw_connect(path);
		if (fd >= 0)
			crowd.push_back(fd);
	}
	std::this_thread::sleep_for(200ms);
	for (auto it = crowd.begin(); it != crowd.end();) {
		pollfd p{*it, POLLIN, 0};
		if (poll(&p, 1, 0) == 1) {
			close(*it);
			it = crowd.erase(it);
			++refused;
		} else {
			++it;
		}
	}
	for (int i = 0; i < 4 && !crowd.empty(); ++i) {
		close(crowd.back());
		crowd.pop_back();
	}
	// The library's lines about refusals are not this run's news.
	if (int null = open("/dev/null", O_WRONLY); null >= 0)
		dup2(null, 2);
	const auto end = deadline_after(seconds);
	unsigned rounds = 0;
	while (Clock::now() < end) {
		// Garbage: a short packet, an unknown operation.
		static const uint8_t shorty[8] = {};
		static const uint8_t unknown[16] = {0x63};
		for (const auto &junk : {std::make_pair(shorty, sizeof shorty),
					 std::make_pair(unknown, sizeof unknown)}) {
			int fd = raw_connect(path);
			if (fd >= 0) {
				(void)!send(fd, junk.first, junk.second, MSG_NOSIGNAL);
				close(fd);
			}
		}
		// A sender that lies about who it is, and sends to nobody.
		if (msg_ctx *liar = klumo_open(KLUMO_ID_AUTO)) {
			uint32_t forged[2] = {0, 0xdead};
			msg_ctx_send(liar, kTopic, forged, sizeof forged);
			msg_ctx_sendto(liar, kTopic, forged, sizeof forged, 0x7ffffff0u);
			klumo_close(liar);
		}
		++rounds;
		std::this_thread::sleep_for(10ms);
	}
	for (int fd : crowd)
		close(fd);
	klumo_close(stalled);
	std::printf("hostile: %u rounds; of 300 idle connections %u refused, %zu held\n", rounds,
		    refused, crowd.size() + 4);
	return 0;
}

}  // namespace

int main(int argc, char **argv) {
	if (argc == 3 && std::strcmp(argv[1], "--churn") == 0)
		return churn(std::atoi(argv[2]));
	if (argc == 3 && std::strcmp(argv[1], "--hostile") == 0)
		return hostile(std::atoi(argv[2]));
	if (argc != 2 || std::atoi(argv[1]) <= 0) {
		std::fprintf(stderr, "usage: klumo-soak SECONDS\n");
		return 2;
	}
	return healthy(std::atoi(argv[1]), argv[0]);
}
