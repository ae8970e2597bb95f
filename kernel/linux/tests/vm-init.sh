#!/bin/sh
# /init of the test VM (busybox): loads klumo and the peer module, runs the
# user-space checks, and judges the kernel log. Every check prints one
# "KVMTEST PASS name" or "KVMTEST FAIL name: why" line on the console;
# "KVMTEST DONE" ends a run that got to the end.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null

pass() { echo "KVMTEST PASS $1"; }
fail() { echo "KVMTEST FAIL $1: $2"; }
check() { # name why command...
	name=$1 why=$2
	shift 2
	if "$@"; then pass "$name"; else fail "$name" "$why"; fi
}

nlmon_capture() {
	export KLUMO_BACKEND=netlink
	[ -e /nlmon.list ] && for m in $(cat /nlmon.list); do insmod "$m"; done
	if ! { insmod /klumo.ko && insmod /klumo_echo.ko &&
		ip link add nlmon0 type nlmon && ip link set nlmon0 up; }; then
		fail nlmon-capture "no nlmon0 device (CONFIG_NLMON?) or klumo did not load"
		return
	fi
	/klumo --timeout 30000 capture -i nlmon0 --every-protocol -w /tmp/nl.pcapng >/tmp/capture.out 2>&1 &
	cap=$!
	/klumo --id 777 --timeout 30000 listen 102 200 --count 2 >/tmp/listen.out 2>&1 &
	lis=$!
	/klumo --timeout 10000 wait-for 777 >/dev/null 2>&1
	/klumo call 0 100 101 hello >/tmp/call.out 2>&1
	/klumo send --to 777 200 user-to-user >/tmp/send.out 2>&1
	# Route netlink, which every kernel passes to its taps.
	ip link show >/dev/null
	wait $lis
	sleep 1
	kill -INT $cap
	wait $cap
	echo "nlmon0: $(cat /sys/class/net/nlmon0/statistics/tx_packets) packets; $(cat /tmp/capture.out | tr '\n' ' ')"
	if grep -q '"hello"' /tmp/call.out && grep -q 'user-to-user' /tmp/listen.out &&
		[ -s /tmp/nl.pcapng ]; then
		pass nlmon-capture
		echo "KVMTEST PCAP BEGIN"
		base64 /tmp/nl.pcapng
		echo "KVMTEST PCAP END"
	else
		fail nlmon-capture "$(cat /tmp/call.out /tmp/listen.out /tmp/capture.out | tr '\n' ' ')"
	fi
	ip link del nlmon0
	rmmod klumo_echo
	rmmod klumo
	unset KLUMO_BACKEND
}

echo "KVMTEST START $(uname -r) $(uname -m)"
# Redzones, poisoning and tracking in the slab allocator, for the whole run.
check slub-debug-on "slub_debug=FZPU not on the command line" \
	grep -q 'slub_debug=FZPU' /proc/cmdline
# The error lines of the binding have no log level of their own.
ERR_LINE='error:sock_send_netlink return < 0 | error'

if insmod /klumo.ko; then
	pass insmod-klumo
	# Its announce and query at load find no user endpoint yet.
	check load-broadcast-error-line "no '$ERR_LINE' in the kernel log" \
		sh -c "dmesg | grep -qF '$ERR_LINE'"
	check klumo-listed "klumo missing from /proc/modules" \
		sh -c "grep -q '^klumo ' /proc/modules"
	if insmod /klumo_peer.ko; then
		pass insmod-peer
		# Status 1: failures already reported; anything else (a crash, a
		# kill) would leave checks unreported.
		for prog in "/kbclient" "/kbtest --rmmod"; do
			$prog
			st=$?
			name=${prog%% *}
			[ $st -le 1 ] || fail "${name#/}-ended" "status $st"
		done
		# A second life: nothing of the first load may be left registered.
		check reload "insmod/rmmod after the unload failed" \
			sh -c 'insmod /klumo.ko && insmod /klumo_peer.ko &&
				rmmod klumo_peer && rmmod klumo'
		check reload-gone "klumo still listed" \
			sh -c "! grep -q '^klumo' /proc/modules"
		# The echo example, built as a module from the installed Kbuild
		# material, answers over the bus and unloads.
		check echo-module "klumo_echo.ko did not load, answer or unload" \
			sh -c 'insmod /klumo.ko && insmod /klumo_echo.ko &&
				KLUMO_BACKEND=netlink /echo_check &&
				rmmod klumo_echo && rmmod klumo'
		# Every frame through an nlmon device, captured by the klumo
		# command: a call answered by the kernel, its publish and a
		# user-to-user unicast. The host reads the capture off the console.
		if [ -x /klumo ]; then
			nlmon_capture
		fi
	else
		fail insmod-peer "insmod klumo_peer.ko failed"
	fi
else
	fail insmod-klumo "insmod klumo.ko failed"
fi

dmesg > /tmp/dmesg
# Anything the kernel says when it is hurt: BUG (slab corruption reports
# start with it too), WARNING, Oops, a stack dump, a refcount or list fault.
BAD='BUG|WARNING|Oops|Call Trace|general protection|Unable to handle|[Cc]orrupt|Redzone|Poison overwritten|Padding overwritten|refcount_t|double free|stack-protector|segfault'
if grep -Eq "$BAD" /tmp/dmesg; then
	fail kernel-log-clean "$(grep -E "$BAD" /tmp/dmesg | head -3 | tr '\n' ' ')"
else
	pass kernel-log-clean
fi
# Every error line of the binding is one of its own, in its own form.
KNOWN='^(netlink_kernel_create failed|network_send\(\):invalid parameter|nlmsg_new\(\) failed|nlmsg_put\(\) failed|error:sock_send_netlink return < 0) \| error$'
sed -n 's/^\[[ 0-9.]*\] //p' /tmp/dmesg | grep -F '| error' > /tmp/errors
if [ -s /tmp/errors ] && ! grep -Evq "$KNOWN" /tmp/errors; then
	pass error-lines-well-formed
else
	fail error-lines-well-formed "$(grep -Ev "$KNOWN" /tmp/errors | head -2 | tr '\n' ' ')"
fi

echo "KVMTEST DMESG BEGIN"
cat /tmp/dmesg
echo "KVMTEST DMESG END"
echo "KVMTEST DONE"
poweroff -f
