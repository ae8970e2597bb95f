// Checksum speed, in GB/s, of every form side by side in one run: the
// core's table-driven reference, the platform path libklumo seals with,
// slicing by sixteen, and memcpy of the same bytes as the ceiling; and the
// copy that checksums as it goes against a copy and then a checksum.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_util.h"
#include "core/user/crc_fast.h"
#include "frame.h"
#include "platform.h"

namespace {

volatile uint32_t g_sink;

template <typename F> double gbps(F &&f, size_t n) {
	// Enough repetitions for about 0.15 s, best of three.
	size_t reps = 1;
	for (;;) {
		double t0 = bench::now_seconds();
		for (size_t i = 0; i < reps; ++i)
			f();
		double dt = bench::now_seconds() - t0;
		if (dt > 0.02) {
			reps = static_cast<size_t>(static_cast<double>(reps) * 0.05 / dt) + 1;
			break;
		}
		reps *= 4;
	}
	double best = 1e30;
	for (int round = 0; round < 3; ++round) {
		double t0 = bench::now_seconds();
		for (size_t i = 0; i < reps; ++i)
			f();
		double dt = bench::now_seconds() - t0;
		if (dt < best)
			best = dt;
	}
	return static_cast<double>(n) * static_cast<double>(reps) / best / 1e9;
}

}  // namespace

int main() {
	const size_t sizes[] = {64, 1024, 8192, 65536};
	std::vector<uint8_t> src(65536 + 64), dst(65536 + 64);
	for (size_t i = 0; i < src.size(); ++i)
		src[i] = static_cast<uint8_t>(i * 131 + 7);
	std::printf("#\tplatform checksum: %s\n", klumo_crc32_impl());
	for (size_t n : sizes) {
		const uint8_t *p = src.data();
		const uint32_t len = static_cast<uint32_t>(n);
		double ref = gbps([&] { g_sink = msg_crc32(p, len); }, n);
		double plat = gbps([&] { g_sink = msg_crc32_platform(p, len); }, n);
		double sl = gbps([&] { g_sink = ~klumo_crc32_be_slice(~0u, p, len); }, n);
		double mc = gbps(
			[&] {
				std::memcpy(dst.data(), p, n);
				asm volatile("" ::"r"(dst.data()) : "memory");
			},
			n);
		// Building a frame: copying the payload and checksumming the copy,
		// against the same in one pass.
		uint8_t *d = dst.data() + 20;
		double fused = gbps(
			[&] {
				g_sink = ~klumo_crc32_be_copy(~0u, d, p, n);
				asm volatile("" ::"r"(d) : "memory");
			},
			n);
		double apart = gbps(
			[&] {
				std::memcpy(d, p, n);
				asm volatile("" ::"r"(d) : "memory");
				g_sink = msg_crc32_platform(d, len);
			},
			n);
		double sl_fused = gbps(
			[&] {
				g_sink = ~klumo_crc32_be_copy_slice(~0u, d, p, n);
				asm volatile("" ::"r"(d) : "memory");
			},
			n);
		double sl_apart = gbps(
			[&] {
				std::memcpy(d, p, n);
				asm volatile("" ::"r"(d) : "memory");
				g_sink = ~klumo_crc32_be_slice(~0u, d, n);
			},
			n);
		char what[64];
		std::snprintf(what, sizeof what, "platform %zu B", n);
		bench::row("checksum", what, plat, "reference", ref, "GB/s");
		std::snprintf(what, sizeof what, "copy with checksum %zu B", n);
		bench::row("checksum", what, fused, "memcpy then checksum", apart, "GB/s");
		std::snprintf(what, sizeof what, "slicing copy with checksum %zu B", n);
		bench::row("checksum", what, sl_fused, "memcpy then slicing", sl_apart, "GB/s");
		std::snprintf(what, sizeof what, "slicing %zu B", n);
		bench::row("checksum", what, sl, "reference", ref, "GB/s");
		std::snprintf(what, sizeof what, "platform %zu B", n);
		bench::row("checksum", what, plat, "memcpy", mc, "GB/s");
	}
	return 0;
}
