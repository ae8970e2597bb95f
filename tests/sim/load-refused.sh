#!/bin/sh
# klumo-sim refuses an object that needs more than the ten exports: the
# load fails at once, with the missing function's name, and the daemon
# stops with status 1.
#   load-refused.sh KLUMO_SIM OBJECT MISSING-NAME WORK-DIR
set -u
sim=$1 obj=$2 name=$3 work=$4
rm -rf "$work" && mkdir -p "$work"
"$sim" --socket "$work/sock" --load "$obj" >"$work/out" 2>"$work/err" &
pid=$!
i=0
while kill -0 $pid 2>/dev/null && [ $i -lt 100 ]; do
  i=$((i + 1))
  sleep 0.1
done
if kill -0 $pid 2>/dev/null; then
  kill $pid
  echo "klumo-sim loaded $obj and kept running" >&2
  exit 1
fi
wait $pid
status=$?
cat "$work/err"
[ $status -eq 1 ] || { echo "status $status, want 1" >&2; exit 1; }
grep -q "cannot load .*undefined symbol: $name" "$work/err" ||
  { echo "the refusal does not name $name" >&2; exit 1; }
