// A C++ program of libklumo's through the header-only <klumo/endpoint.hpp>,
// built against an installed tree only. Same behaviour as consumer.c.
#include <cstdio>
#include <cstdlib>

#include <klumo/endpoint.hpp>

int main() {
	if (klumo_strerror(MSG_ERR_CHECKSUM) == nullptr) {
		std::fprintf(stderr, "consumer++: no error text\n");
		return 1;
	}
	if (std::getenv("KLUMO_SIM_SOCKET") == nullptr) {
		std::printf("consumer++: no bus, linked and ran\n");
		return 0;
	}
	klumo::Endpoint ep;
	if (!ep) {
		std::perror("consumer++: open");
		return 1;
	}
	int received = 0;
	auto sub = ep.on(200, [&](const klumo::Message &m) {
		if (m.text() == "hello")
			++received;
	});
	if (!sub || ep.send(200, "hello") != 0) {
		std::fprintf(stderr, "consumer++: attach or send failed\n");
		return 1;
	}
	for (int i = 0; i < 50 && received == 0; ++i)
		if (ep.poll(100) < 0)
			break;
	std::printf("consumer++: endpoint %u on the %s bus, %d message(s)\n", ep.id(), ep.backend(),
		    received);
	return received == 1 ? 0 : 1;
}
