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
	bool hex = false;   // payloads as hex even when printable
	bool time = true;   // lead with an ISO 8601 time stamp
};

// One message an endpoint received.
struct Received {
	int64_t time_ns = 0;
	uint32_t id = 0;
	uint32_t sender = 0;
	std::vector<uint8_t> payload;
};

namespace text {
std::string payload(const uint8_t *p, std::size_t n, bool hex);
std::string received(const Received &m, const ShowOptions &o);
std::string event(const TapEvent &e, const ShowOptions &o);
std::string log_record(const klumo_log_entry &r, uint32_t sender, const ShowOptions &o);
std::string endpoint(uint32_t id, const std::vector<uint32_t> &ids);
}  // namespace text

namespace json {
std::string received(const Received &m, const ShowOptions &o);
std::string event(const TapEvent &e, const ShowOptions &o);
std::string log_record(const klumo_log_entry &r, uint32_t sender, const ShowOptions &o);
std::string endpoint(uint32_t id, const std::vector<uint32_t> &ids);
}  // namespace json

}  // namespace klumo::tools

#endif
