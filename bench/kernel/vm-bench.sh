#!/bin/sh
# The real module's benchmark: builds klumo.ko, the benchmark modules and
# kbench for each kernel, boots it under qemu and prints kbench's rows
# (scripts/bench.sh --kernel runs it). Kernels:
#   x86_64      Debian's amd64 kernel (6.1)
#   mipsel      Debian's 4kc-malta kernel (6.1), 32-bit little-endian MIPS
#   malta-3.10  Linux 3.10.108 for malta as the VM tests build it
#               (scripts/test-kernels.sh; skipped where its source is absent)
#
# By default qemu counts instructions (-icount shift=0): the
# guest's clock advances one nanosecond per instruction executed, so a
# figure is an instruction count, the same in every run whatever the
# host's load. VMBENCH_TIMING=tcg times plain TCG instead (an emulated
# machine's time: only the ratios mean anything, and the emulation's own
# costs distort them).
#
#   VMBENCH_KERNELS="x86_64 mipsel malta-3.10"   which kernels
#   VMBENCH_SECONDS=0.3   guest seconds per round-trip figure
#   VMBENCH_TIMING=icount|tcg
#   VMBENCH_STALL=240     seconds of a silent console before a run is made again
#   VMBENCH_SECTIONS=1    also notes how much of each round trip its send
#                         takes (the kernel's side runs inside the send)
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
OUT=${VMBENCH_OUT:-$ROOT/build/vm-bench}
KERNELS=${VMBENCH_KERNELS:-x86_64 mipsel malta-3.10}
TIMING=${VMBENCH_TIMING:-icount}
case $TIMING in
# malta's kernel calibrates its CPU timer against the real-time clock at
# boot. Against a counted real-time clock that takes two counted seconds of
# polling, many minutes under qemu (past the stall limit below, for most
# boots), so the real-time clock stays the host's and kbench scales its
# figures to instructions by a loop of known length (kbench_counted). An
# idle guest's clock runs with the host's (no figure spans idle time):
# skipping idle time instead (sleep=off) livelocks qemu in about one malta
# boot in three, its vCPU thread holding the lock its monitor and console
# wait for.
icount) SECS=${VMBENCH_SECONDS:-0.3} CLOCK="-icount shift=0" COUNTED=" kbench_counted=1"
	HOW="instructions counted: 1 us = 1000 instructions" ;;
tcg) SECS=${VMBENCH_SECONDS:-2} CLOCK="" COUNTED="" HOW="TCG, timed" ;;
*) echo "vm-bench: VMBENCH_TIMING is icount or tcg" >&2; exit 2 ;;
esac

say() { echo "vm-bench: $*" >&2; }
# Seconds of a silent console after which a counted VM run is made again.
STALL=${VMBENCH_STALL:-240}

# Debian's malta kernel and headers cannot be installed beside the amd64
# ones, so they are unpacked here once, as the VM tests do. Two kernels
# may ask at once: one fetches, the other waits.
mipsel_fetch() { # dir
	[ -e "$1/ready" ] && return 0
	mkdir -p "$(dirname "$1")"
	(
		flock 7
		[ -e "$1/ready" ] || mipsel_unpack "$1"
	) 7>"$1.lock"
}

