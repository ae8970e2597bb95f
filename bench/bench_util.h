// Small helpers shared by the benchmarks: a monotonic clock and a table of
// ratios printed in one fixed shape, so that scripts/bench.sh can gather
// rows from several programs into one table.
#ifndef KLUMO_BENCH_UTIL_H
#define KLUMO_BENCH_UTIL_H

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace bench {

inline double now_seconds() {
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One row: what was measured, its figure, the baseline's figure, and the
// ratio measured / baseline. `unit` names the figures.
inline void row(const char *group, const char *what, double value, const char *baseline,
		double base_value, const char *unit) {
	std::printf("%s\t%s\t%.3f\t%s\t%.3f\t%s\t%.2f\n", group, what, value, baseline, base_value,
		    unit, base_value > 0 ? value / base_value : 0.0);
	std::fflush(stdout);
}

}  // namespace bench

#endif
