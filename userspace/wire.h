/*
 * The netlink message that carries one frame, as seen from user space, and
 * the checks every received message passes before its frame reaches the core.
 * Pure functions over bytes: the backends do the system calls.
 */
#ifndef KLUMO_USERSPACE_WIRE_H
#define KLUMO_USERSPACE_WIRE_H

#include <stddef.h>
#include <stdint.h>

namespace klumo::wire {

inline constexpr uint32_t kNlHdrLen = 16;
inline constexpr uint16_t kNlType = 30; /* the bus's protocol number */

/* The 16-byte header in front of every frame; native byte order. */
struct NlHdr {
	uint32_t len; /* the frame length alone, not header + frame */
	uint16_t type;
	uint16_t flags;
	uint32_t seq;
	uint32_t pid; /* the sender's own port; informative only */
};
static_assert(sizeof(NlHdr) == kNlHdrLen);

/* Header for a frame of frame_len bytes sent by port own_port. */
inline NlHdr make_header(uint32_t frame_len, uint32_t own_port) {
	NlHdr h{};
	h.len = frame_len;
	h.type = kNlType;
	h.flags = 0;
	h.seq = 0;
	h.pid = own_port;
	return h;
}

/* Bytes of zero fill behind a frame so the message ends on 4 bytes. */
inline constexpr uint32_t fill_for(uint32_t frame_len) { return (4u - (frame_len & 3u)) & 3u; }

/*
 * A received message: `datagram_len` is the size the socket reported for
 * the whole message (header included, with MSG_TRUNC: the real size even if
 * the buffer was smaller). `header` holds its first 16 bytes when
 * datagram_len >= 16. Returns the declared frame length, or -1 when the
 * message is to be dropped: shorter than a header, or declaring more frame
 * bytes than follow the header. Only the first netlink message counts;
 * bytes behind the frame are ignored.
 */
inline int64_t frame_length(const NlHdr *header, size_t datagram_len) {
	if (header == nullptr || datagram_len < kNlHdrLen)
		return -1;
	if (static_cast<size_t>(header->len) > datagram_len - kNlHdrLen)
		return -1;
	return header->len;
}

}  // namespace klumo::wire

#endif
