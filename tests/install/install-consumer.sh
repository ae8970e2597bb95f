#!/bin/sh
# Installs the whole build into a prefix of its own, moves the tree to
# another place (so nothing can lean on the configure-time or install-time
# prefix), and builds C99 and C++ programs of libklumo against what is
# there: through pkg-config (shared, and static with `pkg-config --static`)
# and through find_package(klumo) (klumo::klumo, klumo::klumo_static). With
# the installed klumo-sim, every program then talks over the bus; without
# (the device build), each one runs what needs no bus. The installed
# libklumo.so is checked for its exports and needed libraries too.
# Settings come from the environment (see the test's definition); the
# arguments, if any, are the emulator that runs programs of the target.
set -eu
: "${BUILD_DIR:?}" "${WORK_DIR:?}" "${CONSUMER_DIR:?}" "${INSTALL_LIBDIR:?}" "${MAP:?}"
: "${CC:?}" "${CXX:?}" "${NM:?}" "${READELF:?}" "${NEEDED:?}"
: "${CFLAGS=}" "${LDFLAGS=}" "${GENERATOR:?}" "${MAKE_PROGRAM=}" "${TOOLCHAIN=}"

fail() { echo "install-consumer: $*" >&2; exit 1; }

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
# DESTDIR as well: whatever the build installs by absolute path (/etc for
# the prefix /usr) stays inside the work directory.
DESTDIR=$WORK_DIR/dest cmake --install "$BUILD_DIR" --prefix "$WORK_DIR/first" >/dev/null
mv "$WORK_DIR/dest$WORK_DIR/first" "$WORK_DIR/moved"
root=$WORK_DIR/moved
case $INSTALL_LIBDIR in
  /*) fail "an absolute libdir ($INSTALL_LIBDIR) is not relocatable" ;;
esac
lib=$root/$INSTALL_LIBDIR
so=$(cd "$lib" && ls libklumo.so.*.*.*)

echo "--- $so"
want=$(sed -n 's/^ *\([a-z_]*\);$/\1/p' "$MAP" | sort)
got=$("$NM" -D --defined-only "$lib/$so" | awk '$2 != "A" { sub(/@.*/, "", $NF); print $NF }' | sort)
[ "$got" = "$want" ] || { printf 'exports differ from klumo.map:\n%s\n' "$got" >&2; exit 1; }
needed=$("$READELF" -d "$lib/$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
extra=$(echo "$needed" | grep -Ev "^($NEEDED)\$" || true)
[ -z "$extra" ] || fail "$so needs more than it may: $(echo $extra)"
echo "exports: the $(echo "$want" | wc -l) functions of klumo.map; needs: $(echo $needed)"

sock=""
if [ -x "$root/bin/klumo-sim" ]; then
  sock=$WORK_DIR/sim.sock
  "$root/bin/klumo-sim" --socket "$sock" >"$WORK_DIR/sim.log" 2>&1 &
  sim=$!
  trap 'kill $sim 2>/dev/null || true' EXIT
  i=0
  until [ -S "$sock" ]; do
    i=$((i + 1))
    [ $i -lt 100 ] || fail "klumo-sim did not start: $(cat "$WORK_DIR/sim.log")"
    sleep 0.1
  done
fi
run() {
  if [ -n "$sock" ]; then
    KLUMO_SIM_SOCKET=$sock LD_LIBRARY_PATH=$lib "$@"
  else
    LD_LIBRARY_PATH=$lib "$@"
  fi
}

pc() { PKG_CONFIG_LIBDIR=$lib/pkgconfig pkg-config "$@" klumo; }
# Both pkg-config files name the moved tree, not where it was built for.
for p in klumo wktimer; do
  inc=$(PKG_CONFIG_LIBDIR=$lib/pkgconfig pkg-config --variable=includedir $p)
  libdir=$(PKG_CONFIG_LIBDIR=$lib/pkgconfig pkg-config --variable=libdir $p)
  [ -f "$inc/klumo/$p.h" ] && [ -e "$libdir/lib$p.so" ] ||
    fail "$p.pc names $inc and $libdir, not the tree in $root"
done
for kind in shared static; do
  echo "--- pkg-config, $kind"
  if [ $kind = static ]; then
    flags="-static $(pc --static --cflags --libs)"
  else
    flags=$(pc --cflags --libs)
  fi
  echo "flags: $flags"
  # shellcheck disable=SC2086
  "$CC" -std=c99 -Wall -Wextra -pedantic-errors -Werror $CFLAGS "$CONSUMER_DIR/consumer.c" \
    $flags $LDFLAGS -o "$WORK_DIR/pc-$kind"
  run "$@" "$WORK_DIR/pc-$kind"
done

echo "--- find_package"
cmake -S "$CONSUMER_DIR" -B "$WORK_DIR/cmake" -G "$GENERATOR" \
  ${MAKE_PROGRAM:+"-DCMAKE_MAKE_PROGRAM=$MAKE_PROGRAM"} \
  ${TOOLCHAIN:+"-DCMAKE_TOOLCHAIN_FILE=$TOOLCHAIN"} \
  "-DCMAKE_C_COMPILER=$CC" "-DCMAKE_CXX_COMPILER=$CXX" \
  "-DCMAKE_C_FLAGS=$CFLAGS" "-DCMAKE_CXX_FLAGS=$CFLAGS" "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" \
  "-DCMAKE_PREFIX_PATH=$root" >/dev/null
cmake --build "$WORK_DIR/cmake" >/dev/null
for p in c-shared c-static cxx-shared cxx-static; do
  run "$@" "$WORK_DIR/cmake/$p"
done
