#!/bin/sh
# klumo-bridge against real brokers: mosquitto processes of this test's
# own, each on a free loopback port with a configuration written here, and
# klumo-sim as the device's bus (the echo object answers 100 with 101 and
# publishes 102, its count of requests served).
#   bridge-test.sh BUILD-DIR WORK-DIR [CASE...]
# Cases: e2e fallback badinput restart slow fleet brokers secrets tls policy (default: all);
# FLEET=N makes the fleet N devices (50).
set -eu
build=$1 work=$2
shift 2
cases=${*:-e2e fallback badinput restart slow fleet brokers secrets tls policy}
here=$(cd "$(dirname "$0")" && pwd)
bridge=$build/bridge/klumo-bridge sim_bin=$build/sim/klumo-sim
echo_so=$build/examples/kernel-side/kernel-echo.so
backend=$build/tests/bridge/bridge-backend buspeer=$build/tests/bridge/bridge-buspeer
rm -rf "$work" && mkdir -p "$work"
cd "$work"

pids=""
cleanup() {
  for p in $pids; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "bridge-test: FAIL: $*" >&2
  for f in "$work"/*.err "$work"/*.log; do [ -s "$f" ] && { echo "== $f"; tail -20 "$f"; } >&2; done
  exit 1
}
# await FILE COUNT PATTERN: until FILE has COUNT lines matching PATTERN.
await() {
  _n=0
  until [ "$(grep -c -- "$3" "$1" 2>/dev/null || true)" -ge "$2" ]; do
    _n=$((_n + 1)); [ $_n -lt 300 ] || fail "no $2 line(s) '$3' in $1"; sleep 0.05
  done
}
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

# start_broker NAME [EXTRA-CONFIG-FILE]: sets $port_NAME and $pid_NAME.
start_broker() {
  name=$1
  eval "p=\${port_$name:-}"
  [ -n "$p" ] || p=$(free_port)
  mkdir -p "$work/$name.db"
  {
    echo "listener $p 127.0.0.1"
    echo "allow_anonymous true"
    # Run as root, the broker would become user mosquitto, who may not
    # write here: it stays who runs the test.
    echo "user $(id -un)"
    echo "persistence true"
    echo "persistence_location $work/$name.db/"
    echo "max_queued_messages 100000"
    [ $# -gt 1 ] && cat "$2"
  } > "$work/$name.conf"
  touch "$work/$name.log"
  _from=$(($(wc -l <"$work/$name.log") + 1))
  mosquitto -c "$work/$name.conf" >>"$work/$name.log" 2>&1 &
  _pid=$!
  # Ours once it says it runs: a free port may have been taken meanwhile by
  # someone else's server, which would answer the probe below.
  _n=0
  until tail -n "+$_from" "$work/$name.log" | grep -q " running"; do
    if ! kill -0 "$_pid" 2>/dev/null; then
      eval "_fixed=\${port_$name:-}"
      [ -z "$_fixed" ] || fail "broker $name could not listen on its port $p again"
      start_broker "$@"
      return
    fi
    _n=$((_n + 1)); [ $_n -lt 200 ] || fail "broker $name did not start"; sleep 0.05
  done
  eval "port_$name=$p pid_$name=$_pid"
  pids="$pids $_pid"
  _n=0
  until mosquitto_pub -p "$p" -t probe/up -n 2>/dev/null; do
    _n=$((_n + 1)); [ $_n -lt 100 ] || fail "broker $name did not start"; sleep 0.05
  done
}
stop_broker() { eval "kill \$pid_$1; wait \$pid_$1 2>/dev/null || true"; }

# start_device NAME PORT CONFIG-LINES [SIM-OPTION...]: a klumo-sim with the
# echo object and a bridge for it; sets $sock_NAME and $bpid_NAME.
start_device() {
  name=$1 bport=$2 lines=$3
  shift 3
  sock=$work/$name.sock
  "$sim_bin" --socket "$sock" --load "$echo_so" "$@" >"$work/$name.sim.out" 2>"$work/$name.sim.err" &
  pids="$pids $!"
  printf 'host 127.0.0.1\nport %s\ndevice %s\nreconnect 1 1\n%s\n' "$bport" "$name" "$lines" > "$work/$name.bridge.conf"
  _n=0
  until [ -S "$sock" ]; do _n=$((_n + 1)); [ $_n -lt 200 ] || fail "klumo-sim for $name"; sleep 0.02; done
  KLUMO_SIM_SOCKET=$sock "$bridge" -c "$work/$name.bridge.conf" 2>"$work/$name.err" &
  eval "sock_$name=$sock bpid_$name=$!"
  pids="$pids $!"
}
await_online() { await "$work/$1.err" 1 "connected to"; }
# await_status PORT DEVICE PATTERN: until the retained status matches.
await_status() {
  _n=0
  until "$backend" "$1" sub "klumo/$2/status" 1 5000 > status.txt && grep -q -- "$3" status.txt; do
    _n=$((_n + 1)); [ $_n -lt 50 ] || fail "status of $2 is not '$3': $(cat status.txt)"; sleep 0.1
  done
}
on() { eval "KLUMO_SIM_SOCKET=\$sock_$1"; export KLUMO_SIM_SOCKET; }

case_e2e() {
  echo "--- telemetry, log records, calls and status end to end"
  start_broker e2e
  start_device d1 "$port_e2e" "export 102 300
log yes
command 100 reply 101 timeout 2000 to 0"
  await_online d1
  # The retained status: online, with the bus's endpoints and their ids.
  await_status "$port_e2e" d1 '"peers":\[{"endpoint":0,"ids":\[100\]}'
  grep -q '"state":"online","device":"d1","bus":"sim"' status.txt || fail "status: $(cat status.txt)"
  "$backend" "$port_e2e" sub 'klumo/d1/msg/#' 3 10000 > e2e.txt 2>e2e.sub.err &
  sub=$!
  "$backend" "$port_e2e" sub 'klumo/d1/log' 1 10000 > e2e.log.txt 2>e2e.logsub.err &
  logsub=$!
  await e2e.sub.err 1 subscribed
  await e2e.logsub.err 1 subscribed
  "$backend" "$port_e2e" call d1 2 0 100 10000 > e2e.calls.txt || fail "calls: $(cat e2e.calls.txt)"
  grep -q 'calls 2 answered 2 wrong 0 .* ok=2' e2e.calls.txt || fail "calls: $(cat e2e.calls.txt)"
  on d1
  "$buspeer" log "$(printf 'pump\033')" 'line "1"' || fail "buspeer log"
  "$buspeer" pub 300 1 >/dev/null || fail "buspeer pub"
  wait $sub || fail "subscriber: $(cat e2e.txt)"
  wait $logsub || fail "no log record"
  grep -q '^klumo/d1/msg/102 0x01000000 sender=0 time=20[0-9-]*T[0-9:.]*Z$' e2e.txt || fail "telemetry 102: $(cat e2e.txt)"
  grep -q '^klumo/d1/msg/102 0x02000000 sender=0' e2e.txt || fail "telemetry 102 #2"
  grep -q '^klumo/d1/msg/300 1 sender=[1-9][0-9]* time=' e2e.txt || fail "telemetry 300"
  grep -q '^klumo/d1/log {"device":"d1","sender":[0-9]*,"time":"1970-01-02T00:00:00.000Z","level":1,"name":"pump\\\\x1b","value":7,"text":"line \\"1\\""}' e2e.log.txt ||
    fail "log record: $(cat e2e.log.txt)"
  # Stopped: the broker turns the status offline (the will, left with).
  kill "$bpid_d1"; wait "$bpid_d1" || fail "the bridge's status on SIGTERM"
  await_status "$port_e2e" d1 '^klumo/d1/status {"state":"offline","device":"d1"}$'
  # Killed: the last will.
  start_device d1 "$port_e2e" "export 102
command 100 reply 101 to 0
protocol 3.1.1"
  await_online d1
  grep -q 'with MQTT 3.1.1' d1.err || fail "3.1.1 not used"
  await_status "$port_e2e" d1 '"protocol":"3.1.1"'
  # 3.1.1: the reply goes to PREFIX/DEVICE/reply/ENDPOINT/ID, in the envelope.
  "$backend" "$port_e2e" sub klumo/d1/reply/0/100 1 5000 > reply.txt 2>reply.err &
  sub=$!
  await reply.err 1 subscribed
  mosquitto_pub -p "$port_e2e" -t klumo/d1/call/0/100 -m hi
  wait $sub || fail "no 3.1.1 reply"
  grep -q '^klumo/d1/reply/0/100 {"endpoint":0,"id":100,"reply":101,"time":"[^"]*","payload":"aGk="}$' reply.txt ||
    fail "3.1.1 reply: $(cat reply.txt)"
  kill -KILL "$bpid_d1"
  await_status "$port_e2e" d1 '"state":"offline"'
}

case_fallback() {
  echo "--- a broker of MQTT 3.1.1 only: the bridge falls back to it"
  start_broker old
  port_proxy=$(free_port)
  /usr/bin/python3 "$here/old-broker.py" "$port_proxy" "$port_old" > proxy.out 2>proxy.err &
  pids="$pids $!"
  await proxy.out 1 listening
  start_device o1 "$port_proxy" "export 102
command 100 reply 101 to 0"
  await o1.err 1 "the broker refuses MQTT 5: using 3.1.1"
  await o1.err 1 "connected to .* with MQTT 3.1.1"
  "$backend" "$port_old" sub klumo/o1/reply/0/100 1 5000 > fallback.txt 2>fallback.err &
  sub=$!
  await fallback.err 1 subscribed
  mosquitto_pub -p "$port_old" -t klumo/o1/call/0/100 -m hi
  wait $sub || fail "no answer through the old broker"
  grep -q '"reply":101,.*"payload":"aGk="' fallback.txt || fail "$(cat fallback.txt)"
}

case_badinput() {
  echo "--- bad input from MQTT: refused with an error reply, nothing on the bus"
  start_broker bad
  start_device b1 "$port_bad" "export 102
command 100 reply 101 timeout 3000 to 0
command 200 reply 201 timeout 300
pending 8"
  await_online b1
  "$backend" "$port_bad" sub klumo/b1/msg/102 1 20000 > served.txt 2>served.err &
  served=$!
  await served.err 1 subscribed
  # check TOPIC-TAIL EXPECTED-STATUS [PAYLOAD-BYTES]
  check() {
    out=$("$backend" "$port_bad" call b1 1 "${1%/*}" "${1#*/}" 5000 "${3:-0}") || fail "no answer to $1: $out"
    echo "$out" | grep -q " $2=1" || fail "$1: $out"
  }
  check 0/999 not-allowed
  check 5/100 not-allowed
  check 0/34 not-allowed
  check x/100 malformed
  check 0/1e2 malformed
  check 00/100 malformed
  check 0/100 too-large 8193
  check 7/200 refused      # no endpoint 7 on the bus
  on b1
  "$buspeer" sub 200 1000000 60000 > mute.txt &
  mute=$!
  await mute.txt 1 ready
  mute_ep=$(awk '{ print $2; exit }' mute.txt)
  check "$mute_ep/200" timeout   # it never answers: the call times out, aloud
  # Nothing of that reached the echo: the first real call is its first.
  check 0/100 ok 8192
  wait $served || fail "no telemetry"
  grep -q '^klumo/b1/msg/102 0x01000000 ' served.txt || fail "something reached the bus: $(cat served.txt)"
  # A flood: more calls at once than may wait; each answered, ok or busy.
  before=$(rss_kb "$bpid_b1")
  "$backend" "$port_bad" call b1 3000 "$mute_ep" 200 20000 64 > flood.txt || fail "flood: $(cat flood.txt)"
  grep -q 'calls 3000 answered 3000 wrong 0' flood.txt || fail "flood: $(cat flood.txt)"
  grep -q 'busy=' flood.txt || fail "no call refused as busy: $(cat flood.txt)"
  after=$(rss_kb "$bpid_b1")
  echo "    flood: $(sed 's/ seconds.*calls.s [0-9]*//' flood.txt); bridge memory ${before} kB -> ${after} kB"
  [ $((after - before)) -lt 16384 ] || fail "the bridge grew by $((after - before)) kB in a flood"
  kill $mute 2>/dev/null || true
}

