/*
 * CRC-32/BZIP2 in user space, bit for bit the core's table-driven msg_crc32:
 * polynomial 0x04C11DB7, most significant bit first. The carry-less
 * multiply fold keeps four 128-bit remainders 64 bytes apart and folds
 * each forward with two multiplies by x^d mod P; slicing by sixteen looks up
 * sixteen bytes at once in sixteen tables, each a byte further along.
 */
#include "crc_fast.h"

#include <time.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;

struct SliceTables {
	uint32_t t[16][256];
};

constexpr SliceTables make_slice_tables() {
	SliceTables s{};
	for (uint32_t i = 0; i < 256; ++i) {
		uint32_t r = i << 24;
		for (int b = 0; b < 8; ++b)
			r = (r & 0x80000000u) ? (r << 1) ^ kPoly : (r << 1);
		s.t[0][i] = r;
	}
	/* Table k: the byte followed by k zero bytes. */
	for (int k = 1; k < 16; ++k)
		for (uint32_t i = 0; i < 256; ++i) {
			uint32_t r = s.t[k - 1][i];
			s.t[k][i] = (r << 8) ^ s.t[0][r >> 24];
		}
	return s;
}

constexpr SliceTables kSlice = make_slice_tables();

inline uint32_t load_be32(const uint8_t *p) {
	uint32_t w;
	__builtin_memcpy(&w, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	w = __builtin_bswap32(w);
#endif
	return w;
}

/* The register after eight more bytes: hi holds the first four (big-endian),
 * lo the last four. */
inline uint32_t step8(uint32_t c, uint32_t hi, uint32_t lo) {
	hi ^= c;
	return kSlice.t[7][hi >> 24] ^ kSlice.t[6][(hi >> 16) & 0xff] ^
	       kSlice.t[5][(hi >> 8) & 0xff] ^ kSlice.t[4][hi & 0xff] ^ kSlice.t[3][lo >> 24] ^
	       kSlice.t[2][(lo >> 16) & 0xff] ^ kSlice.t[1][(lo >> 8) & 0xff] ^
	       kSlice.t[0][lo & 0xff];
}

/* The register after four more bytes, w (big-endian): all of the register
 * is shifted out. */
inline uint32_t step4(uint32_t c, uint32_t w) {
	w ^= c;
	return kSlice.t[3][w >> 24] ^ kSlice.t[2][(w >> 16) & 0xff] ^ kSlice.t[1][(w >> 8) & 0xff] ^
	       kSlice.t[0][w & 0xff];
}

/* Sixteen bytes, as four words read most significant byte first: only
 * the first waits for the register. */
__attribute__((always_inline)) inline uint32_t lookup16(uint32_t c, uint32_t a, uint32_t b,
							uint32_t d, uint32_t e) {
	a ^= c;
	return kSlice.t[15][a >> 24] ^ kSlice.t[14][(a >> 16) & 0xff] ^
	       kSlice.t[13][(a >> 8) & 0xff] ^ kSlice.t[12][a & 0xff] ^ kSlice.t[11][b >> 24] ^
	       kSlice.t[10][(b >> 16) & 0xff] ^ kSlice.t[9][(b >> 8) & 0xff] ^
	       kSlice.t[8][b & 0xff] ^ kSlice.t[7][d >> 24] ^ kSlice.t[6][(d >> 16) & 0xff] ^
	       kSlice.t[5][(d >> 8) & 0xff] ^ kSlice.t[4][d & 0xff] ^ kSlice.t[3][e >> 24] ^
	       kSlice.t[2][(e >> 16) & 0xff] ^ kSlice.t[1][(e >> 8) & 0xff] ^ kSlice.t[0][e & 0xff];
}

inline uint32_t step16(uint32_t c, const uint8_t *p) {
	return lookup16(c, load_be32(p), load_be32(p + 4), load_be32(p + 8), load_be32(p + 12));
}

uint32_t slice(uint32_t c, const uint8_t *p, size_t n) {
	for (; n >= 16; p += 16, n -= 16)
		c = step16(c, p);
	for (; n >= 8; p += 8, n -= 8)
		c = step8(c, load_be32(p), load_be32(p + 4));
	if (n >= 4) {
		c = step4(c, load_be32(p));
		p += 4;
		n -= 4;
	}
	for (; n > 0; ++p, --n)
		c = kSlice.t[0][(c >> 24) ^ *p] ^ (c << 8);
	return c;
}

inline uint32_t to_be32(uint32_t w) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	w = __builtin_bswap32(w);
#endif
	return w;
}

#if !defined(__x86_64__)
/* Sixteen bytes copied, the words loaded being the words looked up: on a
 * small core each load is an instruction or two the copy no longer
 * repeats. With both ends four-byte aligned (a frame's payload from a
 * malloc'd buffer: the header is twenty bytes) each word is one load and
 * one store, not the two halves of an unaligned access. */