mipsel_unpack() { # dir
	dir=$1
	# A fresh machine knows no mipsel packages until apt is told of them.
	if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
		dpkg --add-architecture mipsel && apt-get update -qq ||
			{ say "could not add the mipsel architecture to apt"; return 1; }
	fi
	abi=$(apt-cache depends linux-image-4kc-malta:mipsel 2>/dev/null |
		sed -n 's/.*Depends: linux-image-\(.*\)-4kc-malta.*/\1/p' | head -n 1)
	[ -n "$abi" ] || { say "no linux-image-4kc-malta:mipsel in apt"; return 1; }
	rm -rf "$dir"
	mkdir -p "$dir/debs" "$dir/root"
	(cd "$dir/debs" && apt-get download -q -o APT::Sandbox::User=root \
		"linux-image-$abi-4kc-malta:mipsel" "linux-headers-$abi-4kc-malta:mipsel" \
		"linux-headers-$abi-common" busybox-static:mipsel) >"$dir.log" 2>&1 ||
		{ say "apt-get download failed, see $dir.log"; return 1; }
	for d in "$dir"/debs/*.deb; do dpkg-deb -x "$d" "$dir/root"; done
	hdr=$dir/root/usr/src/linux-headers-$abi-4kc-malta
	sed -i "s|^include /usr/src/|include $dir/root/usr/src/|" "$hdr/Makefile"
	kbuild=$(readlink "$hdr/scripts" | sed -n 's|.*lib/\(linux-kbuild-[0-9.]*\)/.*|\1|p')
	[ -d "/usr/lib/$kbuild" ] || { say "host lacks /usr/lib/$kbuild"; return 1; }
	mkdir -p "$dir/root/usr/lib"
	ln -sfn "/usr/lib/$kbuild" "$dir/root/usr/lib/$kbuild"
	echo "$abi" >"$dir/ready"
}

# Sets KDIR VMLINUZ KMAKE CXX BUSYBOX QEMU LABEL for one kernel; 77: skip.
kernel_setup() { # name
	case $1 in
	x86_64)
		v=""
		for img in $(find /boot -maxdepth 1 -name 'vmlinuz-*-amd64' | sort -V -r); do
			c=${img#/boot/vmlinuz-}
			if [ -e "/lib/modules/$c/build/Makefile" ]; then v=$c; break; fi
		done
		[ -n "$v" ] || { say "no amd64 kernel with its build tree (linux-headers-amd64)"; return 1; }
		KDIR=/lib/modules/$v/build VMLINUZ=/boot/vmlinuz-$v KMAKE="" CXX=g++
		BUSYBOX=$(command -v busybox || echo /bin/busybox)
		QEMU="qemu-system-x86_64 -accel tcg -cpu max -m 512"
		LABEL="x86_64, Linux $v"
		;;
	mipsel)
		mipsel_fetch "$OUT/cache/mipsel" || return 1
		abi=$(cat "$OUT/cache/mipsel/ready") r=$OUT/cache/mipsel/root
		KDIR=$r/usr/src/linux-headers-$abi-4kc-malta VMLINUZ=$r/boot/vmlinuz-$abi-4kc-malta
		KMAKE="ARCH=mips CROSS_COMPILE=mipsel-linux-gnu-" CXX=mipsel-linux-gnu-g++
		BUSYBOX=$r/bin/busybox
		QEMU="qemu-system-mipsel -M malta -m 256"
		LABEL="malta, Linux $abi"
		;;
	malta-3.10)
		st=0
		d=$(sh "$ROOT/scripts/test-kernels.sh" malta-3.10) || st=$?
		[ "$st" -eq 0 ] || return "$st"
		KDIR=$d/build VMLINUZ=$d/image
		KMAKE="ARCH=mips CROSS_COMPILE=mipsel-linux-gnu-" CXX=mipsel-linux-gnu-g++
		BUSYBOX=$OUT/cache/busybox-mipsel
		if [ ! -x "$BUSYBOX" ]; then
			mipsel_fetch "$OUT/cache/mipsel" || return 1
			cp "$OUT/cache/mipsel/root/bin/busybox" "$BUSYBOX"
		fi
		# Uniprocessor on a 24Kf, as the VM tests boot 3.10.
		QEMU="qemu-system-mipsel -M malta -cpu 24Kf -m 256"
		LABEL="malta, Linux 3.10.108"
		;;
	*) say "unknown kernel $1"; return 1 ;;
	esac
}

run_vm() { # work dir; true when kbench finished
	# shellcheck disable=SC2086
	$QEMU $CLOCK -nographic -no-reboot -kernel "$VMLINUZ" -initrd "$1/initrd.gz" \
		-append "console=ttyS0 quiet panic=-1 rdinit=/init kbench_seconds=$SECS$COUNTED${VMBENCH_SECTIONS:+ kbench_sections=1}" \
		</dev/null >"$1/console.log" 2>&1 &
	q=$! t=0 quiet=0 last=-1
	while kill -0 "$q" 2>/dev/null && [ "$t" -lt 1800 ] && [ "$quiet" -lt "$STALL" ]; do
		if grep -aq '^KBENCH-DONE' "$1/console.log"; then
			sleep 5
			break
		fi
		size=$(wc -c <"$1/console.log")
		if [ "$size" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0 last=$size; fi
		sleep 1
		t=$((t + 1))
	done
	kill -9 "$q" 2>/dev/null || true
	wait "$q" 2>/dev/null || true
	grep -aq '^KBENCH-DONE' "$1/console.log"
}

one_kernel() { # name
	k=$1 w=$OUT/$1
	st=0
	kernel_setup "$k" || st=$?
	if [ "$st" -eq 77 ]; then
		echo "# $k: skipped (its source is not at hand: see scripts/test-kernels.sh)"
		return 0
	fi
	[ "$st" -eq 0 ] || return 1
	rm -rf "$w"
	mkdir -p "$w/mods" "$w/initramfs/bin" "$w/initramfs/dev" "$w/initramfs/proc" \
		"$w/initramfs/sys"
	{
		# shellcheck disable=SC2086
		make -C "$ROOT/kernel/linux" KDIR="$KDIR" $KMAKE BUILD_DIR="$w/klumo" modules &&
		for f in Kbuild bench_ids.h klumo_bench.c raw_echo.c; do
			ln -sfn "$HERE/$f" "$w/mods/$f"
		done &&
		# shellcheck disable=SC2086
		make -C "$KDIR" $KMAKE M="$w/mods" KBUILD_EXTRA_SYMBOLS="$w/klumo/Module.symvers" \
			modules &&
		# Link-time optimised, as libklumo's shared library is.
		$CXX -std=c++20 -O2 -flto=auto -static -I"$ROOT/include" -I"$ROOT" -I"$HERE" -o "$w/kbench" \
			"$HERE/kbench.cpp" "$ROOT"/userspace/*.cpp "$ROOT"/core/*.cpp \
			"$ROOT"/core/user/*.cpp -pthread
	} >"$w/build.log" 2>&1 || { say "$k: build failed, see $w/build.log"; return 1; }

	cp "$BUSYBOX" "$w/initramfs/bin/busybox"
	ln -sfn busybox "$w/initramfs/bin/sh"
	cp "$HERE/vm-init.sh" "$w/initramfs/init"
	chmod 755 "$w/initramfs/init"
	cp "$w/klumo/klumo.ko" "$w/mods/klumo_bench.ko" "$w/mods/raw_echo.ko" "$w/kbench" \
		"$w/initramfs/"
	[ -e "$w/initramfs/dev/console" ] || mknod -m 600 "$w/initramfs/dev/console" c 5 1
	(cd "$w/initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$w/initrd.gz"

	# A counted malta guest may wedge at power-off and ignore SIGTERM:
	# once kbench is done it is given a few seconds, then killed. Counts
	# do not depend on the host, so a run whose console stays silent for
	# VMBENCH_STALL seconds is killed and made again.
	try=1
	until run_vm "$w"; do
		if [ "$try" -ge 3 ]; then
			say "$k: the VM run did not finish in $try tries, see $w/console.log"
			grep -a 'KBENCH-' "$w/console.log" >&2 || true
			return 1
		fi
		say "$k: the VM went silent (try $try); starting it again"
		try=$((try + 1))
	done
	echo "# kernel: $LABEL in ${QEMU%% *} ($HOW, one emulated CPU)"
	# The console's first line may carry the terminal's reset codes.
	grep -ao 'KBENCH-NOTE.*' "$w/console.log" | tr -d '\r' | sed "s/^KBENCH-NOTE/# $k:/" || true
	grep -ao 'KBENCH	.*' "$w/console.log" | tr -d '\r' |
		awk -F '\t' -v OFS='\t' -v k="$LABEL" '{ $2 = $2 " (" k ")"; print }' | cut -f2-
}

mkdir -p "$OUT"
rm -f "$OUT/failed"
# Counted, the kernels run side by side (a count does not depend on the
# host's load); timed, one after another.
fail=0
for k in $KERNELS; do
	if [ "$TIMING" = icount ]; then
		(one_kernel "$k" >"$OUT/$k.rows" || echo "$k" >>"$OUT/failed") &
	else
		one_kernel "$k" >"$OUT/$k.rows" || echo "$k" >>"$OUT/failed"
	fi
done
wait
for k in $KERNELS; do cat "$OUT/$k.rows"; done
[ ! -e "$OUT/failed" ] || { rm -f "$OUT/failed"; exit 1; }