case_restart() {
  echo "--- the broker stopped and started again mid-stream"
  start_broker rs
  start_device r1 "$port_rs" "export 300
queue 200"
  await_online r1
  on r1
  "$backend" "$port_rs" sub klumo/r1/msg/300 400 15000 probe-r1 > stream.txt 2>stream.err &
  sub=$!
  await stream.err 1 subscribed
  "$buspeer" pub 300 100 >/dev/null
  await stream.txt 100 msg/300
  stop_broker rs
  await r1.err 1 "lost the broker"
  # 300 more while the broker is away: the queue keeps the newest 200.
  "$buspeer" pub 300 300 >/dev/null
  start_broker rs
  await stream.txt 1 '^klumo/r1/msg/300 300 '
  kill $sub 2>/dev/null || true
  seq 1 100 > want.txt; seq 101 300 >> want.txt
  # QoS 1 is at least once: a message the broker had not seen acknowledged
  # by the subscriber when it stopped comes again after the restart.
  awk '!seen[$2]++ { print $2 }' stream.txt > got.txt
  cmp -s want.txt got.txt || fail "not in order, or not the newest: $(diff want.txt got.txt | head -5)"
  await r1.err 1 "100 message(s) dropped so far"
  await_status "$port_rs" r1 '"dropped":100,'
}

