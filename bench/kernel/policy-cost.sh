#!/bin/sh
# The access policy's cost on the real module: the 16-byte round trip with
# no rule and with 100 rules in force, counted in instructions (qemu's
# -icount shift=0,sleep=off: a guest nanosecond is one instruction) on the
# installed Debian amd64 kernel. Prints policy_cost.cpp's rows.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
OUT=${POLICYCOST_OUT:-$ROOT/build/policy-cost}

v=""
for k in $(find /boot -maxdepth 1 -name 'vmlinuz-*-amd64' | sort -V -r); do
	c=${k#/boot/vmlinuz-}
	if [ -e "/lib/modules/$c/build/Makefile" ]; then v=$c; break; fi
done
[ -n "$v" ] || { echo "policy-cost: no amd64 kernel with its build tree" >&2; exit 1; }
KDIR=/lib/modules/$v/build
BUSYBOX=$(command -v busybox || echo /bin/busybox)

rm -rf "$OUT/initramfs"
mkdir -p "$OUT/mods" "$OUT/initramfs/bin" "$OUT/initramfs/dev" "$OUT/initramfs/proc" \
	"$OUT/initramfs/sys"
{
	make -C "$ROOT/kernel/linux" KDIR="$KDIR" BUILD_DIR="$OUT/klumo" modules
	for f in Kbuild bench_ids.h klumo_bench.c raw_echo.c; do ln -sfn "$HERE/$f" "$OUT/mods/$f"; done
	make -C "$KDIR" M="$OUT/mods" KBUILD_EXTRA_SYMBOLS="$OUT/klumo/Module.symvers" modules
	g++ -std=c++20 -O2 -static -I"$ROOT/include" -I"$ROOT" -I"$ROOT/core" -I"$HERE" \
		-o "$OUT/policy_cost" "$HERE/policy_cost.cpp" "$ROOT"/userspace/*.cpp \
		"$ROOT"/core/*.cpp "$ROOT"/core/user/*.cpp -pthread
} >"$OUT/build.log" 2>&1 || { echo "policy-cost: build failed, see $OUT/build.log" >&2; exit 1; }

cp "$BUSYBOX" "$OUT/initramfs/bin/busybox"
ln -sfn busybox "$OUT/initramfs/bin/sh"
cat >"$OUT/initramfs/init" <<'INIT'
#!/bin/sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
if insmod /klumo.ko && insmod /klumo_bench.ko; then
	KLUMO_BACKEND=netlink /policy_cost
else
	echo "POLICYCOST-FAIL insmod"
fi
echo POLICYCOST-DONE
poweroff -f
INIT
chmod 755 "$OUT/initramfs/init"
cp "$OUT/klumo/klumo.ko" "$OUT/mods/klumo_bench.ko" "$OUT/policy_cost" "$OUT/initramfs/"
[ -e "$OUT/initramfs/dev/console" ] || mknod -m 600 "$OUT/initramfs/dev/console" c 5 1
(cd "$OUT/initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$OUT/initrd.gz"

timeout 1200 qemu-system-x86_64 -accel tcg -icount shift=0,sleep=off -cpu max -m 512 \
	-nographic -no-reboot -kernel "/boot/vmlinuz-$v" -initrd "$OUT/initrd.gz" \
	-append "console=ttyS0 quiet panic=-1" </dev/null >"$OUT/console.log" 2>&1 || true
grep -q '^POLICYCOST-DONE' "$OUT/console.log" ||
	{ echo "policy-cost: the VM run did not finish, see $OUT/console.log" >&2; exit 1; }
grep -ao 'POLICYCOST.*' "$OUT/console.log" | tr -d '\r'
