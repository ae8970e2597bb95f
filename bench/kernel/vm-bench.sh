#!/bin/sh
# The real module's benchmark: builds klumo.ko, the benchmark modules and
# kbench for the installed Debian amd64 kernel, boots it under qemu (TCG:
# every figure is an emulated machine's, and only the ratios mean anything)
# and prints kbench's rows (scripts/bench.sh --kernel runs it).
#   VMBENCH_SECONDS=2  time per round-trip figure inside the VM
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
OUT=${VMBENCH_OUT:-$ROOT/build/vm-bench}
SECS=${VMBENCH_SECONDS:-2}

v=""
for k in $(find /boot -maxdepth 1 -name 'vmlinuz-*-amd64' | sort -V -r); do
	c=${k#/boot/vmlinuz-}
	if [ -e "/lib/modules/$c/build/Makefile" ]; then v=$c; break; fi
done
[ -n "$v" ] || { echo "vm-bench: no amd64 kernel with its build tree (linux-headers-amd64)" >&2; exit 1; }
KDIR=/lib/modules/$v/build
BUSYBOX=$(command -v busybox || echo /bin/busybox)

mkdir -p "$OUT/mods" "$OUT/initramfs/bin" "$OUT/initramfs/dev" "$OUT/initramfs/proc" \
	"$OUT/initramfs/sys"
{
	make -C "$ROOT/kernel/linux" KDIR="$KDIR" BUILD_DIR="$OUT/klumo" modules
	for f in Kbuild bench_ids.h klumo_bench.c raw_echo.c; do ln -sfn "$HERE/$f" "$OUT/mods/$f"; done
	make -C "$KDIR" M="$OUT/mods" KBUILD_EXTRA_SYMBOLS="$OUT/klumo/Module.symvers" modules
	g++ -std=c++20 -O2 -static -I"$ROOT/include" -I"$ROOT" -I"$HERE" -o "$OUT/kbench" \
		"$HERE/kbench.cpp" "$ROOT"/userspace/*.cpp "$ROOT"/core/*.cpp "$ROOT"/core/user/*.cpp \
		-pthread
} >"$OUT/build.log" 2>&1 || { echo "vm-bench: build failed, see $OUT/build.log" >&2; exit 1; }

cp "$BUSYBOX" "$OUT/initramfs/bin/busybox"
ln -sfn busybox "$OUT/initramfs/bin/sh"
cp "$HERE/vm-init.sh" "$OUT/initramfs/init"
chmod 755 "$OUT/initramfs/init"
cp "$OUT/klumo/klumo.ko" "$OUT/mods/klumo_bench.ko" "$OUT/mods/raw_echo.ko" "$OUT/kbench" \
	"$OUT/initramfs/"
[ -e "$OUT/initramfs/dev/console" ] || mknod -m 600 "$OUT/initramfs/dev/console" c 5 1
(cd "$OUT/initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$OUT/initrd.gz"

timeout 600 qemu-system-x86_64 -accel tcg -cpu max -m 512 -nographic -no-reboot \
	-kernel "/boot/vmlinuz-$v" -initrd "$OUT/initrd.gz" \
	-append "console=ttyS0 quiet panic=-1 kbench_seconds=$SECS" </dev/null >"$OUT/console.log" 2>&1 || true
if ! grep -q '^KBENCH-DONE' "$OUT/console.log"; then
	echo "vm-bench: the VM run did not finish, see $OUT/console.log" >&2
	grep 'KBENCH-' "$OUT/console.log" >&2 || true
	exit 1
fi
echo "# kernel: Linux $v in qemu-system-x86_64 (TCG, one emulated CPU)"
# The console's first line may carry the terminal's reset codes.
grep -ao 'KBENCH-NOTE.*' "$OUT/console.log" | tr -d '\r' | sed 's/^/# /' || true
grep -ao 'KBENCH	.*' "$OUT/console.log" | sed 's/^KBENCH	//' | tr -d '\r'
