/*
 * The frame checksum (CRC-32/BZIP2) for user-space programs: a carry-less
 * multiply fold where the CPU has one and it is the faster, else slicing
 * by sixteen. The kernel module uses its kernel's own crc32_be instead;
 * nothing here is built into it. Plain C-style code over compiler headers
 * only.
 *
 * The functions take and return the shift register as the kernel's
 * crc32_be does: no inversion inside, so CRC-32/BZIP2 of a range is
 * ~klumo_crc32_be(0xFFFFFFFF, p, n), and a register can be carried from
 * one range to the next.
 */
#ifndef KLUMO_CORE_USER_CRC_FAST_H
#define KLUMO_CORE_USER_CRC_FAST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The faster form on this machine, chosen at the first call: the fold where
 * the CPU has it and runs it faster than slicing (it need not, where it is
 * emulated), else slicing. */
uint32_t klumo_crc32_be(uint32_t crc, const void *data, size_t length);
/* Slicing by sixteen: any CPU. */
uint32_t klumo_crc32_be_slice(uint32_t crc, const void *data, size_t length);
/* The carry-less multiply fold; only when klumo_crc32_have_clmul(). */
uint32_t klumo_crc32_be_clmul(uint32_t crc, const void *data, size_t length);
/* The same register after the bytes of src, which are copied to dst in
 * the same pass: each block loaded for the checksum is also stored, so a
 * frame's payload is read once, not once to copy it and again to seal it.
 * dst and src are the same range or do not overlap. */
uint32_t klumo_crc32_be_copy(uint32_t crc, void *dst, const void *src, size_t length);
uint32_t klumo_crc32_be_copy_slice(uint32_t crc, void *dst, const void *src, size_t length);
/* The fold; only when klumo_crc32_have_clmul(), as klumo_crc32_be_clmul. */
uint32_t klumo_crc32_be_copy_clmul(uint32_t crc, void *dst, const void *src, size_t length);
/* Copies length bytes from src to start + head, with the checksum, and
 * stores in *reg the register from 0xFFFFFFFF after the head bytes at
 * start, those and the tail bytes in place behind them (a frame's header,
 * payload and trailer); returns non-zero. Returns 0 having done nothing
 * for a payload too short to gain (a copy apart and one pass over the
 * whole cost fewer instructions) or already in place. src does not
 * overlap the range otherwise. */
int klumo_crc32_be_copy_between(void *start, size_t head, const void *src, size_t length,
				size_t tail, uint32_t *reg);
/* Non-zero when this CPU has carry-less multiply and byte shuffles. */
int klumo_crc32_have_clmul(void);
/* The name of what klumo_crc32_be runs here: "clmul" or "slice16". */
const char *klumo_crc32_impl(void);

#ifdef __cplusplus
}
#endif

#endif
