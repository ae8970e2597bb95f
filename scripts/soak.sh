#!/bin/sh
# A long run of the bus on the user-mode kernel, outside the test command:
# healthy endpoints publishing to each other and asking the kernel for
# echoes, while other processes churn endpoints (half of them vanish without
# a withdraw) and behave badly (a subscriber that never reads, garbage on the
# socket, forged senders, a crowd of idle connections; as uid 65534 when run
# as root). See tests/soak/soak.cpp.
#
#   scripts/soak.sh [SECONDS]      default 60
#   SOAK_OTHERS=churn scripts/soak.sh 30   only the churn beside the traffic
#                                          (or hostile, or none)
#
# Prints the messages the healthy side sent, those delivered and those lost
# (lost must be 0), and klumo-sim's memory: resident at the start, and its
# peak. Exit 0 when nothing was lost and the daemon stopped cleanly.
set -eu
cd "$(dirname "$0")/.."
SECONDS_RUN=${1:-60}
B=build/default
JOBS=${SOAK_BUILD_JOBS:-8}

TMP=$(mktemp -d "${TMPDIR:-/tmp}/klumo-soak.XXXXXX")
chmod 755 "$TMP" # the hostile side may be another user
SOCK=$TMP/klumo-sim.sock
SIM_PID=

cleanup() {
	if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then
		kill -KILL "$SIM_PID" 2>/dev/null || true
	fi
	rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== building (cmake --preset default) =="
if ! { cmake --preset default && cmake --build --preset default -j "$JOBS" --target \
	klumo-sim kernel-echo klumo-soak; } >"$TMP/build.log" 2>&1; then
	tail -n 40 "$TMP/build.log"
	echo "== build failed ==" >&2
	exit 1
fi

"$B/sim/klumo-sim" --socket "$SOCK" --world \
	--load "$B/examples/kernel-side/kernel-echo.so" >"$TMP/sim.out" 2>"$TMP/sim.err" &
SIM_PID=$!
n=0
until grep -q "listening on" "$TMP/sim.out" 2>/dev/null; do
	kill -0 "$SIM_PID" 2>/dev/null && [ $n -lt 100 ] || { cat "$TMP/sim.err" >&2; exit 1; }
	sleep 0.1
	n=$((n + 1))
done

kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$SIM_PID/status"; }
RSS_START=$(kb VmRSS)

echo "== ${SECONDS_RUN}s of traffic, churn and hostile clients =="
status=0
KLUMO_SIM_SOCKET=$SOCK "$B/tests/soak/klumo-soak" "$SECONDS_RUN" || status=$?
RSS_END=$(kb VmRSS)
RSS_PEAK=$(kb VmHWM)

kill -TERM "$SIM_PID"
wait "$SIM_PID" || { echo "soak: klumo-sim did not stop cleanly" >&2; status=1; }
SIM_PID=

echo "klumo-sim resident memory: ${RSS_START} kB at the start, ${RSS_END} kB at the end, peak ${RSS_PEAK} kB"
[ "$status" -eq 0 ] && echo "soak: passed" || echo "soak: FAILED (status $status)" >&2
exit "$status"