template <bool kAligned>
__attribute__((always_inline)) inline uint32_t copy16(uint32_t c, uint8_t *d, const uint8_t *p) {
	uint32_t w[4];
	if (kAligned) {
		__builtin_memcpy(w, __builtin_assume_aligned(p, 4), 16);
		__builtin_memcpy(__builtin_assume_aligned(d, 4), w, 16);
	} else {
		__builtin_memcpy(w, p, 16);
		__builtin_memcpy(d, w, 16);
	}
	return lookup16(c, to_be32(w[0]), to_be32(w[1]), to_be32(w[2]), to_be32(w[3]));
}

template <bool kAligned>
uint32_t copy_blocks(uint32_t c, uint8_t *d, const uint8_t *p, size_t blocks) {
	for (; blocks > 0; --blocks, p += 16, d += 16)
		c = copy16<kAligned>(c, d, p);
	return c;
}
#endif

/* Slicing that stores each block it loads: the copy costs a store a word
 * and no second pass over the source. dst may equal src but not otherwise
 * overlap it (a block is loaded whole before it is stored). */
uint32_t slice_copy(uint32_t c, uint8_t *d, const uint8_t *p, size_t n) {
#if defined(__x86_64__)
	/* Here the lookups inlined into the loop run at about half the speed
	 * of step16 called, as the compiler leaves it in slice: the block is
	 * read again from the first level cache instead. */
	for (; n >= 16; p += 16, d += 16, n -= 16) {
		uint32_t w[4];
		__builtin_memcpy(w, p, 16);
		c = step16(c, p);
		__builtin_memcpy(d, w, 16);
	}
#else
	const size_t blocks = n / 16;
	if (((reinterpret_cast<uintptr_t>(p) | reinterpret_cast<uintptr_t>(d)) & 3) == 0)
		c = copy_blocks<true>(c, d, p, blocks);
	else
		c = copy_blocks<false>(c, d, p, blocks);
	p += 16 * blocks;
	d += 16 * blocks;
	n -= 16 * blocks;
#endif
	if (n >= 8) {
		uint32_t w[2];
		__builtin_memcpy(w, p, 8);
		__builtin_memcpy(d, w, 8);
		c = step8(c, to_be32(w[0]), to_be32(w[1]));
		p += 8;
		d += 8;
		n -= 8;
	}
	if (n >= 4) {
		uint32_t w;
		__builtin_memcpy(&w, p, 4);
		__builtin_memcpy(d, &w, 4);
		c = step4(c, to_be32(w));
		p += 4;
		d += 4;
		n -= 4;
	}
	for (; n > 0; ++p, ++d, --n) {
		const uint8_t b = *p;
		*d = b;
		c = kSlice.t[0][(c >> 24) ^ b] ^ (c << 8);
	}
	return c;
}

#if defined(__x86_64__)

/* x^k mod P. */
constexpr uint64_t xpow(unsigned k) {
	uint32_t r = 1;
	for (unsigned i = 0; i < k; ++i)
		r = (r & 0x80000000u) ? (r << 1) ^ kPoly : (r << 1);
	return r;
}

/* Folding a 128-bit remainder H*x^64 + L forward by d bits: H times
 * x^(d+64) mod P plus L times x^d mod P, each product under 96 bits. */
struct Fold {
	uint64_t lo, hi;
};
constexpr Fold fold_by(unsigned d) { return Fold{xpow(d), xpow(d + 64)}; }

constexpr Fold kFold512 = fold_by(512);
constexpr Fold kFold384 = fold_by(384);
constexpr Fold kFold256 = fold_by(256);
constexpr Fold kFold128 = fold_by(128);
constexpr uint64_t kX64 = xpow(64);

#define KLUMO_CLMUL __attribute__((target("pclmul,ssse3")))

