#!/bin/sh
# Runs a Lua test script against a klumo-sim of its own with the kernel
# echo loaded (endpoint 0 answers 100 with 101).
#   run.sh LUA KLUMO-SIM ECHO-OBJECT CPATH-DIR WORK-DIR SCRIPT
set -eu
lua=$1 sim_bin=$2 echo_so=$3 cpath=$4 work=$5 script=$6
rm -rf "$work" && mkdir -p "$work"
export KLUMO_SIM_SOCKET=$work/sim.sock
unset KLUMO_BACKEND
"$sim_bin" --socket "$KLUMO_SIM_SOCKET" --load "$echo_so" >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
i=0
until grep -q listening "$work/sim.out" 2>/dev/null; do
  i=$((i + 1))
  [ $i -lt 200 ] || { cat "$work/sim.err" >&2; echo "run.sh: klumo-sim did not start" >&2; exit 1; }
  sleep 0.05
done
LUA_CPATH="$cpath/?.so" "$lua" "$script"
