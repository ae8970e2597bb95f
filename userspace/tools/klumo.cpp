// klumo: the bus from a shell.
//
//   klumo [options] listen ID...            print the messages of these ids
//   klumo [options] send ID [PAYLOAD]       publish to every endpoint of ID
//   klumo [options] send --to DST ID [PAYLOAD]
//   klumo [options] call DST ID REPLY [PAYLOAD]
//                                           send, print the first REPLY
//   klumo [options] monitor                 print announces, withdraws and
//                                           queries as they go by
// Options may stand anywhere; "--" ends them.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <klumo/endpoint.hpp>
#include <klumo/klumo.h>

#include "core/frame.h"
#include "core/transport.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

struct Options {
	uint32_t id = KLUMO_ID_AUTO;
	bool hex = false;
	long count = -1;      /* messages to print before leaving; -1: no limit */
	int timeout_ms = -1;  /* how long to run or wait; -1: no limit */
	int settle_ms = 300;  /* time to learn the peers before a publish */
	long to = -1;
	std::string label;    /* printed in front of every line of output */
};

/* Line prefix of --label. */
std::string lead;

[[noreturn]] void usage(int code)
{
	fprintf(code ? stderr : stdout,
	        "usage: klumo [--id ID] [--hex] [--count N] [--timeout MS] COMMAND ...\n"
	        "  listen ID...                 print every message of these ids\n"
	        "  send [--to DST] ID [PAYLOAD] publish a message, or send it to DST\n"
	        "  call DST ID REPLY [PAYLOAD]  send to DST and print the first REPLY\n"
	        "  monitor                      print the bus's control traffic\n"
	        "options:\n"
	        "  --id ID       this endpoint's id (default: one the library picks)\n"
	        "  --hex         payloads are given and shown as hex\n"
	        "  --count N     leave after N messages (listen, monitor)\n"
	        "  --timeout MS  leave after MS milliseconds\n"
	        "  --settle MS   time to learn the peers before publishing (default 300)\n"
	        "  --label TEXT  put TEXT | in front of every line printed\n"
	        "The bus is klumo-sim when $KLUMO_SIM_SOCKET or its default socket\n"
	        "exists, else the kernel's; KLUMO_BACKEND=netlink|sim forces one.\n");
	exit(code);
}

bool parse_u32(const char *s, uint32_t *out)
{
	char *end = nullptr;
	errno = 0;
	unsigned long long v = strtoull(s, &end, 0);
	if (errno != 0 || end == s || *end != '\0' || v > 0xffffffffull || s[0] == '-')
		return false;
	*out = static_cast<uint32_t>(v);
	return true;
}

uint32_t need_u32(const char *s, const char *what)
{
	uint32_t v;
	if (!parse_u32(s, &v)) {
		fprintf(stderr, "klumo: bad %s: %s\n", what, s);
		exit(2);
	}
	return v;
}

std::vector<uint8_t> payload_of(const char *arg, bool hex)
{
	std::vector<uint8_t> p;
	if (arg == nullptr)
		return p;
	if (!hex)
		return std::vector<uint8_t>(arg, arg + strlen(arg));
	std::string digits;
	for (const char *c = arg; *c; ++c)
		if (!isspace(static_cast<unsigned char>(*c)) && *c != ':')
			digits += *c;
	if (digits.size() % 2 != 0) {
		fprintf(stderr, "klumo: odd number of hex digits\n");
		exit(2);
	}
	for (size_t i = 0; i < digits.size(); i += 2) {
		char b[3] = {digits[i], digits[i + 1], 0};
		char *end;
		long v = strtol(b, &end, 16);
		if (*end != '\0') {
			fprintf(stderr, "klumo: bad hex: %s\n", b);
			exit(2);
		}
		p.push_back(static_cast<uint8_t>(v));
	}
	return p;
}

std::string show(const void *data, uint32_t n, bool hex)
{
	const auto *b = static_cast<const uint8_t *>(data);
	bool printable = !hex;
	for (uint32_t i = 0; printable && i < n; ++i)
		printable = isprint(b[i]) || b[i] == '\t';
	std::string s;
	if (printable) {
		s = "\"" + std::string(reinterpret_cast<const char *>(b), n) + "\"";
		return s;
	}
	char x[4];
	for (uint32_t i = 0; i < n; ++i) {
		snprintf(x, sizeof x, i ? " %02x" : "%02x", b[i]);
		s += x;
	}
	return s;
}

std::string stamp()
{
	timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	tm t;
	localtime_r(&ts.tv_sec, &t);
	char buf[32];
	snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", t.tm_hour, t.tm_min, t.tm_sec,
	         ts.tv_nsec / 1000000);
	return buf;
}

