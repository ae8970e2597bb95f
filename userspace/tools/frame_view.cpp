#include "frame_view.h"

#include <cstring>

#include <klumo/msg.h>

#include "core/frame.h"

namespace klumo::tools {

FrameView view_frame(const uint8_t *frame, std::size_t len) {
	FrameView v;
	if (len < sizeof(msg_frame_hdr)) {
		v.verdict = MSG_ERR_TOOLONG;
		return v;
	}
	msg_frame_hdr h;
	std::memcpy(&h, frame, sizeof h);
	v.complete = true;
	v.magic = h.magic;
	v.version = h.version;
	v.src = h.src_id;
	v.dst = h.dst_id;
	v.msg_id = h.msg_id;
	v.payload_len = h.payload_len;
	const std::size_t have = len - sizeof h;
	const std::size_t n = have < h.payload_len ? have : h.payload_len;
	v.payload.assign(frame + sizeof h, frame + sizeof h + n);
	if (len > MSG_FRAME_BUF_SIZE) {
		v.verdict = MSG_ERR_TOOLONG;
		return v;
	}
	// The check works in place and puts the bytes back: give it a copy.
	std::vector<uint8_t> copy(frame, frame + len);
	v.verdict = msg_frame_verify(copy.data(), static_cast<uint32_t>(len));
	return v;
}

FrameView view_message(const uint8_t *msg, std::size_t len) {
	if (len < kNlmsgHdrLen)
		return FrameView{};
	uint32_t nlmsg_len;
	std::memcpy(&nlmsg_len, msg, 4);
	// The bus's header carries the frame's length alone (not header and
	// frame, as netlink's convention has it); the fill behind is no part of
	// the frame. A length beyond the bytes at hand leaves them all to the
	// frame's own checks.
	std::size_t body = len - kNlmsgHdrLen;
	if (nlmsg_len <= body)
		body = nlmsg_len;
	return view_frame(msg + kNlmsgHdrLen, body);
}

const char *verdict_name(int verdict) {
	switch (verdict) {
	case 0:
		return "ok";
	case MSG_ERR_FORMAT:
		return "bad-format";
	case MSG_ERR_TOOLONG:
		return "bad-length";
	case MSG_ERR_CHECKSUM:
		return "bad-checksum";
	default:
		return "short";
	}
}

std::vector<uint32_t> announced_ids(const FrameView &f) {
	std::vector<uint32_t> ids;
	for (std::size_t i = 0; i + 4 <= f.payload.size(); i += 4) {
		uint32_t id;
		std::memcpy(&id, f.payload.data() + i, 4);
		ids.push_back(id);
	}
	return ids;
}

bool log_entry_of(const FrameView &f, klumo_log_entry *out) {
	return f.msg_id == MSG_ID_LOG &&
	       klumo_log_decode(f.payload.data(), static_cast<uint32_t>(f.payload.size()), out) ==
		       0;
}

const char *kind_of(const FrameView &f) {
	switch (f.msg_id) {
	case MSG_ID_ANNOUNCE:
		return "announce";
	case MSG_ID_WITHDRAW:
		return "withdraw";
	case MSG_ID_QUERY:
		return "query";
	case MSG_ID_RELEASE:
		return "release";
	case MSG_ID_LOG:
		return "log";
	default:
		return "message";
	}
}

}  // namespace klumo::tools