case_slow() {
  echo "--- a slow network: the broker paused, the bus keeps going"
  start_broker slow
  start_device s1 "$port_slow" "export 300
queue 1000"
  await_online s1
  on s1
  n=20000
  "$buspeer" sub 300 $((2 * n)) 60000 > other.txt &
  other=$!
  await other.txt 1 ready
  "$buspeer" pub 300 $n 2 > normal.txt
  kill -STOP "$pid_slow"
  "$buspeer" pub 300 $n 2 > paused.txt
  wait $other || fail "another subscriber lost messages: $(cat other.txt)"
  kill -CONT "$pid_slow"
  await s1.err 1 "queue drained: [1-9][0-9]* message(s) dropped so far"
  kill -0 "$bpid_s1" || fail "the bridge died"
  echo "    bus publish of $n with the broker paused / running: $(awk 'NR==FNR { a = $4; next } { printf "%.2f", $4 / a }' normal.txt paused.txt) (time ratio)"
}

case_fleet() {
  fleet=${FLEET:-50}
  echo "--- a fleet: $fleet devices, one broker, one back end"
  start_broker fleet
  devices=""
  for i in $(seq 1 "$fleet"); do
    devices="${devices:+$devices,}f$i"
    start_device "f$i" "$port_fleet" "export 102
command 100 reply 101 timeout 5000 to 0"
  done
  for i in $(seq 1 "$fleet"); do await_online "f$i"; done
  "$backend" "$port_fleet" call "$devices" 20 0 100 60000 0 102 > fleet.txt || fail "fleet: $(cat fleet.txt)"
  calls=$((fleet * 20))
  grep -q "calls $calls answered $calls wrong 0 .* ok=$calls telemetry-lost=0 telemetry-disordered=0" fleet.txt ||
    fail "fleet: $(cat fleet.txt)"
  total=0
  for i in $(seq 1 "$fleet"); do eval "total=\$((total + \$(rss_kb \$bpid_f$i)))"; done
  echo "    benchmark: $(awk '{ print "calls/s", $10 }' fleet.txt) over $fleet devices; memory per bridge $((total / fleet)) kB (RSS)"
}