KLUMO_CLMUL inline __m128i fold(__m128i x, __m128i k) {
	return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

KLUMO_CLMUL inline __m128i constants(const Fold &f) {
	return _mm_set_epi64x(static_cast<long long>(f.hi), static_cast<long long>(f.lo));
}

/* Sixteen bytes as one polynomial, the first byte's top bit highest. */
KLUMO_CLMUL inline __m128i load_block(const uint8_t *p, __m128i reverse) {
	return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

/* The four remainders kept 64 bytes apart, folded into one. */
KLUMO_CLMUL inline __m128i fold_four(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
	return _mm_xor_si128(
		_mm_xor_si128(fold(x0, constants(kFold384)), fold(x1, constants(kFold256))),
		_mm_xor_si128(fold(x2, constants(kFold128)), x3));
}

/* The register after a 128-bit remainder: 128 bits to 64 congruent ones,
 * twice H*x^64 = H*(x^64 mod P), then those eight bytes through a clear
 * register. */
KLUMO_CLMUL inline uint32_t reduce(__m128i x) {
	const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(kX64));
	x = _mm_xor_si128(_mm_clmulepi64_si128(x, k64, 0x01), _mm_move_epi64(x));
	x = _mm_xor_si128(_mm_clmulepi64_si128(x, k64, 0x01), _mm_move_epi64(x));
	const uint64_t r = static_cast<uint64_t>(_mm_cvtsi128_si64(x));
	return step8(0, static_cast<uint32_t>(r >> 32), static_cast<uint32_t>(r));
}

KLUMO_CLMUL uint32_t clmul(uint32_t c, const uint8_t *p, size_t n) {
	if (n < 64)
		return slice(c, p, n);
	const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
	/* The register so far is added to the first four bytes. */
	__m128i x0 =
		_mm_xor_si128(load_block(p, reverse), _mm_set_epi32(static_cast<int>(c), 0, 0, 0));
	__m128i x1 = load_block(p + 16, reverse);
	__m128i x2 = load_block(p + 32, reverse);
	__m128i x3 = load_block(p + 48, reverse);
	p += 64;
	n -= 64;
	const __m128i k512 = constants(kFold512);
	for (; n >= 64; p += 64, n -= 64) {
		x0 = _mm_xor_si128(fold(x0, k512), load_block(p, reverse));
		x1 = _mm_xor_si128(fold(x1, k512), load_block(p + 16, reverse));
		x2 = _mm_xor_si128(fold(x2, k512), load_block(p + 32, reverse));
		x3 = _mm_xor_si128(fold(x3, k512), load_block(p + 48, reverse));
	}
	const __m128i k128 = constants(kFold128);
	__m128i x = fold_four(x0, x1, x2, x3);
	for (; n >= 16; p += 16, n -= 16)
		x = _mm_xor_si128(fold(x, k128), load_block(p, reverse));
	/* Then the tail. */
	return slice(reduce(x), p, n);
}

/* The fold, storing each block it loads: dst may equal src but not
 * otherwise overlap it (four blocks are loaded before any is stored). */
KLUMO_CLMUL uint32_t clmul_copy(uint32_t c, uint8_t *d, const uint8_t *p, size_t n) {
	if (n < 64)
		return slice_copy(c, d, p, n);
	const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
	__m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	__m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
	__m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
	__m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
	_mm_storeu_si128(reinterpret_cast<__m128i *>(d), b0);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), b1);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(d + 32), b2);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(d + 48), b3);
	__m128i x0 = _mm_xor_si128(_mm_shuffle_epi8(b0, reverse),
				   _mm_set_epi32(static_cast<int>(c), 0, 0, 0));
	__m128i x1 = _mm_shuffle_epi8(b1, reverse);
	__m128i x2 = _mm_shuffle_epi8(b2, reverse);
	__m128i x3 = _mm_shuffle_epi8(b3, reverse);
	p += 64;
	d += 64;
	n -= 64;
	const __m128i k512 = constants(kFold512);
	for (; n >= 64; p += 64, d += 64, n -= 64) {
		b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
		b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
		b2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
		b3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(d), b0);
		_mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), b1);
		_mm_storeu_si128(reinterpret_cast<__m128i *>(d + 32), b2);
		_mm_storeu_si128(reinterpret_cast<__m128i *>(d + 48), b3);
		x0 = _mm_xor_si128(fold(x0, k512), _mm_shuffle_epi8(b0, reverse));
		x1 = _mm_xor_si128(fold(x1, k512), _mm_shuffle_epi8(b1, reverse));
		x2 = _mm_xor_si128(fold(x2, k512), _mm_shuffle_epi8(b2, reverse));
		x3 = _mm_xor_si128(fold(x3, k512), _mm_shuffle_epi8(b3, reverse));
	}
	const __m128i k128 = constants(kFold128);
	__m128i x = fold_four(x0, x1, x2, x3);
	for (; n >= 16; p += 16, d += 16, n -= 16) {
		const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(d), b);
		x = _mm_xor_si128(fold(x, k128), _mm_shuffle_epi8(b, reverse));
	}
	return slice_copy(reduce(x), d, p, n);
}

bool cpu_has_clmul() {
	unsigned a = 0, b = 0, c = 0, d = 0;
	if (!__get_cpuid(1, &a, &b, &c, &d))
		return false;
	return (c & bit_PCLMUL) != 0 && (c & bit_SSSE3) != 0;
}

#endif

typedef uint32_t (*crc_fn)(uint32_t, const uint8_t *, size_t);

