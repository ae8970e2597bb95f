// What a flood of announces costs the kernel endpoint: the round trips of an
// echo handler shaped like the demo's (answer the sender, publish a counter,
// push a log record) to a client that takes the published counter, with no
// other peer, then with many peers that each announced the most ids an
// announce can carry, none of them the client's.
// Prints both rates and their ratio, measured side by side in one run. Run:
//   build/default/bench/flood_bench [peers] [round trips]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <klumo/msg.h>

#include "binding.h"
#include "frame.h"
#include "sim.h"

namespace sim = klumo::sim;

namespace {

constexpr uint32_t kRequest = 100, kReply = 101, kServed = 102;
uint32_t g_served;

int on_request(msg_ctx *, const void *payload, uint32_t length, uint32_t sender) {
	++g_served;
	msg_sendto(kReply, payload, length, sender);
	msg_send(kServed, &g_served, sizeof g_served);
	msg_push_log(1, "flood", g_served, "echoed %u bytes", static_cast<unsigned>(length));
	return 0;
}

std::vector<uint8_t> message(uint32_t src, uint32_t msg_id, const void *payload, uint32_t len) {
	std::vector<uint8_t> m(16 + MSG_FRAME_BUF_SIZE, 0);
	msg_frame_build(m.data() + 16, src, msg_id, payload, len, 0);
	const uint32_t flen = len + MSG_FRAME_OVERHEAD;
	const uint16_t type = 30;
	std::memcpy(m.data(), &flen, 4);
	std::memcpy(m.data() + 4, &type, 2);
	std::memcpy(m.data() + 12, &src, 4);
	m.resize(16 + ((flen + 3) & ~3u));
	return m;
}

// Round trips per second of `rounds` echoes from one client.
double echo_rate(sim::Socket &client, int rounds) {
	const uint32_t word = 7;
	const auto req = message(client.port(), kRequest, &word, 4);
	const auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < rounds; ++i) {
		// The answer, then the counter.
		if (client.send(0, 0, req.data(), req.size()) != 0 || !client.recv() ||
		    !client.recv()) {
			std::fprintf(stderr, "flood_bench: echo %d failed\n", i);
			std::exit(1);
		}
	}
	const std::chrono::duration<double> s = std::chrono::steady_clock::now() - start;
	return rounds / s.count();
}

}  // namespace

int main(int argc, char **argv) {
	const int peers = argc > 1 ? std::atoi(argv[1]) : 1000;
	const int rounds = argc > 2 ? std::atoi(argv[2]) : 20000;
	if (klumo_init() != 0 || msg_attach_handler(kRequest, on_request) != 0) {
		std::fprintf(stderr, "flood_bench: load failed\n");
		return 1;
	}
	auto client = sim::Socket::open(KLUMO_NL_PROTOCOL, 0);
	const uint32_t takes[] = {kServed};
	const auto sub = message(client->port(), MSG_ID_ANNOUNCE, takes, sizeof takes);
	client->send(0, 0, sub.data(), sub.size());
	echo_rate(*client, rounds / 10);  // warm up
	const double clean = echo_rate(*client, rounds);

	std::vector<uint32_t> ids(MSG_MAX_PAYLOAD / 4);
	for (uint32_t i = 0; i < ids.size(); ++i)
		ids[i] = 1000 + 5 * i;  // public ids, none the echo's or the log's
	std::vector<std::unique_ptr<sim::Socket>> flood;
	for (int p = 0; p < peers; ++p) {
		flood.push_back(sim::Socket::open(KLUMO_NL_PROTOCOL, 0));
		const auto ann =
			message(flood.back()->port(), MSG_ID_ANNOUNCE, ids.data(), MSG_MAX_PAYLOAD);
		flood.back()->send(0, 0, ann.data(), ann.size());
	}
	echo_rate(*client, rounds / 10);
	const double flooded = echo_rate(*client, rounds);
	std::printf("echo round trips/s: %.0f with no peer, %.0f with %d peers of %zu ids\n", clean,
		    flooded, peers, ids.size());
	std::printf("flooded/clean ratio: %.4f\n", flooded / clean);
	flood.clear();
	klumo_exit();
	return 0;
}
