#!/bin/sh
# The Debian packages as a user gets them: built (build-debs.sh, lintian
# clean of errors), installed with dpkg -i, used (the klumo command, a C
# program built against libklumo-dev and run on the packaged klumo-sim,
# the packaged echo object and examples, the manual pages, the DKMS module
# built for the installed kernel headers, a module of one's own built from
# the packaged Kbuild files), then removed with dpkg -r, leaving nothing
# behind. Then, where debootstrap and the network are at hand, the same
# packages in a minimal Debian with apt-get --no-install-recommends: their
# dependencies alone must build the module, and a build that fails must
# fail the install (KLUMO_DEBS_CHROOT=0 leaves that out). As root, on Debian.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
OUT=${DEBS_OUT:-$ROOT/build/debs}
PKGS="libwktimer1 libwktimer-dev libklumo0 libklumo-dev klumo-tools klumo-sim klumo-logd klumo-dkms"
PKGS="$PKGS klumo-bridge"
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

echo "--- pkg-config"
[ -z "$(pkg-config --cflags klumo)" ] || fail "pkg-config --cflags klumo: $(pkg-config --cflags klumo) (the system folder, unrecognised)"
upstream=$(dpkg-query -W -f='${Version}' libwktimer1 | sed 's/-[^-]*$//')
[ "$(pkg-config --modversion wktimer)" = "$upstream" ] || fail "wktimer's version $(pkg-config --modversion wktimer), not $upstream"
[ "$(pkg-config --modversion klumo)" = "$upstream" ] || fail "klumo's version $(pkg-config --modversion klumo)"

echo "--- manual pages"
# Read from the packages: an image may leave /usr/share/man out on install.
pkgs=$OUT/pkgs
for page in klumo-tools/usr/share/man/man1/klumo.1 klumo-sim/usr/share/man/man1/klumo-sim.1 \
  klumo-logd/usr/share/man/man8/klumo-logd.8 libklumo-dev/usr/share/man/man3/klumo_open.3 \
  libklumo-dev/usr/share/man/man3/klumo_poll.3 libklumo-dev/usr/share/man/man3/msg_ctx_sendto.3 \
  libwktimer-dev/usr/share/man/man3/wk_create_timer.3; do
  [ -s "$pkgs/$page.gz" ] || fail "no manual page $page"
done
zcat "$pkgs/klumo-logd/usr/share/man/man8/klumo-logd.8.gz" | grep -q '^\.TH klumo\\-logd 8 .*System Administration' ||
  fail "klumo-logd(8) is not a section-8 page"
zcat "$pkgs/klumo-tools/usr/share/man/man1/klumo.1.gz" | grep -q '^\.SH EXAMPLES' || fail "klumo(1) has no EXAMPLES"
zcat "$pkgs/klumo-tools/usr/share/man/man1/klumo.1.gz" | grep -q "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/wireshark/plugins/klumo.lua" ||
  fail "klumo(1) does not say where the dissector is"
zcat "$pkgs/libklumo-dev/usr/share/man/man3/klumo_open.3.gz" | grep -qx '\.so man3/klumo\.3' || fail "klumo_open(3) does not lead to klumo(3)"

echo "--- the services' units"
grep -qx 'DynamicUser=yes' /lib/systemd/system/klumo-logd.service || fail "klumo-logd's system unit runs it as root"
grep -qx 'CapabilityBoundingSet=CAP_NET_ADMIN' /lib/systemd/system/klumo-logd.service || fail "klumo-logd keeps more than CAP_NET_ADMIN"
grep -q 'klumo-logd$' /usr/lib/systemd/user/klumo-logd.service || fail "no user unit for klumo-logd"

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

echo "--- the packaged echo object, and one built from its packaged source, by bare name"
objdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/klumo
[ -f "$objdir/kernel-echo.so" ] || fail "klumo-sim has no kernel-echo.so"
rm -rf "$work/sim-echo" && cp -r /usr/share/doc/klumo-sim/examples/kernel-echo "$work/sim-echo"
make -s -C "$work/sim-echo" -f Makefile.sim >"$work/sim-echo.log" 2>&1 || { cat "$work/sim-echo.log"; fail "Makefile.sim"; }
for dir in "$objdir" "$work/sim-echo"; do
  rm -f "$KLUMO_SIM_SOCKET"
  (cd "$dir" && exec klumo-sim --socket "$KLUMO_SIM_SOCKET" --load kernel-echo.so) >"$work/sim.log" 2>&1 &
  sim=$!
  i=0
  until [ -S "$KLUMO_SIM_SOCKET" ]; do
    i=$((i + 1)); [ $i -lt 100 ] && kill -0 $sim 2>/dev/null || { cat "$work/sim.log"; fail "klumo-sim --load kernel-echo.so in $dir"; }
    sleep 0.1
  done
  [ "$(klumo call 0 100 101 ping)" = '"ping"' ] || fail "the echo object of $dir does not answer"
  kill $sim; wait $sim || true; sim=""
