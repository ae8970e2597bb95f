/*
 * Where the tools print: whole lines to standard output, each flushed, and
 * a write that fails (a closed pipe, a full disk) ends the command instead
 * of going unnoticed.
 */
#ifndef KLUMO_TOOLS_OUTPUT_H
#define KLUMO_TOOLS_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace klumo::tools {

// Thrown when output can no longer be written; `err` is the errno.
struct OutputClosed {
	int err;
};

// Writes `text` and a newline to `f` and flushes; throws OutputClosed.
void put_line(const std::string &text, std::FILE *f = stdout);
// Writes raw bytes and flushes; throws OutputClosed.
void put_bytes(const void *data, std::size_t len, std::FILE *f);

// ISO 8601 in UTC with microseconds: 2026-12-24T12:00:00.123456Z.
std::string iso_utc(int64_t time_ns);
// ISO 8601 in UTC, whole seconds: 2026-12-24T12:00:00Z.
std::string iso_utc_seconds(int64_t seconds);
// ISO 8601 in the device's local time, UTC+8: 2026-12-24T20:00:00+08:00.
std::string iso_device_local(int64_t seconds);
// ISO 8601 in this machine's time zone: 2026-12-24T13:00:00+01:00 (Z in UTC).
std::string iso_local(int64_t seconds);
// The wall clock now, in nanoseconds since 1970.
int64_t now_ns();

}  // namespace klumo::tools

#endif