using Clock = std::chrono::steady_clock;

/* Runs the endpoint until `done`, a signal or the deadline. */
template <class Done> int run(klumo::Endpoint &ep, int timeout_ms, Done done)
{
	auto end = timeout_ms < 0 ? Clock::time_point::max()
	                          : Clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!done() && !stop_requested) {
		int wait = 200;
		if (timeout_ms >= 0) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())
			                    .count();
			if (left <= 0)
				return 1;
			wait = static_cast<int>(left < wait ? left : wait);
		}
		if (ep.poll(wait) < 0) {
			perror("klumo: bus");
			return 1;
		}
	}
	return 0;
}

klumo::Endpoint open_endpoint(const Options &o)
{
	klumo::Endpoint ep(o.id);
	if (!ep) {
		fprintf(stderr, "klumo: cannot open endpoint: %s\n", strerror(errno));
		exit(1);
	}
	return ep;
}

int cmd_listen(const Options &o, std::vector<char *> args)
{
	if (args.empty())
		usage(2);
	klumo::Endpoint ep = open_endpoint(o);
	long seen = 0;
	std::vector<klumo::Subscription> subs;
	for (char *a : args) {
		uint32_t id = need_u32(a, "message id");
		auto s = ep.on(id, [&](const klumo::Message &m) {
			printf("%s%s msg %u from %u (%u bytes): %s\n", lead.c_str(), stamp().c_str(), m.id, m.sender,
			       m.length, show(m.payload, m.length, o.hex).c_str());
			fflush(stdout);
			++seen;
		});
		if (!s) {
			fprintf(stderr, "klumo: cannot listen to id %u\n", id);
			return 2;
		}
		subs.push_back(std::move(s));
	}
	printf("%sendpoint %u (%s) listening\n", lead.c_str(), ep.id(), ep.backend());
	fflush(stdout);
	int r = run(ep, o.timeout_ms, [&] { return o.count >= 0 && seen >= o.count; });
	subs.clear();
	return r == 0 || o.count < 0 ? 0 : 1;
}

int cmd_send(const Options &o, std::vector<char *> args)
{
	if (args.empty() || args.size() > 2)
		usage(2);
	uint32_t id = need_u32(args[0], "message id");
	auto payload = payload_of(args.size() > 1 ? args[1] : nullptr, o.hex);
	klumo::Endpoint ep = open_endpoint(o);
	int r;
	if (o.to >= 0) {
		r = ep.send_to(static_cast<uint32_t>(o.to), id, payload.data(),
		               static_cast<uint32_t>(payload.size()));
	} else {
		/* A publish goes to the peers this endpoint knows of: let their
		 * answers to its query come in first. */
		run(ep, o.settle_ms, [] { return false; });
		r = ep.send(id, payload.data(), static_cast<uint32_t>(payload.size()));
	}
	if (r != 0) {
		fprintf(stderr, "klumo: send failed: %s (%d)\n", klumo_strerror(r), r);
		return 1;
	}
	return 0;
}

int cmd_call(const Options &o, std::vector<char *> args)
{
	if (args.size() < 3 || args.size() > 4)
		usage(2);
	uint32_t dst = need_u32(args[0], "destination");
	uint32_t id = need_u32(args[1], "message id");
	uint32_t reply = need_u32(args[2], "reply id");
	auto payload = payload_of(args.size() > 3 ? args[3] : nullptr, o.hex);
	klumo::Endpoint ep = open_endpoint(o);
	bool got = false;
	auto sub = ep.on(reply, [&](const klumo::Message &m) {
		if (m.sender != dst || got)
			return;
		printf("%s%s\n", lead.c_str(), show(m.payload, m.length, o.hex).c_str());
		got = true;
	});
	if (!sub) {
		fprintf(stderr, "klumo: cannot wait for id %u\n", reply);
		return 2;
	}
	int r = ep.send_to(dst, id, payload.data(), static_cast<uint32_t>(payload.size()));
	if (r != 0) {
		fprintf(stderr, "klumo: send failed: %s (%d)\n", klumo_strerror(r), r);
		return 1;
	}
	run(ep, o.timeout_ms < 0 ? 5000 : o.timeout_ms, [&] { return got; });
	if (!got)
		fprintf(stderr, "klumo: no reply %u from %u\n", reply, dst);
	return got ? 0 : 1;
}

/* The monitor is no endpoint: it binds a socket of the bus to the control
 * groups and reads what goes by, never announcing or answering. */
