#!/bin/sh
# klumo-logd as installed: it takes records from the bus and writes them to
# a syslog socket of this test's own under a tag of its own, naming each
# record's sender, survives a restart of klumo-sim, stops cleanly on
# SIGTERM, and with --stdout writes the records there; it keeps its
# complaints few, and (as root) runs as another user with CAP_NET_ADMIN
# alone.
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
# Levels as severities of the daemon facility (2: warning, 1: info); the tag
# is the service's, the sender named; the text's control bytes escaped.
tag='klumo-logd\[[0-9]*\]: bus record from endpoint'
grep -q "^<28>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} $tag [1-9][0-9]*: unit test:x: line1\\\\x0aline2\\\\x1b\[2J \[value 7\]\$" "$work/syslog.txt" ||
  fail "the user's record is not as expected in syslog"
grep -q "^<30>.* $tag 0 (kernel): kernel-echo: echoed 5 bytes for endpoint [0-9]* \[value 1\]\$" "$work/syslog.txt" ||
  fail "the kernel's record is not as expected in syslog"
# A record that names another program is still the bus's.
"$poke" oldest
await "$work/syslog.txt" 3 .
grep -q "^<30>.* $tag [1-9][0-9]*: sshd: Accepted password for root \[value 3\]\$" "$work/syslog.txt" ||
  fail "a record named sshd is not marked as the bus's"
! grep -q '^<[0-9]*>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} sshd' "$work/syslog.txt" ||
  fail "a record's name became the syslog tag"

# The bus goes away and comes back: the service finds it again.
kill "$sim"
wait "$sim" || true
await "$work/logd.err" 1 "the bus went away"
start_sim
await "$work/logd.err" 2 "handling message 34"
"$poke" echo
await "$work/syslog.txt" 4 .
[ "$(grep -c 'kernel-echo: echoed 5 bytes' "$work/syslog.txt")" -eq 2 ] ||
  fail "no record after the restart"

kill -TERM "$logd"
status=0
wait "$logd" || status=$?
[ $status -eq 0 ] || fail "klumo-logd ended with status $status on SIGTERM"
grep -q 'stopped after 4 record(s)' "$work/logd.err" || fail "no clean stop"

# --stdout: the same records, one line each, with the time in the local
# zone (here three hours east of UTC), or with --device-time the device's.
TZ=XYZ-3 "$sbin/klumo-logd" --stdout >"$work/stdout.txt" 2>"$work/logd2.err" &
logd=$!
pids="$pids $logd"
await "$work/logd2.err" 1 "handling message 34"
"$poke" record
await "$work/stdout.txt" 1 .
grep -q '^1970-01-01 03:00:00 +03:00 level 2 bus record from endpoint [1-9][0-9]*: unit test:x: line1\\x0aline2\\x1b\[2J \[value 7\]$' "$work/stdout.txt" ||
  fail "the record is not as expected on stdout"
# Records that fill their fields stay inside them; what is not a record
# is dropped, said on stderr (ten lines at most, then a count), and the
# service goes on.
"$poke" short 200
"$poke" full
await "$work/stdout.txt" 2 .
await "$work/logd2.err" 10 "dropped a record of 10 bytes from endpoint [1-9][0-9]*"
n=$(printf '%032d' 0 | tr 0 N) t=$(printf '%0160d' 0 | tr 0 T)
grep -q "^1970-01-01 03:00:00 +03:00 level 9 bus record from endpoint [1-9][0-9]*: $n: $t \[value 1\]\$" "$work/stdout.txt" ||
  fail "a record filling its fields is not shown within them"
kill -TERM "$logd"
wait "$logd"
[ "$(grep -c 'dropped a record' "$work/logd2.err")" -le 10 ] || fail "a complaint for every malformed record"
grep -q 'dropped 190 more malformed record(s) unreported' "$work/logd2.err" || fail "the complaints held back are not counted"

# The device's zone, and the device's reading of the oldest time: the
# kernel takes it unsigned, a date in 2038, as `klumo log` shows it.
"$sbin/klumo-logd" --stdout --device-time >"$work/stdout3.txt" 2>"$work/logd3.err" &
logd=$!
pids="$pids $logd"
await "$work/logd3.err" 1 "handling message 34"
"$poke" record
"$poke" oldest
await "$work/stdout3.txt" 2 .
grep -q '^1970-01-01 08:00:00 +08:00 level 2 ' "$work/stdout3.txt" || fail "--device-time is not UTC+8"
grep -q '^2038-01-19 11:14:08 +08:00 level 1 .*: sshd: ' "$work/stdout3.txt" || fail "INT32_MIN is not read as the kernel reads it"
kill -TERM "$logd"
wait "$logd"

# As root: --user gives up root for another user, keeping CAP_NET_ADMIN
# alone, and the service still serves (this sim trusts that user's 5000).
if [ "$(id -u)" -eq 0 ]; then
  kill "$sim"
  wait "$sim" || true
  "$bin/klumo-sim" --socket "$sock" --world --log-service-uid 65534 --load "$echo_so" >"$work/sim.out" 2>>"$work/sim.err" &
  sim=$!
  pids="$pids $sim"
  await "$work/sim.out" 1 listening
  chmod 755 "$work"
  "$sbin/klumo-logd" --user nobody --stdout >"$work/stdout4.txt" 2>"$work/logd4.err" &
  logd=$!
  pids="$pids $logd"
  await "$work/logd4.err" 1 "handling message 34"
  [ "$(awk '/^Uid:/ { print $2 $3 $4 $5 }' /proc/$logd/status)" = 65534655346553465534 ] || fail "--user nobody: still $(grep ^Uid: /proc/$logd/status)"
  [ "$(awk '/^CapEff:/ { print $2 }' /proc/$logd/status)" = 0000000000001000 ] || fail "--user: capabilities $(grep ^Cap /proc/$logd/status)"
  [ "$(awk '/^Groups:/ { print $2 }' /proc/$logd/status)" = "" ] || fail "--user: groups kept"
  "$poke" echo
  await "$work/stdout4.txt" 1 "kernel-echo: echoed 5 bytes"
  kill -TERM "$logd"
  wait "$logd"
fi
echo "logd-test: passed"
