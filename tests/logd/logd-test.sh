#!/bin/sh
# klumo-logd as installed: it takes records from the bus and writes them to
# a syslog socket of this test's own, survives a restart of klumo-sim, stops
# cleanly on SIGTERM, and with --stdout writes the records there.
#   logd-test.sh BUILD-DIR WORK-DIR ECHO-OBJECT POKE
set -eu
build=$1 work=$2 echo_so=$3 poke=$4
rm -rf "$work" && mkdir -p "$work"
DESTDIR=$work/dest cmake --install "$build" --prefix /prefix >/dev/null
bin=$work/dest/prefix/bin sbin=$work/dest/prefix/sbin
sock=$work/sim.sock syslog=$work/syslog.sock
export KLUMO_SIM_SOCKET=$sock

pids=""
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
fail() { echo "logd-test: $*" >&2; for f in "$work"/*.err "$work"/*.txt; do [ -e "$f" ] && { echo "== $f"; cat "$f"; } >&2; done; exit 1; }
# Waits until file $1 has at least $2 lines matching $3.
await() {
  i=0
  until [ "$(grep -c -- "$3" "$1" 2>/dev/null || true)" -ge "$2" ]; do
    i=$((i + 1))
    [ $i -lt 200 ] || fail "no $2 line(s) '$3' in $1"
    sleep 0.05
  done
}
start_sim() {
  "$bin/klumo-sim" --socket "$sock" --load "$echo_so" >"$work/sim.out" 2>>"$work/sim.err" &
  sim=$!
  pids="$pids $sim"
  await "$work/sim.out" 1 listening
}

# The syslog daemon: one datagram a line.
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        out.write(s.recv(4096) + b"\n")
' "$syslog" "$work/syslog.txt" &
pids="$pids $!"
i=0
until [ -S "$syslog" ]; do i=$((i + 1)); [ $i -lt 200 ] || fail "no syslog socket"; sleep 0.05; done

start_sim
"$sbin/klumo-logd" --syslog-socket "$syslog" --retry-max-ms 100 2>"$work/logd.err" &
logd=$!
pids="$pids $logd"
await "$work/logd.err" 1 "handling message 34"

"$poke" record
"$poke" echo
await "$work/syslog.txt" 2 .
# Levels as severities of the daemon facility (2: warning, 1: info), the
# name as the tag, made one word; the text's control bytes escaped.
grep -q '^<28>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} unit_test_x: line1\\x0aline2\\x1b\[2J \[value 7\] (from endpoint [0-9]*)$' "$work/syslog.txt" ||
  fail "the user's record is not as expected in syslog"
grep -q '^<30>.* kernel-echo: echoed 5 bytes for endpoint [0-9]* \[value 1\]$' "$work/syslog.txt" ||
  fail "the kernel's record is not as expected in syslog"

# The bus goes away and comes back: the service finds it again.
kill "$sim"
wait "$sim" || true
await "$work/logd.err" 1 "the bus went away"
start_sim
await "$work/logd.err" 2 "handling message 34"
"$poke" echo
await "$work/syslog.txt" 3 .
[ "$(grep -c 'kernel-echo: echoed 5 bytes' "$work/syslog.txt")" -eq 2 ] ||
  fail "no record after the restart"

kill -TERM "$logd"
status=0
wait "$logd" || status=$?
[ $status -eq 0 ] || fail "klumo-logd ended with status $status on SIGTERM"
grep -q 'stopped after 3 record(s)' "$work/logd.err" || fail "no clean stop"

# --stdout: the same records, one line each, with the bus's local time.
"$sbin/klumo-logd" --stdout >"$work/stdout.txt" 2>"$work/logd2.err" &
logd=$!
pids="$pids $logd"
await "$work/logd2.err" 1 "handling message 34"
"$poke" record
await "$work/stdout.txt" 1 .
grep -q '^1970-01-01 08:00:00 +08:00 level 2 unit test:x: line1\\x0aline2\\x1b\[2J \[value 7\] (from endpoint [0-9]*)$' "$work/stdout.txt" ||
  fail "the record is not as expected on stdout"
# Records that fill their fields stay inside them; what is not a record
# is dropped, said on stderr, and the service goes on.
"$poke" short
"$poke" full
await "$work/stdout.txt" 2 .
await "$work/logd2.err" 1 "dropped a record of 10 bytes (from endpoint [0-9]*)"
n=$(printf '%032d' 0 | tr 0 N) t=$(printf '%0160d' 0 | tr 0 T)
grep -q "^1970-01-01 08:00:00 +08:00 level 9 $n: $t \[value 1\] (from endpoint [0-9]*)\$" "$work/stdout.txt" ||
  fail "a record filling its fields is not shown within them"
kill -TERM "$logd"
wait "$logd"
echo "logd-test: passed"
