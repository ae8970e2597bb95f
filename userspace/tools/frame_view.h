/*
 * What a tool shows of one netlink message of the bus: the netlink header,
 * the frame inside it, the verdict of the frame's checks, the ids of a
 * control message and the fields of a log record.
 */
#ifndef KLUMO_TOOLS_FRAME_VIEW_H
#define KLUMO_TOOLS_FRAME_VIEW_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace klumo::tools {

inline constexpr std::size_t kNlmsgHdrLen = 16;

struct FrameView {
	bool complete = false;  // a whole frame header is there
	uint32_t magic = 0;
	uint16_t version = 0;
	uint32_t src = 0;
	uint32_t dst = 0;
	uint16_t msg_id = 0;
	uint16_t payload_len = 0;
	int verdict = 0;  // msg_frame_verify's result over the bytes at hand
	std::vector<uint8_t> payload;  // what of the payload is there
};

// A frame alone (no netlink header).
FrameView view_frame(const uint8_t *frame, std::size_t len);
// A netlink message of the bus: its 16-byte header, whose length field
// is the frame's length alone, then the frame and up to 3 bytes of fill.
FrameView view_message(const uint8_t *msg, std::size_t len);

// "ok", "bad-format", "bad-length", "bad-checksum" or "short".
const char *verdict_name(int verdict);

// The ids of an announce.
std::vector<uint32_t> announced_ids(const FrameView &f);

struct LogRecord {
	uint32_t level = 0;
	uint32_t value = 0;
	int32_t time = 0;
	std::string name;
	std::string text;
};
// False unless the payload is a whole log record.
bool parse_log_record(const uint8_t *p, std::size_t len, LogRecord *out);

// What kind of message it is, in one word: announce, withdraw, query,
// release, log, or message.
const char *kind_of(const FrameView &f);

}  // namespace klumo::tools

#endif
