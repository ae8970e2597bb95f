/*
 * The records the commands print, in each output format: text lines for
 * people (text.cpp), one JSON object per line for programs (json.cpp).
 * pcapng is pcapng.h. A log record is shown as record.h decodes it, the
 * same text in both formats and in klumo-logd's lines.
 */
#ifndef KLUMO_TOOLS_FORMATS_H
#define KLUMO_TOOLS_FORMATS_H

#include <cstdint>
#include <string>
#include <vector>

#include "bus.h"
#include "frame_view.h"

namespace klumo::tools {

struct ShowOptions {
	bool hex = false;          // payloads as hex even when printable
	bool time = true;          // lead with an ISO 8601 time stamp
	bool device_time = false;  // log times in the device's UTC+8, not the local zone
};

// One message an endpoint received.
struct Received {
	int64_t time_ns = 0;
	uint32_t id = 0;
	uint32_t sender = 0;
	std::vector<uint8_t> payload;
};

namespace text {
// Text in double quotes when every byte is printable ASCII, a tab, a line
// feed or a carriage return (the last three and " and \\ escaped C-style),
// else hex; `hex` forces hex.
std::string payload(const uint8_t *p, std::size_t n, bool hex);
std::string received(const Received &m, const ShowOptions &o);
std::string event(const TapEvent &e, const ShowOptions &o);
std::string log_record(const klumo_log_entry &r, uint32_t sender, const ShowOptions &o);
std::string endpoint(uint32_t id, const std::vector<uint32_t> &ids);
// `list -v`: a header, then one row per endpoint; a pid or uid below 0 is
// not known and shows as "-".
std::string endpoint_header();
std::string endpoint_row(uint32_t id, const std::vector<uint32_t> &ids, int64_t pid, int64_t uid);
// A log record's time as the options ask: local zone or the device's.
std::string log_time(int32_t time, const ShowOptions &o);
}  // namespace text

namespace json {
std::string received(const Received &m, const ShowOptions &o);
std::string event(const TapEvent &e, const ShowOptions &o);
std::string log_record(const klumo_log_entry &r, uint32_t sender, const ShowOptions &o);
std::string endpoint(uint32_t id, const std::vector<uint32_t> &ids);
// With "pid" and "uid", null where not known (below 0).
std::string endpoint(uint32_t id, const std::vector<uint32_t> &ids, int64_t pid, int64_t uid);
}  // namespace json

}  // namespace klumo::tools

#endif