done

echo "--- the examples of libklumo-dev"
rm -rf "$work/examples" && cp -r /usr/share/doc/libklumo-dev/examples "$work/examples"
make -s -C "$work/examples" >"$work/examples.log" 2>&1 || { cat "$work/examples.log"; fail "the examples do not build"; }
for p in c-listener/c-listener log-service/log-service demo-client/demo-client; do
  [ -x "$work/examples/$p" ] || fail "make built no $p"
done

echo "--- klumo-bridge, packaged"
klumo-bridge --check /usr/share/doc/klumo-bridge/bridge.conf.example >/dev/null ||
  fail "klumo-bridge --check of its own example"
[ -f /lib/systemd/system/klumo-bridge.service ] && [ -f /usr/share/man/man8/klumo-bridge.8.gz ] ||
  fail "klumo-bridge's unit or manual page"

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

# A minimal Debian (debootstrap minbase, kept in a cache) with the packages
# as apt installs them without recommendations.
chroot_test() {
  [ "${KLUMO_DEBS_CHROOT:-1}" != 0 ] || { echo "(KLUMO_DEBS_CHROOT=0: left out)"; return 0; }
  command -v debootstrap >/dev/null || { echo "(no debootstrap: left out)"; return 0; }
  arch=$(dpkg --print-architecture)
  cache=${KLUMO_DEBS_CACHE:-/var/cache/klumo-debs}
  mkdir -p "$cache/archives"
  base=$cache/bookworm-minbase-$arch.tar
  (
    flock 8
    [ -s "$base" ] && exit 0
    rm -rf "$cache/base"
    debootstrap --variant=minbase bookworm "$cache/base" http://deb.debian.org/debian >"$cache/debootstrap.log" 2>&1 ||
      { tail -n 20 "$cache/debootstrap.log"; exit 1; }
    tar -C "$cache/base" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$cache/base"
  ) 8>"$cache/lock" || { echo "(debootstrap failed, the network?: left out)"; return 0; }
  root=$work/chroot
  rm -rf "$root" && mkdir -p "$root" && tar -C "$root" -xf "$base"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mkdir -p "$root/debs" && cp "$OUT"/*.deb "$root/debs/"
  mount -t proc proc "$root/proc"
  mount --bind "$cache/archives" "$root/var/cache/apt/archives"
  mounted=1
  in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
  headers=linux-headers-$arch
  in_root apt-get update -qq >"$work/chroot-apt.log" 2>&1 &&
    in_root apt-get install -y -qq --no-install-recommends $(cd "$root" && ls debs/*.deb | sed 's|^|/|') "$headers" \
      >>"$work/chroot-apt.log" 2>&1 || { tail -n 40 "$work/chroot-apt.log"; fail "apt-get install --no-install-recommends"; }
  k=$(in_root sh -c 'ls -d /lib/modules/*/build' | head -n 1 | cut -d/ -f4)
  in_root dkms status -m klumo -k "$k" | grep -q installed || fail "--no-install-recommends: dkms did not install klumo for $k"
  # A build that fails fails the install.
  mkdir -p "$root/lib/modules/0.0.0-broken/build"
  printf 'modules:\n\tfalse\n' >"$root/lib/modules/0.0.0-broken/build/Makefile"
  if in_root /var/lib/dpkg/info/klumo-dkms.postinst configure >"$work/chroot-broken.log" 2>&1; then
    fail "klumo-dkms configured although the build for 0.0.0-broken failed"
  fi
  grep -q 'did not build for: 0.0.0-broken' "$work/chroot-broken.log" || { cat "$work/chroot-broken.log"; fail "no word of the failed build"; }
  unmount_root
  rm -rf "$root"
}
mounted=0
unmount_root() {
  [ $mounted = 1 ] || return 0
  umount "$work/chroot/var/cache/apt/archives" 2>/dev/null || true
  umount "$work/chroot/proc" 2>/dev/null || true
  mounted=0
}
trap 'remove || true; kill ${sim:-} 2>/dev/null || true; unmount_root' EXIT
echo "--- apt-get install --no-install-recommends, in a minimal Debian"
chroot_test
echo "test-debs: passed"
