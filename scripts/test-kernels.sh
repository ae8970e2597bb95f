#!/bin/sh
# The kernels the VM test boots besides Debian's stock ones, built from
# source once and kept in a cache outside the clone:
#
#   x86_64-debug  Debian's linux-source-6.1, KASAN (generic, inline),
#                 lockdep, atomic-sleep, list, kmemleak, UBSAN, slub_debug
#   malta-debug   the same source for 32-bit little-endian MIPS malta,
#                 every one of those checkers MIPS has (no KASAN)
#                 (both 6.1 kernels with the patch of
#                 tests/kernel/linux/linux-6.1: nlmon taps see the bus)
#   malta-3.10    Linux 3.10.108 (the device's kernel generation) with the
#                 patches of tests/kernel/linux/linux-3.10, uniprocessor
#                 malta, lockdep and the mutex/spinlock/list/sleep checks
#
#   scripts/test-kernels.sh NAME     build when not cached; print its folder
#   scripts/test-kernels.sh --list   the names
#
# The folder holds `image` (what qemu boots), `build/` (what an M= module
# build needs: Makefile, .config, generated headers, scripts, objtool,
# Module.symvers; not the whole tree), `release`, `arch` and the build's
# log and time. It is keyed by a hash of the config fragment
# (tests/kernel/linux/kernels/NAME.config), the source's version, the
# patches and the compiler, so a change of any of them builds anew; two
# callers wanting the same key wait for one build (flock).
#
# Environment: KLUMO_KERNEL_CACHE (default /var/cache/klumo-kernels),
# KLUMO_KERNEL_JOBS (default: all CPUs), KLUMO_LINUX_310 (the 3.10.108
# tarball; default <repo>/../shared/linux-3.10.108.tar.xz).
# Exit status 77: the source is not at hand (the caller skips that kernel).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
KDEFS=$ROOT/tests/kernel/linux/kernels
CACHE=${KLUMO_KERNEL_CACHE:-/var/cache/klumo-kernels}
JOBS=${KLUMO_KERNEL_JOBS:-$(nproc 2>/dev/null || echo 2)}
LINUX_310=${KLUMO_LINUX_310:-$ROOT/../shared/linux-3.10.108.tar.xz}
# A worktree one level further down finds the same folder.
if [ -z "${KLUMO_LINUX_310:-}" ] && [ ! -f "$LINUX_310" ] &&
	[ -f "$ROOT/../../shared/linux-3.10.108.tar.xz" ]; then
	LINUX_310=$ROOT/../../shared/linux-3.10.108.tar.xz
fi
# Bumped when what the cache folder holds changes shape.
FORMAT=1

say() { echo "test-kernels: $*" >&2; }

