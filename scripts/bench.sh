#!/bin/sh
# One table of ratios, every figure measured in this run beside its
# baseline: the checksum's forms, round trips and publishes through
# klumo-sim against raw SOCK_SEQPACKET sockets, and with --kernel the real
# module against raw netlink in VMs of x86_64 (Linux 6.1), malta (6.1) and
# malta (3.10, skipped where its source is absent). The host's rows are
# timings; the VMs' are instructions counted by qemu (1 us = 1000
# instructions, the same in every run), or with --tcg plain TCG timings.
#
# With --baselines, klumo-sim beside ubusd and dbus-daemon, the same
# clients' work on each (bench/baselines/run.sh; a baseline whose parts are
# absent is skipped). With --fleet, klumo-bridge's fleet: FLEET (50)
# klumo-sims, each with its bridge, on one mosquitto, called by one back
# end: calls a second and memory per bridge.
#
#   scripts/bench.sh [--kernel [--tcg]] [--baselines] [--fleet] [--seconds N]
#
# A ratio above 1 is time ours takes over the baseline's (us), or speed
# ours reaches over the baseline's (GB/s, k trips/s): each row names its
# unit. Builds the default preset's benchmarks first.
set -eu
cd "$(dirname "$0")/.."
KERNEL=0
BASELINES=0
FLEET_BENCH=0
SECONDS_EACH=0.5
while [ $# -gt 0 ]; do
	case $1 in
	--kernel) KERNEL=1 ;;
	--tcg) VMBENCH_TIMING=tcg; export VMBENCH_TIMING ;;
	--baselines) BASELINES=1 ;;
	--fleet) FLEET_BENCH=1 ;;
	--seconds) SECONDS_EACH=$2; shift ;;
	*) echo "usage: scripts/bench.sh [--kernel [--tcg]] [--baselines] [--fleet] [--seconds N]" >&2; exit 2 ;;
	esac
	shift
done

B=build/default
cmake --preset default >/dev/null
cmake --build --preset default -j "${BENCH_JOBS:-8}" --target crc_bench sim_bench klumo-sim bench-echo >/dev/null
# Google Benchmark is optional: without it the build has no lock_bench.
cmake --build --preset default -j "${BENCH_JOBS:-8}" --target lock_bench >/dev/null 2>&1 || true

ROWS=$(mktemp)
trap 'rm -f "$ROWS"' EXIT
"$B/bench/crc_bench" >>"$ROWS"
[ ! -x "$B/bench/lock_bench" ] || "$B/bench/lock_bench" --rows >>"$ROWS"
"$B/bench/sim_bench" "$B/sim/klumo-sim" "$B/bench/bench-echo.so" "$SECONDS_EACH" >>"$ROWS"
if [ "$BASELINES" = 1 ]; then
	bench/baselines/run.sh >>"$ROWS"
fi
if [ "$KERNEL" = 1 ]; then
	bench/kernel/vm-bench.sh >>"$ROWS"
fi
if [ "$FLEET_BENCH" = 1 ]; then
	cmake --build --preset default -j "${BENCH_JOBS:-8}" >/dev/null
	fleet_dir=$(mktemp -d)
	sh tests/bridge/bridge-test.sh "$PWD/$B" "$fleet_dir/work" fleet 2>&1 |
		sed -n 's/^ *benchmark: /# MQTT fleet: /p' >>"$ROWS"
	rm -rf "$fleet_dir"
fi

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "machine: ${cpu:-unknown CPU}, $(nproc) cores, $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg)"
grep '^#' "$ROWS" | sed 's/^#[[:space:]]*//'
echo
awk -F '\t' '!/^#/ && NF >= 7 {
	if ($1 != last) { printf "\n%s\n", $1; last = $1 }
	printf "  %-42s %10s %-4s  vs %-24s %10s %-4s  ratio %s\n", $2, $3, $6, $4, $5, $6, $7
}' "$ROWS"
