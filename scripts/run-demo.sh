#!/bin/sh
# The bus running on the user-mode kernel, with endpoints talking.
#
# Builds what it needs (preset default), starts klumo-sim on a temporary
# socket with the kernel-side echo example loaded, then on that bus: the log
# service (endpoint 5000), a listener made with the klumo command, and the
# demo client, which publishes and sends requests to the kernel endpoint.
# Everything is stopped at the end; exit 0 when every answer came back and
# the log service received the kernel's records.
set -eu
cd "$(dirname "$0")/.."
B=build/default

TMP=$(mktemp -d "${TMPDIR:-/tmp}/klumo-demo.XXXXXX")
SOCK=$TMP/klumo-sim.sock
SIM_PID=
LOG_PID=
OBS_PID=
TAIL_PID=

# Stops one process: politely, then for sure.
stop() {
	[ -n "$1" ] || return 0
	kill -TERM "$1" 2>/dev/null || return 0
	n=0
	while kill -0 "$1" 2>/dev/null && [ $n -lt 50 ]; do
		sleep 0.1
		n=$((n + 1))
	done
	kill -KILL "$1" 2>/dev/null || true
}

cleanup() {
	stop "$OBS_PID"
	stop "$LOG_PID"
	stop "$SIM_PID"
	stop "$TAIL_PID"
	wait 2>/dev/null || true
	rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits (up to 10 s) for a line in a file written by a process still alive.
wait_for() {
	n=0
	while ! grep -q "$2" "$1" 2>/dev/null; do
		kill -0 "$3" 2>/dev/null || return 1
		[ $n -lt 100 ] || return 1
		sleep 0.1
		n=$((n + 1))
	done
}

echo "== building (cmake --preset default) =="
if ! { cmake --preset default && cmake --build --preset default --target \
	klumo-sim kernel-echo log-service demo-client klumo-tool; } >"$TMP/build.log" 2>&1; then
	tail -n 40 "$TMP/build.log"
	echo "== build failed ==" >&2
	exit 1
fi

echo "== klumo-sim: the kernel endpoint 0, with kernel-echo.so loaded beside klumo =="
"$B/sim/klumo-sim" --socket "$SOCK" --load "$B/examples/kernel-side/kernel-echo.so" \
	>"$TMP/sim.out" 2>&1 &
SIM_PID=$!
if ! wait_for "$TMP/sim.out" "listening on" "$SIM_PID"; then
	cat "$TMP/sim.out" >&2
	echo "== klumo-sim did not start ==" >&2
	exit 1
fi
sed 's/^klumo-sim: /klumo-sim   | /' "$TMP/sim.out"
KLUMO_SIM_SOCKET=$SOCK
export KLUMO_SIM_SOCKET

# The background endpoints write to files; one tail shows them as they go.
: >"$TMP/log.out"
: >"$TMP/obs.out"
tail -q -n +1 -f "$TMP/log.out" "$TMP/obs.out" &
TAIL_PID=$!

echo "== the log service (endpoint 5000) and a listener for message 102 join =="
"$B/examples/log-service" --min-records 1 >>"$TMP/log.out" 2>&1 &
LOG_PID=$!
wait_for "$TMP/log.out" "endpoint 5000" "$LOG_PID" || { echo "== log service failed ==" >&2; exit 1; }
"$B/userspace/tools/klumo" --label "listener   " listen 102 >>"$TMP/obs.out" 2>&1 &
OBS_PID=$!
wait_for "$TMP/obs.out" "listening" "$OBS_PID" || { echo "== listener failed ==" >&2; exit 1; }

echo "== the demo client joins, publishes and sends =="
demo=0
"$B/examples/demo-client" --rounds 3 || demo=$?
sleep 0.5 # the last log records and publishes on their way

echo "== stopping =="
stop "$OBS_PID"
OBS_PID=
kill -TERM "$LOG_PID" 2>/dev/null || true
log=0
wait "$LOG_PID" || log=$?
LOG_PID=
sleep 0.2
stop "$TAIL_PID"
TAIL_PID=
stop "$SIM_PID"
wait "$SIM_PID" 2>/dev/null || true
SIM_PID=
sed -n 's/^klumo-sim: stopped/klumo-sim   | stopped/p' "$TMP/sim.out"

if [ "$demo" -eq 0 ] && [ "$log" -eq 0 ]; then
	echo "== the bus works: requests answered, publishes delivered, records logged =="
	exit 0
fi
echo "== demo FAILED (demo client $demo, log service $log) ==" >&2
cat "$TMP/sim.out" >&2
exit 1
