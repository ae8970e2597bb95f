#!/bin/sh
# Every test of the project: the format check, the host and sanitizer
# builds, the device ABI under qemu-mipsel, a short fuzz run, the
# kernel-clean proof, the Debian packages and the real-kernel tests.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh

echo "=== format ==="
sh scripts/check-format.sh

JOBS=$(nproc 2>/dev/null || echo 2)
for preset in default asan tsan mipsel; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
  ctest --preset "$preset" -j "$JOBS"
done

# Coverage-guided fuzzing for a short while: new paths the seeded
# regression runs above would not find.
echo "=== fuzzers ==="
FUZZ_SECONDS=${FUZZ_SECONDS:-10} sh tests/fuzz/run-fuzzers.sh

echo "=== kernel-clean ==="
sh scripts/kernel-clean.sh

echo "=== Debian packages ==="
sh packaging/debian/test-debs.sh

if [ -x tests/kernel/linux/vm-test.sh ]; then
  echo "=== real kernels ==="
  tests/kernel/linux/vm-test.sh
fi
echo "all tests passed"
