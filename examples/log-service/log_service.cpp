// The log service: endpoint 5000. It handles message 34, so the endpoints
// that log (the kernel among them) learn that someone listens and send their
// records here. Each record is printed with its time in UTC+8, its level,
// name and text.
//
//   log-service [--min-records N]
//
// Runs until SIGINT or SIGTERM. With --min-records, exits 1 if fewer records
// arrived by then.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <klumo/endpoint.hpp>

namespace {

volatile sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

/* A field of the record as printable text: bounded by the field, control
 * bytes escaped, so a record cannot run past its field or drive a terminal. */
std::string field(const char *p, size_t size) {
	std::string s;
	size_t n = strnlen(p, size);
	for (size_t i = 0; i < n; ++i) {
		unsigned char c = static_cast<unsigned char>(p[i]);
		if (c >= 0x20 && c != 0x7f) {
			s += static_cast<char>(c);
		} else {
			char esc[8];
			snprintf(esc, sizeof esc, "\\x%02x", c);
			s += esc;
		}
	}
	return s;
}

/* Local time of the bus: always UTC+8, taken as the kernel takes it (the
 * sum read as an unsigned count of seconds). */
std::string utc8(int32_t t) {
	time_t secs = static_cast<time_t>(static_cast<uint32_t>(t + 28800));
	tm out{};
	gmtime_r(&secs, &out);
	char buf[40];
	strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +08:00", &out);
	return buf;
}

}  // namespace

int main(int argc, char **argv) {
	long min_records = 0;
	for (int i = 1; i < argc; ++i) {
		if (strcmp(argv[i], "--min-records") == 0 && i + 1 < argc) {
			min_records = strtol(argv[++i], nullptr, 10);
		} else {
			fprintf(stderr, "usage: log-service [--min-records N]\n");
			return 2;
		}
	}
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	setvbuf(stdout, nullptr, _IOLBF, 0);

	klumo::Endpoint ep(MSG_LOG_SERVICE_ID);
	if (!ep) {
		fprintf(stderr, "log-service | cannot open endpoint %u: %s\n", MSG_LOG_SERVICE_ID,
			strerror(errno));
		return 1;
	}
	long records = 0;
	auto sub = ep.on(MSG_ID_LOG, [&](const klumo::Message &m) {
		if (m.length != MSG_LOG_RECORD_SIZE) {
			printf("log-service | malformed record of %u bytes from endpoint %u\n",
			       m.length, m.sender);
			return;
		}
		msg_log_record r;
		memcpy(&r, m.payload, sizeof r);
		std::string from = m.sender == MSG_KERNEL_ID
					   ? std::string()
					   : " (from endpoint " + std::to_string(m.sender) + ")";
		printf("log-service | %s level %u %s: %s [value %u]%s\n", utc8(r.time).c_str(),
		       r.level, field(r.name, sizeof r.name).c_str(),
		       field(r.text, sizeof r.text).c_str(), r.value, from.c_str());
		++records;
	});
	if (!sub) {
		fprintf(stderr, "log-service | cannot handle message %u\n", MSG_ID_LOG);
		return 1;
	}
	printf("log-service | endpoint %u on the %s bus, handling message %u\n", ep.id(),
	       ep.backend(), MSG_ID_LOG);

	while (!stopping) {
		if (ep.poll(200) < 0 && errno != EINTR) {
			fprintf(stderr, "log-service | bus lost: %s\n", strerror(errno));
			return 1;
		}
	}
	printf("log-service | stopped after %ld record(s)\n", records);
	return records >= min_records ? 0 : 1;
}