case_brokers() {
  echo "--- two brokers bridged: devices on one, the back end on the other"
  start_broker edge
  cat > core.extra <<CONF
connection edge
address 127.0.0.1:$port_edge
bridge_protocol_version mqttv50
topic klumo/# both 1
topic backend/# both 1
cleansession true
restart_timeout 1
CONF
  start_broker core core.extra
  start_device e1 "$port_edge" "export 102
command 100 reply 101 timeout 5000 to 0"
  await_online e1
  # Both ways through: a message on each broker reaches the other.
  for way in "$port_core $port_edge klumo" "$port_edge $port_core backend"; do
    set -- $way
    mosquitto_sub -p "$2" -t "$3/probe" -C 1 -W 10 > probe.txt &
    probe=$!
    _n=0
    while kill -0 $probe 2>/dev/null; do
      mosquitto_pub -p "$1" -t "$3/probe" -m through; sleep 0.1
      _n=$((_n + 1)); [ $_n -lt 100 ] || fail "the brokers' bridge does not carry $3/"
    done
    wait $probe || fail "the brokers' bridge does not carry $3/"
  done
  "$backend" "$port_core" call e1 10 0 100 20000 0 102 > brokers.txt || fail "through two brokers: $(cat brokers.txt)"
  grep -q 'calls 10 answered 10 wrong 0 .* ok=10 telemetry-lost=0' brokers.txt || fail "$(cat brokers.txt)"
}

