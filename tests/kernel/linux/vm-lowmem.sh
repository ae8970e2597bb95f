#!/bin/sh
# /init of the device-sized VM (busybox, 48 MB): klumo and the peer module
# loaded, kbmem runs the bus under a memory hog, then the kernel log is
# judged. The judge's patterns are vm-init.sh's own (in the image beside
# this script), so that both runs call the same lines faults.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys

pass() { echo "KVMTEST PASS $1"; }
fail() { echo "KVMTEST FAIL $1: $2"; }

echo "KVMTEST START $(uname -r) $(uname -m) lowmem"
echo "KVMTEST INFO lowmem: $(sed -n 's/^MemTotal: *//p' /proc/meminfo) in all"
eval "$(grep -E '^(BAD|KNOWN)=' /vm-init.sh)"
# Everything the kernel says, kept off the ring buffer, which the
# allocator's reports could wrap; the reader is never the OOM killer's pick.
cat /proc/kmsg >/tmp/kmsg &
reader=$!
echo -1000 >/proc/$reader/oom_score_adj
echo -1000 >/proc/self/oom_score_adj

if insmod /klumo.ko && insmod /klumo_peer.ko; then
	pass lowmem-insmod
	/kbmem 20
	st=$?
	[ $st -le 1 ] || fail lowmem-kbmem-ended "status $st"
	if rmmod klumo_peer && rmmod klumo; then
		pass lowmem-rmmod
	else
		fail lowmem-rmmod "the modules do not unload"
	fi
else
	fail lowmem-insmod "insmod failed"
fi
sleep 1
kill $reader
sed 's/^<[0-9]*>//' /tmp/kmsg >/tmp/dmesg

# Out of memory, the kernel reports two things that are no fault: an
# allocation that failed ("page allocation failure", with a stack dump
# and the memory state) and the OOM killer at work ("invoked oom-killer",
# a stack dump, the task table, "Killed process"). 3.10's reports have no
# end marker, so no block is cut out: each such header may be followed by
# one "Call Trace:" (within 10 lines: the task, MIPS's raw stack words),
# and every other line of the fault patterns fails the run wherever it
# stands (a WARNING, BUG or Oops from klumo among them).
# The OOM killer may end only the hog.
judge() { # file: prints the lines that report a fault
	awk -v bad="$BAD" '
		/page allocation failure: |invoked oom-killer: / { allowed = NR + 10; next }
		/Call Trace:/ { if (NR <= allowed) { allowed = 0; next } }
		$0 ~ bad { print }
		/Killed process/ && !/\(memhog\)/ { print }
	' "$1"
}
judge /tmp/dmesg >/tmp/faults
if [ -s /tmp/faults ]; then
	fail lowmem-kernel-log-clean "$(head -3 /tmp/faults | tr '\n' ' ')"
else
	pass lowmem-kernel-log-clean
fi
# The judge itself, on 3.10's shapes: an OOM kill of the hog and a failed
# allocation pass; a warning inside a report, a second stack dump after
# one header, and a kill of anything but the hog each fail.
oom='memhog invoked oom-killer: gfp_mask=0x200da, order=0, oom_score_adj=1000
CPU: 0 PID: 28 Comm: memhog Tainted: G           O 3.10.108 #1
Call Trace:
[<80109e4c>] show_stack+0x64/0x7c
[<801a1b10>] dump_header.isra.15+0x70/0x1a4
Mem-Info:
Normal free:812kB min:808kB low:1008kB high:1212kB
Out of memory: Kill process 28 (memhog) score 1756 or sacrifice child
Killed process 28 (memhog) total-vm:33624kB, anon-rss:32448kB, file-rss:200kB'
alloc='kworker/0:1: page allocation failure: order:0, mode:0x20
CPU: 0 PID: 9 Comm: kworker/0:1 Tainted: G           O 3.10.108 #1
Call Trace:
[<801b6a04>] warn_alloc_failed+0xf0/0x13c
[<c00051a8>] klumo_send+0x40/0x90 [klumo]
Mem-Info:'
warned='WARNING: at /build/klumo/kernel/linux/kapi_linux.c:120 klumo_send+0x40/0x90 [klumo]()
Call Trace:'
harness=ok
for t in "ok:$oom" "ok:$alloc" "bad:$alloc
$warned" "bad:$oom
Call Trace:" "bad:$(echo "$oom" | sed 's/(memhog)/(kbmem)/')"; do
	printf '%s\n' "${t#*:}" >/tmp/judge-case
	got=ok
	[ -z "$(judge /tmp/judge-case)" ] || got=bad
	[ "$got" = "${t%%:*}" ] || harness="judged $got: $(head -1 /tmp/judge-case)"
done
if [ "$harness" = ok ]; then
	pass lowmem-judge-harness
else
	fail lowmem-judge-harness "$harness"
fi
echo "KVMTEST INFO lowmem: $(grep -c 'page allocation failure: ' /tmp/dmesg) allocation failures, $(grep -c 'Killed process' /tmp/dmesg) OOM kills reported"
if [ -e /proc/lockdep_stats ]; then
	if grep -Eq 'debug_locks: +1$' /proc/lockdep_stats; then
		pass lowmem-lockdep-still-on
	else
		fail lowmem-lockdep-still-on "$(grep debug_locks /proc/lockdep_stats | tr -s ' ')"
	fi
fi
# The binding's error lines, as the other run judges them.
sed -n 's/^\[[ 0-9.]*\] //p' /tmp/dmesg | grep -F '| error' >/tmp/errors
if grep -Ev "$KNOWN" /tmp/errors >/tmp/unknown; then
	fail lowmem-error-lines-well-formed "$(head -2 /tmp/unknown | tr '\n' ' ')"
else
	pass lowmem-error-lines-well-formed
fi

echo "KVMTEST DMESG BEGIN"
cat /tmp/dmesg
echo "KVMTEST DMESG END"
echo "KVMTEST DONE"
poweroff -f
