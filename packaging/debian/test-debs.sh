#!/bin/sh
# The Debian packages as a user gets them: built (build-debs.sh, lintian
# clean of errors), installed with dpkg -i, used (the klumo command, a C
# program built against libklumo-dev and run on the packaged klumo-sim,
# the DKMS module built for the installed kernel headers, a module of one's
# own built from the packaged Kbuild files), then removed with dpkg -r,
# leaving nothing behind. As root, on Debian.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
OUT=${DEBS_OUT:-$ROOT/build/debs}
PKGS="libwktimer1 libwktimer-dev libklumo0 libklumo-dev klumo-tools klumo-sim klumo-logd klumo-dkms"
PKGS="$PKGS python3-klumo lua-klumo"

fail() { echo "test-debs: FAIL: $*" >&2; exit 1; }
for p in $PKGS; do
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed ||
    fail "$p is installed already; this test installs and removes it"
done

sh "$HERE/build-debs.sh" "$OUT"
work=$OUT/test
mkdir -p "$work"
removed=0
remove() { [ $removed = 1 ] || dpkg -r $PKGS >"$work/remove.log" 2>&1; removed=1; }
trap 'remove || true; kill ${sim:-} 2>/dev/null || true' EXIT

echo "--- dpkg -i"
dpkg -i "$OUT"/*.deb >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }

echo "--- klumo --version"
klumo --version | grep -qx "klumo $(dpkg-query -W -f='${Version}' klumo-tools | sed 's/-[^-]*$//')" ||
  fail "klumo --version: $(klumo --version 2>&1)"

echo "--- a program against libklumo-dev, on the packaged klumo-sim"
export KLUMO_SIM_SOCKET=$work/sim.sock
rm -f "$KLUMO_SIM_SOCKET"
klumo-sim --socket "$KLUMO_SIM_SOCKET" >"$work/sim.log" 2>&1 &
sim=$!
i=0
until [ -S "$KLUMO_SIM_SOCKET" ]; do i=$((i + 1)); [ $i -lt 100 ] || fail "klumo-sim"; sleep 0.1; done
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror "$ROOT/tests/install/consumer/consumer.c" $(pkg-config --cflags --libs klumo) \
  -o "$work/consumer"
"$work/consumer" || fail "the consumer"
kill $sim; wait $sim || true; sim=""

echo "--- DKMS"
built=0
for b in /lib/modules/*/build; do
  [ -e "$b/Makefile" ] || continue
  k=$(basename "$(dirname "$b")")
  dkms status -m klumo -k "$k" | grep -q installed || fail "dkms did not install klumo for $k"
  [ "$(modinfo -F description "/lib/modules/$k/updates/dkms/klumo.ko"*)" = klumo ] || fail "klumo.ko for $k"
  [ -f "/lib/modules/$k/klumo/Module.symvers" ] || fail "no Module.symvers for $k"
  # A module of one's own, from the packaged example and Kbuild files.
  rm -rf "$work/echo" && cp -r /usr/share/klumo/examples/kernel-echo "$work/echo"
  make -s -C "$b" M="$work/echo" modules >"$work/echo.log" 2>&1 || { cat "$work/echo.log"; fail "klumo_echo.ko for $k"; }
  [ "$(modinfo -F depends "$work/echo/klumo_echo.ko")" = klumo ] || fail "klumo_echo.ko does not depend on klumo"
  built=$((built + 1))
done
[ $built -gt 0 ] || fail "no kernel headers installed"

echo "--- python3-klumo and lua-klumo, on the packaged klumo-sim"
klumo-sim --socket "$KLUMO_SIM_SOCKET" >"$work/sim-bindings.log" 2>&1 &
sim=$!
i=0
until [ -S "$KLUMO_SIM_SOCKET" ]; do i=$((i + 1)); [ $i -lt 100 ] || fail "klumo-sim"; sleep 0.1; done
sh "$ROOT/tests/bindings/packaged.sh" || fail "the packaged bindings"
kill $sim; wait $sim || true; sim=""

echo "--- dpkg -r"
remove
cat "$work/remove.log" | grep -v '^(Reading database' || true
for p in $PKGS; do
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' installed' || fail "$p still installed"
done
[ ! -e /usr/src/klumo-* ] || fail "DKMS sources left"
! ls /lib/modules/*/updates/dkms/klumo.ko* >/dev/null 2>&1 || fail "klumo.ko left"
! ls -d /lib/modules/*/klumo >/dev/null 2>&1 || fail "Module.symvers left"
! dkms status -m klumo | grep -q . || fail "klumo still known to DKMS"
[ ! -e /usr/include/klumo ] && [ ! -e /usr/share/klumo ] || fail "files left"
echo "test-debs: passed"