case_secrets() {
  echo "--- --check, and secrets others may read"
  printf 'export 102\nhost 127.0.0.1\n' > good.conf
  "$bridge" --check good.conf > check.txt || fail "--check of a good file"
  grep -q 'good.conf: good' check.txt || fail "$(cat check.txt)"
  printf 'export 102\nexport 34\n' > bad.conf
  ! "$bridge" --check bad.conf 2> check.err || fail "--check passed a bad file"
  grep -q 'bad.conf: line 2: .*log yes' check.err || fail "$(cat check.err)"
  printf 'username dev\npassword s3cr3t-w0rd\n' > secret
  chmod 644 secret
  printf 'export 102\nport 1\ncredentials %s/secret\n' "$work" > secret.conf
  ! "$bridge" -c secret.conf 2> secret.err || fail "started with a readable secret"
  grep -q 'may be read by others (mode 0644)' secret.err || fail "$(cat secret.err)"
  ! "$bridge" --check secret.conf 2>/dev/null || fail "--check passed a readable secret"
  chmod 600 secret
  "$bridge" --check secret.conf >/dev/null || fail "--check of a private secret"
  # The password reaches the broker and nothing else.
  start_broker auth
  echo "dev:s3cr3t-w0rd" > passwd
  mosquitto_passwd -U passwd
  printf 'listener %s 127.0.0.1\nuser %s\nallow_anonymous false\npassword_file %s/passwd\n' "$port_auth" "$(id -un)" "$work" > auth.conf
  stop_broker auth
  mosquitto -c auth.conf > auth.log 2>&1 &
  pid_auth=$!; pids="$pids $!"
  sleep 0.3
  start_device a1 "$port_auth" "export 102
credentials $work/secret"
  await_online a1
  ! grep -r -q 's3cr3t' a1.err a1.sim.err || fail "the password was written out"
}

