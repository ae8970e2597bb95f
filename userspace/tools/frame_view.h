/*
 * What a tool shows of one netlink message of the bus: the netlink header,
 * the frame inside it, the verdict of the frame's checks, the ids of a
 * control message and the fields of a log record, as record.h decodes
 * them for every program that shows records.
 */
#ifndef KLUMO_TOOLS_FRAME_VIEW_H
#define KLUMO_TOOLS_FRAME_VIEW_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "record.h"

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
	int verdict = 0;               // msg_frame_verify's result over the bytes at hand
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

// The log record a message carries; false unless the payload at hand is
// one whole record.
bool log_entry_of(const FrameView &f, klumo_log_entry *out);

// What kind of message it is, in one word: announce, withdraw, query,
// release, log, or message.
const char *kind_of(const FrameView &f);

}  // namespace klumo::tools

#endif