int cmd_monitor(const Options &o)
{
	int h[3];
	for (int &x : h)
		x = msg_transport.open();
	for (int x : h)
		if (x < 0) {
			fprintf(stderr, "klumo: cannot open the bus: %s\n", strerror(errno));
			return 1;
		}
	uint32_t port = o.id;
	bool bound = false;
	for (uint32_t n = 0; !bound && n < 511; ++n) {
		if (o.id == KLUMO_ID_AUTO)
			port = static_cast<uint32_t>(getpid()) % (1u << 22) + n * (1u << 22);
		if (port == MSG_KERNEL_ID || port == MSG_LOG_SERVICE_ID)
			continue;
		bound = msg_transport.bind(h[0], port, MSG_GROUP_MASK_ALL) == 0;
		if (o.id != KLUMO_ID_AUTO || errno != EADDRINUSE)
			break;
	}
	if (!bound) {
		fprintf(stderr, "klumo: cannot bind the monitor: %s\n", strerror(errno));
		return 1;
	}
	printf("%smonitor on port %u\n", lead.c_str(), port);
	fflush(stdout);
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE);
	long seen = 0;
	auto end = o.timeout_ms < 0 ? Clock::time_point::max()
	                            : Clock::now() + std::chrono::milliseconds(o.timeout_ms);
	while (!stop_requested && (o.count < 0 || seen < o.count) && Clock::now() < end) {
		pollfd p{h[0], POLLIN, 0};
		if (poll(&p, 1, 200) <= 0)
			continue;
		uint32_t len = 0, sender = 0;
		while (msg_transport.recv(h[0], buf.data(), MSG_FRAME_BUF_SIZE, &len, &sender) != -1) {
			if (len > MSG_FRAME_BUF_SIZE || msg_frame_verify(buf.data(), len) != 0) {
				printf("%s%s bad frame from %u (%u bytes)\n", lead.c_str(), stamp().c_str(), sender, len);
				continue;
			}
			msg_frame_hdr hdr;
			memcpy(&hdr, buf.data(), sizeof hdr);
			const uint8_t *pl = buf.data() + MSG_FRAME_HDR_SIZE;
			std::string what;
			if (hdr.msg_id == MSG_ID_ANNOUNCE) {
				what = "announces";
				for (uint32_t i = 0; i + 4 <= hdr.payload_len; i += 4) {
					uint32_t v;
					memcpy(&v, pl + i, 4);
					what += " " + std::to_string(v);
				}
				if (hdr.dst_id != 0)
					what += " (to " + std::to_string(hdr.dst_id) + ")";
			} else if (hdr.msg_id == MSG_ID_WITHDRAW) {
				what = "withdraws";
			} else if (hdr.msg_id == MSG_ID_QUERY) {
				what = "queries";
			} else {
				what = "sends msg " + std::to_string(hdr.msg_id) + ": " +
				       show(pl, hdr.payload_len, o.hex);
			}
			printf("%s%s endpoint %u %s\n", lead.c_str(), stamp().c_str(), sender, what.c_str());
			++seen;
		}
		fflush(stdout);
	}
	for (int x : h)
		msg_transport.close(x);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	/* Options may stand anywhere; "--" ends them. */
	Options o;
	std::vector<char *> pos;
	bool options = true;
	for (int i = 1; i < argc; ++i) {
		std::string a = argv[i];
		auto value = [&]() -> const char * {
			if (i + 1 >= argc)
				usage(2);
			return argv[++i];
		};
		if (!options || a.size() < 2 || a[0] != '-') {
			pos.push_back(argv[i]);
			continue;
		}
		if (a == "--")
			options = false;
		else if (a == "-h" || a == "--help")
			usage(0);
		else if (a == "--id")
			o.id = need_u32(value(), "endpoint id");
		else if (a == "--hex")
			o.hex = true;
		else if (a == "--count")
			o.count = need_u32(value(), "count");
		else if (a == "--timeout")
			o.timeout_ms = static_cast<int>(need_u32(value(), "timeout"));
		else if (a == "--settle")
			o.settle_ms = static_cast<int>(need_u32(value(), "settle time"));
		else if (a == "--to")
			o.to = need_u32(value(), "destination");
		else if (a == "--label")
			o.label = value();
		else
			usage(2);
	}
	if (pos.empty())
		usage(2);
	if (!o.label.empty())
		lead = o.label + " | ";
	setvbuf(stdout, nullptr, _IOLBF, 0);
	std::string cmd = pos[0];
	std::vector<char *> rest(pos.begin() + 1, pos.end());

	struct sigaction sa{};
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);

	if (cmd == "listen")
		return cmd_listen(o, rest);
	if (cmd == "send")
		return cmd_send(o, rest);
	if (cmd == "call")
		return cmd_call(o, rest);
	if (cmd == "monitor")
		return rest.empty() ? cmd_monitor(o) : (usage(2), 2);
	usage(2);
}
