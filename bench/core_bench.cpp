// Speed of the frame paths that every message takes. Run:
//   build/default/bench/core_bench
// and compare the shortcut rebuild with the full build of the same frame
// (the ratio is what a publish to several peers saves per extra peer).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

extern "C" {
#include "frame.h"
}

namespace {

void BM_Crc32(benchmark::State &state) {
	std::vector<uint8_t> data(state.range(0), 0xa5);
	for (auto _ : state)
		benchmark::DoNotOptimize(
			msg_crc32(data.data(), static_cast<uint32_t>(data.size())));
	state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(24)->Arg(228)->Arg(8216);

// A new message: the buffer is cleared and the payload copied.
void BM_BuildFresh(benchmark::State &state) {
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE), payload(state.range(0), 7);
	uint32_t dst = 1;
	for (auto _ : state) {
		std::memset(buf.data(), 0, buf.size());
		msg_frame_build(buf.data(), 0, 100, payload.data(), (uint32_t)payload.size(),
				dst++);
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_BuildFresh)->Arg(64)->Arg(4096)->Arg(8192);

// The same message to the next peer: only the destination and checksum.
void BM_BuildNextPeer(benchmark::State &state) {
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE), payload(state.range(0), 7);
	msg_frame_build(buf.data(), 0, 100, payload.data(), (uint32_t)payload.size(), 1);
	uint32_t dst = 2;
	for (auto _ : state) {
		msg_frame_build(buf.data(), 0, 100, payload.data(), (uint32_t)payload.size(),
				dst++);
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_BuildNextPeer)->Arg(64)->Arg(4096)->Arg(8192);

void BM_Verify(benchmark::State &state) {
	std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE), payload(state.range(0), 7);
	msg_frame_build(buf.data(), 0, 100, payload.data(), (uint32_t)payload.size(), 1);
	const uint32_t n = (uint32_t)payload.size() + MSG_FRAME_OVERHEAD;
	for (auto _ : state)
		benchmark::DoNotOptimize(msg_frame_verify(buf.data(), n));
	state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_Verify)->Arg(204)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
