#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UBSan, the code under test instrumented too) in build/fuzz, and runs them
# all at once for a bounded time on a copy of their seed corpora.
#
#   [FUZZ_JOBS=N] tests/fuzz/run-fuzzers.sh [SECONDS] [TARGET...]
#
# SECONDS of wall time (default 20, or $FUZZ_SECONDS). Each target runs as
# N processes side by side ($FUZZ_JOBS, default 1; every second one with
# value profiling), so a long campaign is e.g. FUZZ_JOBS=4 with 3 targets on
# 12 cores. At the end: the executions of each target, summed over its
# processes, and their total. New inputs collect in
# build/fuzz/corpus/TARGET; a crash leaves crash-* (or leak-*, timeout-*)
# in build/fuzz/findings/TARGET and fails the script. Replay one with
# build/fuzz/tests/fuzz/TARGET_fuzzer FILE, or with the regression driver
# (build/default/tests/fuzz/fuzz_TARGET --runs 0 FILE); add it to
# tests/fuzz/corpus/TARGET once fixed.
set -eu
cd "$(dirname "$0")/../.."

SECONDS_EACH=${1:-${FUZZ_SECONDS:-20}}
[ $# -gt 0 ] && shift
TARGETS=${*:-"frame_control kernel_input sim_daemon user_recv"}
JOBS=$(nproc 2>/dev/null || echo 2)
BUILD=build/fuzz

if ! command -v clang++ >/dev/null 2>&1; then
  echo "run-fuzzers: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer -g -fsanitize-coverage-ignorelist=$PWD/tests/fuzz/coverage-ignore.txt"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
if ! grep -q '^KLUMO_HAVE_LIBFUZZER:INTERNAL=1' "$BUILD/CMakeCache.txt"; then
  echo "run-fuzzers: clang cannot link libFuzzer (package libclang-rt-14-dev)" >&2
  exit 1
fi
cmake --build "$BUILD" --target fuzzers -j "$JOBS"

JOBS_EACH=${FUZZ_JOBS:-1}
case $JOBS_EACH in ''|*[!0-9]*|0) echo "run-fuzzers: FUZZ_JOBS must be a positive number" >&2; exit 1;; esac

echo "=== ${TARGETS}: ${SECONDS_EACH}s, $JOBS_EACH process(es) each ==="
pids=""
for t in $TARGETS; do
  corpus="$BUILD/corpus/$t"
  findings="$BUILD/findings/$t"
  mkdir -p "$corpus" "$findings"
  rm -f "$BUILD/$t".*.log
  j=1
  while [ "$j" -le "$JOBS_EACH" ]; do
    # The committed seeds are read, never written: new inputs go to the
    # copy, which every process of the target shares.
    "$BUILD/tests/fuzz/${t}_fuzzer" -max_total_time="$SECONDS_EACH" -max_len=16384 \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -use_value_profile=$(( (j + 1) % 2 )) \
      -artifact_prefix="$findings/" "$corpus" "tests/fuzz/corpus/$t" \
      >"$BUILD/$t.$j.log" 2>&1 &
    pids="$pids $!:$t.$j"
    j=$((j + 1))
  done
done

status=0
for entry in $pids; do
  if ! wait "${entry%%:*}"; then
    log="$BUILD/${entry#*:}.log"
    echo "run-fuzzers: ${entry#*:} found a failure; see $log and $BUILD/findings/" >&2
    tail -40 "$log" >&2
    status=1
  fi
done

# Executions per target, summed over its processes.
all=0
for t in $TARGETS; do
  n=$(cat "$BUILD/$t".*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
      awk '{ s += $1 } END { print s + 0 }')
  echo "$t: $n executions ($JOBS_EACH process(es), ${SECONDS_EACH}s)"
  all=$((all + n))
done
echo "all targets: $all executions"
exit $status
