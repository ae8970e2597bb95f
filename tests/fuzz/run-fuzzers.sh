#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UBSan, the code under test instrumented too) in build/fuzz, and runs each
# for a bounded time on a copy of its seed corpus.
#
#   tests/fuzz/run-fuzzers.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 20, or $FUZZ_SECONDS). New inputs collect in
# build/fuzz/corpus/TARGET; a crash leaves crash-* (or leak-*, timeout-*)
# in build/fuzz/findings/TARGET and fails the script. Replay one with
# build/fuzz/tests/fuzz/TARGET_fuzzer FILE, or with the regression driver
# (build/default/tests/fuzz/fuzz_TARGET --runs 0 FILE); add it to
# tests/fuzz/corpus/TARGET once fixed.
set -eu
cd "$(dirname "$0")/../.."

SECONDS_EACH=${1:-${FUZZ_SECONDS:-20}}
[ $# -gt 0 ] && shift
TARGETS=${*:-"frame_control kernel_input user_recv"}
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

status=0
for t in $TARGETS; do
  corpus="$BUILD/corpus/$t"
  findings="$BUILD/findings/$t"
  mkdir -p "$corpus" "$findings"
  echo "=== $t: ${SECONDS_EACH}s ==="
  # The committed seeds are read, never written: new inputs go to the copy.
  if ! "$BUILD/tests/fuzz/${t}_fuzzer" -max_total_time="$SECONDS_EACH" -max_len=16384 \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" "tests/fuzz/corpus/$t" \
      >"$BUILD/$t.log" 2>&1; then
    echo "run-fuzzers: $t found a failure; see $BUILD/$t.log and $findings/" >&2
    tail -40 "$BUILD/$t.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$BUILD/$t.log" || true
  fi
done
exit $status
