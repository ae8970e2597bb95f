#include "output.h"

#include <cerrno>
#include <ctime>

#include "record.h"

namespace klumo::tools {

void put_bytes(const void *data, std::size_t len, std::FILE *f) {
	if ((len && std::fwrite(data, 1, len, f) != len) || std::fflush(f) != 0) {
		const int err = errno ? errno : EIO;
		std::clearerr(f);
		throw OutputClosed{err};
	}
}

void put_line(const std::string &text, std::FILE *f) {
	std::string l = text;
	l += '\n';
	errno = 0;
	put_bytes(l.data(), l.size(), f);
}

namespace {

// By the calendar, not time_t: a 32-bit time_t (the device) ends in 2038.
std::string format(int64_t seconds, const char *fmt) {
	tm c{};
	klumo_calendar(seconds, &c);
	char buf[64];
	std::strftime(buf, sizeof buf, fmt, &c);
	return buf;
}

}  // namespace

std::string iso_utc(int64_t ns) {
	int64_t s = ns / 1000000000;
	int64_t rest = ns % 1000000000;
	if (rest < 0) {
		rest += 1000000000;
		--s;
	}
	char frac[16];
	std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(rest / 1000));
	return format(s, "%Y-%m-%dT%H:%M:%S") + frac + "Z";
}

std::string iso_utc_seconds(int64_t seconds) { return format(seconds, "%Y-%m-%dT%H:%M:%SZ"); }

std::string iso_device_local(int64_t seconds) {
	return format(seconds + 8 * 3600, "%Y-%m-%dT%H:%M:%S+08:00");
}

std::string iso_local(int64_t seconds) {
	const long offset = klumo_local_offset(seconds);
	if (offset == 0)
		return format(seconds, "%Y-%m-%dT%H:%M:%SZ");
	const long east = offset < 0 ? -offset : offset;
	char zone[48];
	std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', east / 3600,
		      east / 60 % 60);
	return format(seconds + offset, "%Y-%m-%dT%H:%M:%S") + zone;
}

int64_t now_ns() {
	timespec ts{};
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace klumo::tools
