// A user endpoint talking to the kernel endpoint, for the demo. It works
// with the kernel-side echo example: endpoint 0 handles message 100, answers
// each with message 101 to the sender, publishes message 102 (the number of
// requests served, a u32) to every endpoint that handles it, and logs.
//
//   demo-client [--rounds N]
//
// Joins the bus, publishes and sends requests, and checks every answer.
// Exits 0 when all came back.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <klumo/endpoint.hpp>

namespace {

constexpr uint32_t kRequest = 100;   /* handled by the kernel endpoint */
constexpr uint32_t kReply = 101;     /* its answer, to the sender alone */
constexpr uint32_t kServed = 102;    /* its count, published */
constexpr uint32_t kPrivate = 20481; /* private: only ever to ourselves */

using Clock = std::chrono::steady_clock;

template <class Pred> bool run_until(klumo::Endpoint &ep, Pred done, int ms = 5000) {
	auto end = Clock::now() + std::chrono::milliseconds(ms);
	while (!done()) {
		if (Clock::now() >= end)
			return false;
		if (ep.poll(50) < 0)
			return false;
	}
	return true;
}

}  // namespace

int main(int argc, char **argv) {
	int rounds = 3;
	if (argc == 3 && strcmp(argv[1], "--rounds") == 0)
		rounds = atoi(argv[2]);
	else if (argc != 1) {
		fprintf(stderr, "usage: demo-client [--rounds N]\n");
		return 2;
	}
	setvbuf(stdout, nullptr, _IOLBF, 0);

	klumo::Endpoint ep(klumo::kAutoId);
	if (!ep) {
		fprintf(stderr, "demo-client | cannot join the bus: %s\n", strerror(errno));
		return 1;
	}
	const uint32_t me = ep.id();
	printf("demo-client | joined the %s bus as endpoint %u\n", ep.backend(), me);

	int replies = 0, counts = 0, privates = 0;
	std::string expected;
	auto on_reply = ep.on(kReply, [&](const klumo::Message &m) {
		printf("demo-client | <- %u from endpoint %u: \"%.*s\"%s\n", m.id, m.sender,
		       static_cast<int>(m.length), static_cast<const char *>(m.payload),
		       m.text() == expected ? "" : "  (unexpected)");
		replies += m.text() == expected;
	});
	auto on_served = ep.on(kServed, [&](const klumo::Message &m) {
		uint32_t n = 0;
		if (m.length == sizeof n)
			memcpy(&n, m.payload, sizeof n);
		printf("demo-client | <- %u published by endpoint %u: %u request(s) served\n", m.id,
		       m.sender, n);
		++counts;
	});
	auto on_private = ep.on(kPrivate, [&](const klumo::Message &m) {
		printf("demo-client | <- %u from endpoint %u (itself): \"%.*s\"\n", m.id, m.sender,
		       static_cast<int>(m.length), static_cast<const char *>(m.payload));
		privates += m.sender == me;
	});
	if (!on_reply || !on_served || !on_private) {
		fprintf(stderr, "demo-client | cannot attach handlers\n");
		return 1;
	}
	printf("demo-client | handles %u, %u and %u (announced to every endpoint)\n", kReply,
	       kServed, kPrivate);

	/* The answers to our query tell us who handles what; a publish goes
	 * only to those. */
	run_until(
		ep, [] { return false; }, 300);

	bool ok = true;
	for (int i = 1; i <= rounds && ok; ++i) {
		expected = "hello #" + std::to_string(i) + " from " + std::to_string(me);
		int r;
		if (i % 2 == 1) {
			printf("demo-client | -> publish %u: \"%s\"\n", kRequest, expected.c_str());
			r = ep.send(kRequest, expected);
		} else {
			printf("demo-client | -> send %u to endpoint 0: \"%s\"\n", kRequest,
			       expected.c_str());
			r = ep.send_to(klumo::EndpointId{MSG_KERNEL_ID}, klumo::MsgId{kRequest},
				       expected);
		}
		if (r != 0) {
			printf("demo-client | send failed: %s (%d)\n", klumo_strerror(r), r);
			ok = false;
			break;
		}
		ok = run_until(ep, [&] { return replies == i && counts == i; });
	}
	if (ok) {
		printf("demo-client | -> send %u to itself: \"note to self\"\n", kPrivate);
		ok = ep.send_to(klumo::EndpointId{me}, klumo::MsgId{kPrivate}, "note to self") ==
			     0 &&
		     run_until(ep, [&] { return privates == 1; });
	}
	printf("demo-client | %s: %d repl%s, %d count update(s), %d note(s) to self\n",
	       ok ? "done" : "FAILED", replies, replies == 1 ? "y" : "ies", counts, privates);
	return ok ? 0 : 1;
}
