/*
 * Fills the header for an outgoing frame and checks a received one's declared length.
 */
#include "wire.h"

namespace klumo::wire {

NlHdr make_header(uint32_t frame_len, uint32_t own_port) {
	NlHdr h{};
	h.len = frame_len;
	h.type = kNlType;
	h.flags = 0;
	h.seq = 0;
	h.pid = own_port;
	return h;
}

int64_t frame_length(const NlHdr *header, size_t datagram_len) {
	if (header == nullptr || datagram_len < kNlHdrLen)
		return -1;
	// Cannot wrap after the check above: 20 bytes allow at most 4.
	if (static_cast<size_t>(header->len) > datagram_len - kNlHdrLen)
		return -1;
	return header->len;
}

}  // namespace klumo::wire