case_tls() {
  echo "--- TLS: the broker's certificate checked against the CA, a client certificate"
  # A CA of the test's own, the broker's certificate for 127.0.0.1, and
  # the device's client certificate.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca \
    -keyout ca.key -out ca.pem 2>/dev/null
  for who in broker device; do
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$who" -addext "subjectAltName=IP:127.0.0.1" \
      -keyout "$who.key" -out "$who.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' > san.ext
    openssl x509 -req -in "$who.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile san.ext -out "$who.pem" 2>/dev/null
  done
  chmod 600 device.key broker.key
  port_tls=$(free_port)
  printf 'listener %s 127.0.0.1\nuser %s\nallow_anonymous true\ncafile %s/ca.pem\ncertfile %s/broker.pem\nkeyfile %s/broker.key\nrequire_certificate true\n' \
    "$port_tls" "$(id -un)" "$work" "$work" "$work" > tls.conf
  mosquitto -c tls.conf > tls.log 2>&1 &
  pids="$pids $!"
  sleep 0.3
  start_device t1 "$port_tls" "export 102
command 100 reply 101 to 0
ca $work/ca.pem
cert $work/device.pem
key $work/device.key"
  await_online t1
  mosquitto_sub -h 127.0.0.1 -p "$port_tls" --cafile ca.pem --cert device.pem --key device.key \
    -t klumo/t1/status -C 1 -W 5 > tls.status || fail "no status over TLS"
  grep -q '"state":"online"' tls.status || fail "status over TLS: $(cat tls.status)"
  # A key others may read is refused like a readable secret.
  chmod 644 device.key
  ! "$bridge" --check t1.bridge.conf 2> tls.err || fail "--check passed a readable client key"
  grep -q 'device.key may be read by others' tls.err || fail "$(cat tls.err)"
  chmod 600 device.key
  # A broker whose certificate the CA did not sign is not talked to.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other -keyout other.key -out other.pem 2>/dev/null
  kill "$bpid_t1"; wait "$bpid_t1" 2>/dev/null || true
  sed "s|ca $work/ca.pem|ca $work/other.pem|" t1.bridge.conf > t2.conf
  KLUMO_SIM_SOCKET=$sock_t1 "$bridge" -c t2.conf 2> t2.err &
  t2=$!
  pids="$pids $t2"
  await t2.err 1 "cannot reach the broker\|lost the broker\|refused"
  ! grep -q 'connected to' t2.err || fail "connected to a broker the CA did not sign"
  kill $t2
}

case_policy() {
  echo "--- the bus's access policy refuses the bridge's own user a call of the kernel"
  start_broker pol
  # The bridge runs as the test's user, who may not call 100 nor hear 300.
  mkdir -p policy
  printf 'deny call 100 user %s\ndeny receive 300 user %s\n' "$(id -u)" "$(id -u)" > policy/50-bridge.policy
  start_device p1 "$port_pol" "export 102 300
command 100 reply 101 timeout 20000 to 0" --policy "$work/policy"
  await_online p1
  await_status "$port_pol" p1 '"peers":\[{"endpoint":0,"ids":\[100\]}'
  await p1.err 1 "access policy refuses this user message 300"
  mosquitto_sub -V 5 -p "$port_pol" -t backend/p1/answer -C 1 -W 10 -F '%P %p' > refused.txt 2>refused.err &
  sub=$!
  sleep 0.3
  # Answered at once, not at the command's timeout.
  start=$(date +%s)
  mosquitto_pub -V 5 -p "$port_pol" -t klumo/p1/call/0/100 -m hi \
    -D publish response-topic backend/p1/answer -D publish correlation-data c1
  wait $sub || fail "no answer to a call the policy refuses"
  [ $(($(date +%s) - start)) -lt 10 ] || fail "the refusal waited for the timeout"
  grep -q '^status:refused {"error":"refused","message":"the bus.s access policy refuses this bridge.s user the call of message 100 (not allowed by the access policy)","endpoint":0,"id":100}$' refused.txt ||
    fail "refused call: $(cat refused.txt)"
  on p1
  "$build/userspace/tools/klumo" policy show > policy.txt || fail "klumo policy show"
  grep -q '[1-9][0-9]* requests refused' policy.txt || fail "the bus refused nothing: $(cat policy.txt)"
}

for c in $cases; do "case_$c"; done
echo "bridge-test: passed"