if [ "${1:-}" = --list ]; then
	for f in "$KDEFS"/*.config; do basename "$f" .config; done
	exit 0
fi
NAME=${1:?usage: test-kernels.sh NAME | --list}
FRAGMENT=$KDEFS/$NAME.config
[ -f "$FRAGMENT" ] || { say "no kernel named $NAME"; exit 2; }

case $NAME in
x86_64-*)
	KARCH=x86_64 SRCARCH=x86 CROSS='' ARCH_NAME=x86_64
	TARGETS='bzImage modules' IMAGE=arch/x86/boot/bzImage BASE=tinyconfig ;;
malta-*)
	KARCH=mips SRCARCH=mips CROSS=mipsel-linux-gnu- ARCH_NAME=mipsel
	TARGETS='vmlinux modules' IMAGE=vmlinux BASE=tinyconfig ;;
esac
case $NAME in
*-3.10)
	TARBALL=$LINUX_310 BASE=allnoconfig PATCHES=$ROOT/tests/kernel/linux/linux-3.10
	if [ ! -f "$TARBALL" ]; then
		say "$NAME: $TARBALL not found (set KLUMO_LINUX_310): skipped"
		exit 77
	fi
	SRCID="tarball $(sha256sum "$TARBALL" | cut -d' ' -f1)" ;;
*)
	TARBALL=/usr/src/linux-source-6.1.tar.xz PATCHES=$ROOT/tests/kernel/linux/linux-6.1
	ver=$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null || true)
	if [ ! -f "$TARBALL" ] || [ -z "$ver" ]; then
		say "$NAME: linux-source-6.1 is not installed (scripts/install-deps.sh)"
		exit 77
	fi
	SRCID="linux-source-6.1 $ver" ;;
esac

KEY=$( {
	echo "format $FORMAT"; echo "$NAME"; echo "$SRCID"
	cat "$FRAGMENT"
	[ -z "$PATCHES" ] || cat "$PATCHES"/*.patch
	"${CROSS}gcc" --version | head -n 1
	"${CROSS}ld" --version | head -n 1
} | sha256sum | cut -c1-16)
DIR=$CACHE/$NAME-$KEY
mkdir -p "$CACHE"

exec 9>"$DIR.lock"
flock 9
if [ -e "$DIR/ready" ]; then
	echo "$DIR"
	exit 0
fi

TMP=$CACHE/.build-$NAME-$KEY
rm -rf "$TMP" "$DIR" "$DIR.new"
mkdir -p "$TMP" "$DIR.new/build"
LOG=$DIR.new/build.log
say "$NAME: building into $DIR (log $LOG, -j$JOBS)"
start=$(date +%s)
fail() {
	say "$NAME: $*; the end of $LOG:"
	tail -n 30 "$LOG" >&2
	rm -rf "$TMP"
	exit 1
}
tar -C "$TMP" -xf "$TARBALL" || fail "unpacking $TARBALL failed"
SRC=$(find "$TMP" -mindepth 1 -maxdepth 1 -type d | head -n 1)
if [ -n "$PATCHES" ]; then
	for p in "$PATCHES"/*.patch; do
		patch -s -p1 -d "$SRC" <"$p" >>"$LOG" 2>&1 || fail "patch $(basename "$p") failed"
	done
fi
km() { make -C "$SRC" ARCH=$KARCH ${CROSS:+CROSS_COMPILE=$CROSS} "$@" >>"$LOG" 2>&1; }
km $BASE || fail "make $BASE failed"
opts=$(grep -v '^[[:space:]]*\(#\|$\)' "$FRAGMENT")
for o in $opts; do
	n=${o%%=*} v=${o#*=}
	case $v in
	y) set -- --enable "$n" ;;
	n) set -- --disable "$n" ;;
	*) set -- --set-val "$n" "$v" ;;
	esac
	"$SRC/scripts/config" --file "$SRC/.config" "$@"
done
km olddefconfig || fail "make olddefconfig failed"
# A dependency olddefconfig could not meet turns an option off without a
# word: every option of the fragment must have held.
for o in $opts; do
	n=${o%%=*} v=${o#*=}
	got=$("$SRC/scripts/config" --file "$SRC/.config" -s "$n")
	[ "$v" = n ] && [ "$got" = undef ] && got=n
	[ "$got" = "$v" ] || fail "$n is '$got' after olddefconfig, not '$v'"
done
# shellcheck disable=SC2086
km -j"$JOBS" $TARGETS || fail "make $TARGETS failed"

# What a module build against this kernel needs, as a kernel headers
# package holds it (the list follows the kernel's own deb packaging).
(
	cd "$SRC"
	{
		find . "arch/$SRCARCH" -maxdepth 1 -name 'Makefile*'
		find include scripts -type f -o -type l
		find "arch/$SRCARCH" -name Kbuild.platforms -o -name Platform
		# shellcheck disable=SC2046
		find $(find "arch/$SRCARCH" -name include -o -name scripts -type d) -type f
		echo .config
		echo Module.symvers
		[ ! -x tools/objtool/objtool ] || echo tools/objtool/objtool
	} | sort -u | tar -cf - -T -
) | tar -C "$DIR.new/build" -xf - || fail "copying the module build tree failed"
cp "$SRC/$IMAGE" "$DIR.new/image"
[ "$IMAGE" != vmlinux ] || "${CROSS}strip" "$DIR.new/image"
cat "$SRC/include/config/kernel.release" >"$DIR.new/release"
echo "$ARCH_NAME" >"$DIR.new/arch"
echo "$(($(date +%s) - start)) s with -j$JOBS" >"$DIR.new/build-time"
rm -rf "$TMP"
mv "$DIR.new" "$DIR"
touch "$DIR/ready"
say "$NAME: built in $(cat "$DIR/build-time")"
echo "$DIR"
