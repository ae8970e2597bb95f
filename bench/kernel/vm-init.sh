#!/bin/sh
# /init of the benchmark VM (busybox): loads klumo and the two benchmark
# modules, runs kbench, and powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
grep -q 'kbench_sections=1' /proc/cmdline && export KBENCH_SECTIONS=1
grep -q 'kbench_counted=1' /proc/cmdline && export KBENCH_COUNTED=1
if insmod /klumo.ko && insmod /klumo_bench.ko && insmod /raw_echo.ko; then
	KLUMO_BACKEND=netlink /kbench "$(sed -n 's/.*kbench_seconds=\([0-9.]*\).*/\1/p' /proc/cmdline)"
else
	echo "KBENCH-FAIL insmod"
fi
dmesg | grep -iE 'bug|warn|oops' | head -5
poweroff -f
