#!/bin/sh
# Stages the installed library component and builds a small program against
# it twice, through pkg-config and through find_package(wktimer); both
# programs then run. Settings come from the environment (see the test's
# definition); the arguments, if any, are the emulator that runs programs
# of the target.
set -eu
: "${BUILD_DIR:?}" "${WORK_DIR:?}" "${CONSUMER_DIR:?}" "${INSTALL_PREFIX:?}" "${INSTALL_LIBDIR:?}"
: "${CC:?}" "${CFLAGS=}" "${LDFLAGS=}" "${GENERATOR:?}" "${MAKE_PROGRAM=}" "${TOOLCHAIN=}"
: "${SOVERSION:?}" "${VERSION:?}"

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
stage=$WORK_DIR/stage
DESTDIR=$stage cmake --install "$BUILD_DIR" --component wktimer >/dev/null

root=$stage$INSTALL_PREFIX
case $INSTALL_LIBDIR in
  /*) lib=$stage$INSTALL_LIBDIR ;;
  *) lib=$root/$INSTALL_LIBDIR ;;
esac

fail() { echo "install-consumer: $*" >&2; exit 1; }

# The real file and its two links: the soname for the loader, the bare name
# for the link editor.
[ -f "$lib/libwktimer.so.$VERSION" ] && [ ! -L "$lib/libwktimer.so.$VERSION" ] ||
  fail "libwktimer.so.$VERSION missing"
[ "$(readlink "$lib/libwktimer.so.$SOVERSION")" = "libwktimer.so.$VERSION" ] ||
  fail "libwktimer.so.$SOVERSION does not name libwktimer.so.$VERSION"
[ "$(readlink "$lib/libwktimer.so")" = "libwktimer.so.$SOVERSION" ] ||
  fail "libwktimer.so does not name libwktimer.so.$SOVERSION"
for f in "$lib/pkgconfig/wktimer.pc" "$lib/cmake/wktimer/wktimerConfig.cmake" \
  "$lib/cmake/wktimer/wktimerConfigVersion.cmake" "$lib/cmake/wktimer/wktimerTargets.cmake"; do
  [ -f "$f" ] || fail "${f#"$stage"} missing"
done
find "$stage" -name wktimer.h | grep -q '/include/klumo/wktimer\.h$' || fail "klumo/wktimer.h missing"

echo "--- pkg-config"
# The staged files carry the final prefix; the sysroot puts the stage in
# front, the way a device image is staged. System directories are kept, in
# case the prefix is /usr.
flags=$(PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage \
  PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
  pkg-config --cflags --libs wktimer)
echo "flags: $flags"
# shellcheck disable=SC2086
"$CC" -std=c99 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -pedantic-errors -Werror $CFLAGS \
  "$CONSUMER_DIR/consumer.c" $flags $LDFLAGS -o "$WORK_DIR/consumer-pc"
LD_LIBRARY_PATH=$lib "$@" "$WORK_DIR/consumer-pc"

echo "--- find_package"
cmake -S "$CONSUMER_DIR" -B "$WORK_DIR/cmake" -G "$GENERATOR" \
  ${MAKE_PROGRAM:+"-DCMAKE_MAKE_PROGRAM=$MAKE_PROGRAM"} \
  ${TOOLCHAIN:+"-DCMAKE_TOOLCHAIN_FILE=$TOOLCHAIN"} \
  "-DCMAKE_C_COMPILER=$CC" "-DCMAKE_C_FLAGS=$CFLAGS" "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" \
  "-DCMAKE_PREFIX_PATH=$root" >/dev/null
cmake --build "$WORK_DIR/cmake" >/dev/null
# The build tree's run path names the staged library.
"$@" "$WORK_DIR/cmake/consumer"
