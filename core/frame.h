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
int msg_frame_verify(void *frame, uint32_t received_length);

#ifdef __cplusplus
}
#endif

#endif
