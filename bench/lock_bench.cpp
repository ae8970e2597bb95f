// libklumo's context lock against a pthread mutex, the same contended
// lock/unlock pairs on both. With --rows it prints scripts/bench.sh's rows
// (2, 4 and 8 threads, 100k pairs each, best of three, the two locks
// interleaved); otherwise it is an ordinary Google Benchmark program.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/transport.h"

namespace {

struct ContextLock {
	msg_lock_word w = 0;
	ContextLock() { msg_transport.lock_init(&w, MSG_LOCK_MAIN); }
	~ContextLock() { msg_transport.lock_destroy(&w); }
	void lock() { msg_transport.lock(w); }
	void unlock() { msg_transport.unlock(w); }
};

struct PthreadMutex {
	pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
	void lock() { pthread_mutex_lock(&mu); }
	void unlock() { pthread_mutex_unlock(&mu); }
};

// What a holder does: a few loads and stores on shared state.
volatile long g_shared;

template <typename L> void BM_Contended(benchmark::State &state) {
	static L l;
	for (auto _ : state) {
		l.lock();
		g_shared = g_shared + 1;
		l.unlock();
	}
}
BENCHMARK_TEMPLATE(BM_Contended, ContextLock)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Contended, PthreadMutex)->ThreadRange(1, 8)->UseRealTime();

template <typename L> double seconds_for(L &l, int threads, int pairs) {
	std::vector<std::thread> ts;
	const double t0 = bench::now_seconds();
	for (int t = 0; t < threads; ++t)
		ts.emplace_back([&] {
			for (int i = 0; i < pairs; ++i) {
				l.lock();
				g_shared = g_shared + 1;
				l.unlock();
			}
		});
	for (auto &t : ts)
		t.join();
	return bench::now_seconds() - t0;
}

int rows() {
	constexpr int kPairs = 100000;
	ContextLock ours;
	PthreadMutex theirs;
	for (int threads : {2, 4, 8}) {
		double best_ours = 1e9, best_theirs = 1e9;
		for (int round = 0; round < 3; ++round) {
			best_ours = std::min(best_ours, seconds_for(ours, threads, kPairs));
			best_theirs = std::min(best_theirs, seconds_for(theirs, threads, kPairs));
		}
		char what[64];
		std::snprintf(what, sizeof what, "context lock, %d threads", threads);
		bench::row("lock (100k pairs a thread)", what, best_ours * 1e3, "pthread mutex",
			   best_theirs * 1e3, "ms");
	}
	return 0;
}

}  // namespace

int main(int argc, char **argv) {
	if (argc == 2 && std::strcmp(argv[1], "--rows") == 0)
		return rows();
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
