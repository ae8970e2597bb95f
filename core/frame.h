/* Frames: 20-byte header, payload, CRC-32/BZIP2 trailer; native byte order. */
#ifndef KLUMO_CORE_FRAME_H
#define KLUMO_CORE_FRAME_H

#include <klumo/msg.h>

#ifdef __cplusplus
extern "C" {
#endif

struct msg_frame_hdr {
	uint32_t magic;
	uint16_t version;
	uint8_t reserved[2];
	uint32_t src_id;
	uint32_t dst_id;
	uint16_t msg_id;
	uint16_t payload_len;
};

/* Computed when the core is compiled; read-only. */
extern const uint32_t msg_crc_table[256];

uint32_t msg_crc32(const void *data, uint32_t length);
int msg_frame_init(void *frame, uint32_t src_id, uint32_t dst_id, uint32_t msg_id,
		   uint32_t payload_len);
int msg_frame_build(void *frame, uint32_t src_id, uint32_t msg_id, const void *payload,
		    uint32_t length, uint32_t dst_id);
int msg_frame_seal(void *frame);
/* As msg_frame_build, into memory that holds nothing of the bus (a
 * transport's own fresh buffer): every byte of the frame is written, and
 * the buffer is no transmit buffer for the publish shortcut. */
int msg_frame_write(void *frame, uint32_t src_id, uint32_t msg_id, const void *payload,
		    uint32_t length, uint32_t dst_id);
/* Reads the frame only: it may lie in a buffer shared with other readers. */
int msg_frame_verify(const void *frame, uint32_t received_length);

/* How the trailer of a sealed frame of frame_len bytes changes with its
 * dst_id, a nibble of the change at a time: what a publish needs to
 * readdress one frame to each of its peers without a pass of the checksum
 * over the payload. */
struct msg_dst_shift {
	uint32_t frame_len; /* 0: not computed */
	uint32_t t[8][16];
};

void msg_dst_shift_init(struct msg_dst_shift *s, uint32_t frame_len);
/* Sets the dst_id of a sealed frame of s->frame_len bytes and amends its
 * trailer to match, as a full reseal would. */
void msg_frame_redirect(void *frame, uint32_t dst_id, const struct msg_dst_shift *s);

#ifdef __cplusplus
}
#endif

#endif