#if defined(__x86_64__)

uint64_t now_ns() {
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

/* The best of a few runs over the same bytes. */
uint64_t best_ns(crc_fn f, const uint8_t *p, size_t n) {
	uint64_t best = ~uint64_t{0};
	volatile uint32_t sink = 0;
	for (int i = 0; i < 5; ++i) {
		uint64_t t0 = now_ns();
		sink = sink ^ f(0, p, n);
		uint64_t dt = now_ns() - t0;
		if (dt < best)
			best = dt;
	}
	return best;
}

/*
 * Having the instruction is not the same as its being fast: where it is
 * emulated (a virtual machine without hardware help, as under qemu's TCG)
 * the multiply takes longer than the sixteen lookups it replaces. So the
 * fold is timed against slicing once, as the kernel times its RAID and xor
 * routines at boot, and kept unless slicing is clearly faster; on real
 * hardware the fold wins several times over.
 */
bool clmul_is_faster() {
	uint8_t sample[4096];
	for (size_t i = 0; i < sizeof sample; ++i)
		sample[i] = static_cast<uint8_t>(i * 131 + 7);
	const uint64_t fold = best_ns(clmul, sample, sizeof sample);
	const uint64_t sliced = best_ns(slice, sample, sizeof sample);
	return sliced * 5 >= fold * 4;
}

#endif

crc_fn choose() {
#if defined(__x86_64__)
	if (cpu_has_clmul() && clmul_is_faster())
		return clmul;
#endif
	return slice;
}

/* Chosen once; a second chooser racing the first may time the two again
 * and store its own verdict: every form gives the same values. */
crc_fn g_chosen = nullptr;

crc_fn chosen() {
	crc_fn f = __atomic_load_n(&g_chosen, __ATOMIC_RELAXED);
	if (f == nullptr) {
		f = choose();
		__atomic_store_n(&g_chosen, f, __ATOMIC_RELAXED);
	}
	return f;
}

}  // namespace

extern "C" uint32_t klumo_crc32_be(uint32_t crc, const void *data, size_t length) {
	return chosen()(crc, static_cast<const uint8_t *>(data), length);
}

extern "C" uint32_t klumo_crc32_be_slice(uint32_t crc, const void *data, size_t length) {
	return slice(crc, static_cast<const uint8_t *>(data), length);
}

extern "C" uint32_t klumo_crc32_be_clmul(uint32_t crc, const void *data, size_t length) {
#if defined(__x86_64__)
	if (cpu_has_clmul())
		return clmul(crc, static_cast<const uint8_t *>(data), length);
#endif
	return slice(crc, static_cast<const uint8_t *>(data), length);
}

extern "C" uint32_t klumo_crc32_be_copy(uint32_t crc, void *dst, const void *src, size_t length) {
#if defined(__x86_64__)
	if (chosen() == clmul)
		return clmul_copy(crc, static_cast<uint8_t *>(dst),
				  static_cast<const uint8_t *>(src), length);
#endif
	return slice_copy(crc, static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src),
			  length);
}

extern "C" uint32_t klumo_crc32_be_copy_slice(uint32_t crc, void *dst, const void *src,
					      size_t length) {
	return slice_copy(crc, static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src),
			  length);
}

extern "C" uint32_t klumo_crc32_be_copy_clmul(uint32_t crc, void *dst, const void *src,
					      size_t length) {
#if defined(__x86_64__)
	if (cpu_has_clmul())
		return clmul_copy(crc, static_cast<uint8_t *>(dst),
				  static_cast<const uint8_t *>(src), length);
#endif
	return slice_copy(crc, static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src),
			  length);
}

/* Below this the copy apart is a few instructions, fewer than the header
 * and the payload checksummed apart cost over one pass (measured on a
 * 32-bit MIPS core, where the two cross near here). */
constexpr size_t kCopyWithChecksumMin = 128;

extern "C" int klumo_crc32_be_copy_between(void *start, size_t head, const void *src, size_t length,
					   size_t tail, uint32_t *reg) {
	uint8_t *dst = static_cast<uint8_t *>(start) + head;
	if (length < kCopyWithChecksumMin || dst == src)
		return 0;
	uint32_t c = klumo_crc32_be(0xFFFFFFFFu, start, head);
	c = klumo_crc32_be_copy(c, dst, src, length);
	*reg = klumo_crc32_be(c, dst + length, tail);
	return 1;
}

extern "C" int klumo_crc32_have_clmul(void) {
#if defined(__x86_64__)
	return cpu_has_clmul() ? 1 : 0;
#else
	return 0;
#endif
}

extern "C" const char *klumo_crc32_impl(void) { return chosen() == slice ? "slice16" : "clmul"; }
