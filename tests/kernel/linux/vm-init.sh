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
	if [ -e /nlmon.list ]; then
		while read -r m; do insmod "$m"; done </nlmon.list
	fi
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
	echo "nlmon: $(tr '\n' ' ' </tmp/capture.out)"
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
		for prog in "/kbclient" "/kbpolicy" "/kbtest --rmmod"; do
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
		# Loads and unloads, again and again, give back what they took:
		# the free memory after many stays where it was after a few (a
		# load's endpoint alone is about 25 KB). KASAN holds freed memory
		# back in its quarantine: there kmemleak judges instead (below).
		mem_free() { sed -n 's/^MemFree: *\([0-9]*\) kB/\1/p' /proc/meminfo; }
		cycles() {
			i=0
			while [ $i -lt "$1" ]; do
				insmod /klumo.ko && rmmod klumo || return 1
				i=$((i + 1))
			done
		}
		if cycles 5; then
			before=$(mem_free)
			if cycles 100; then
				lost=$((before - $(mem_free)))
				# Some of an unload's memory comes back later, from
				# RCU callbacks and work queued on the way out: a slow
				# host runs them after the count (seen: 1.2 MB still
				# out after 5 s, on a run where others read -368 to
				# 360 kB). A leak stays.
				n=0
				while [ "$lost" -ge 1024 ] && [ $n -lt 20 ]; do
					sleep 1
					lost=$((before - $(mem_free)))
					n=$((n + 1))
				done
				echo "KVMTEST INFO load-unload: $lost kB less free after 100"
				dmesg | grep -q 'KernelAddressSanitizer initialized' ||
					check load-unload-frees-all "$lost kB less free after 100 loads" \
						[ "$lost" -lt 1024 ]
			else
				fail load-unload-frees-all "insmod/rmmod failed"
			fi
		else
			fail load-unload-frees-all "insmod/rmmod failed"
		fi
		# The echo example, built as a module from the installed Kbuild
		# material, answers over the bus and unloads.
		check echo-module "klumo_echo.ko did not load, answer or unload" \
			sh -c 'insmod /klumo.ko && insmod /klumo_echo.ko &&
				KLUMO_BACKEND=netlink /echo_check &&
				rmmod klumo_echo && rmmod klumo'
		check log-service-parameter "log_service_uid=65534 not taken" \
			sh -c 'insmod /klumo.ko log_service_uid=65534 &&
				grep -qx 65534 /sys/module/klumo/parameters/log_service_uid &&
				rmmod klumo'
		check reload-gone-again "klumo still listed" \
			sh -c "! grep -q '^klumo' /proc/modules"
		# Where the kernel injects slab faults: every path into the module
		# with its 1st, 2nd, ... allocation failing, sleeping ones too,
		# quietly (the injection's own stack dumps would read as faults).
		fs=/sys/kernel/debug/failslab
		mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
		if [ -e /proc/self/fail-nth ] && [ -d $fs ]; then
			echo N >$fs/ignore-gfp-wait
			echo 0 >$fs/verbose
			dmesg -c >/tmp/dmesg-before-faults
			/kbfault /klumo.ko /klumo_peer.ko
			st=$?
			[ $st -le 1 ] || fail kbfault-ended "status $st"
			echo Y >$fs/ignore-gfp-wait
			# An allocation made to fail may be reported by the kernel's
			# allocator (warn_alloc: a line, a stack dump, the memory
			# state): that report is no fault, so its stack dump is left
			# out of what is judged; everything else stays.
			dmesg -c | awk '/(vmalloc error|page allocation failure): /{print; skip=1; next}
				!skip{print} skip&&/<\/TASK>/{skip=0}' >/tmp/dmesg-faults
			rmmod klumo_peer 2>/dev/null
			rmmod klumo 2>/dev/null
			check reload-gone-after-faults "klumo still listed" \
				sh -c "! grep -q '^klumo' /proc/modules"
		fi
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

# The device's own start: its init script (from the staged root filesystem)
# loads the modules klumo.conf names and runs klumo-logd, which takes the
# kernel's log records to syslog.
if [ -x /etc/init.d/klumo ]; then
	syslogd -O /tmp/messages
	check device-init-start "/etc/init.d/klumo start did not load klumo" \
		sh -c '/etc/init.d/klumo start && grep -q "^klumo " /proc/modules'
	# Until klumo-logd holds port 5000 of protocol 30.
	i=0
	while ! awk '$3 == 30 && $4 == 5000' /proc/net/netlink | grep -q . && [ $i -lt 100 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	check device-logd-syslog "no record of the echo module in syslog" \
		sh -c 'insmod /klumo_echo.ko && KLUMO_BACKEND=netlink /echo_check &&
			i=0; until grep -q "kernel-echo: echoed 5 bytes" /tmp/messages; do
				i=$((i + 1)); [ $i -lt 100 ] || exit 1; sleep 0.1; done'
	check device-init-stop "/etc/init.d/klumo stop left klumo-logd running" \
		sh -c '/etc/init.d/klumo stop && ! awk "\$3 == 30 && \$4 == 5000" /proc/net/netlink | grep -q . &&
			rmmod klumo_echo && rmmod klumo'
fi

# A Lua script on the device calls the kernel's echo through klumo's Lua
# module (where the image has the interpreter and the module).
if [ -x /usr/bin/lua5.1 ] && [ -e /usr/lib/lua/5.1/klumo.so ]; then
	if insmod /klumo.ko && insmod /klumo_echo.ko &&
		KLUMO_BACKEND=netlink /usr/bin/lua5.1 /vm-lua-echo.lua >/tmp/lua.out 2>&1; then
		pass device-lua-echo
	else
		fail device-lua-echo "$(tr '\n' ' ' </tmp/lua.out 2>/dev/null)"
	fi
	rmmod klumo_echo 2>/dev/null
	rmmod klumo 2>/dev/null
fi

# klumo-bridge on the module's bus, with a broker on the guest's loopback
# and an MQTT back end: the kernel's publishes (the echo's count, 102) and
# a user endpoint's (300) reach the broker, and calls of the kernel's echo
# from MQTT are answered on their response topics.
# until FILE PATTERN: up to 10 s for a line.
until_line() {
	i=0
	until grep -q "$2" "$1" 2>/dev/null; do
		i=$((i + 1))
		[ $i -lt 100 ] || return 1
		sleep 0.1
	done
}
bridge_mqtt() {
	d=/tmp/mqtt
	mkdir -p $d
	ip link set lo up
	printf 'listener 1883 127.0.0.1\nallow_anonymous true\nuser root\n' >$d/broker.conf
	/usr/sbin/mosquitto -c $d/broker.conf >$d/broker.log 2>&1 &
	broker=$!
	printf '%s\n' 'host 127.0.0.1' 'device vm' 'reconnect 1 1' 'export 102 300' \
		'command 100 reply 101 timeout 5000 to 0' >$d/bridge.conf
	if ! { insmod /klumo.ko && insmod /klumo_echo.ko; }; then
		fail bridge-mqtt-online "klumo or klumo_echo did not load"
		kill $broker
		return
	fi
	KLUMO_BACKEND=netlink /klumo-bridge -c $d/bridge.conf 2>$d/bridge.err &
	bridge=$!
	# Online at the broker, on the netlink bus, with the kernel's handler
	# of 100 among the bus's endpoints.
	if until_line $d/bridge.err 'connected to' && until_line $d/bridge.err 'on the netlink bus' &&
		/bridge-backend 1883 sub klumo/vm/status 1 5000 >$d/status.txt &&
		grep -q '"state":"online","device":"vm","bus":"netlink"' $d/status.txt &&
		grep -q '"peers":\[.*{"endpoint":0,"ids":\[100\]}' $d/status.txt; then
		pass bridge-mqtt-online
	else
		fail bridge-mqtt-online "$(cat $d/bridge.err $d/status.txt $d/broker.log 2>/dev/null | tr '\n' ' ')"
	fi
	/bridge-backend 1883 sub klumo/vm/msg/300 1 10000 >$d/user.txt 2>$d/user.err &
	sub=$!
	until_line $d/user.err subscribed
	# Three calls, each with its response topic and correlation data, and
	# the echo's three publishes of its count, 1 to 3 in order.
	if /bridge-backend 1883 call vm 3 0 100 10000 0 102 >$d/calls.txt 2>&1 &&
		grep -q 'calls 3 answered 3 wrong 0 .* ok=3 telemetry-lost=0 telemetry-disordered=0' $d/calls.txt; then
		pass bridge-mqtt-call-kernel-echo
	else
		fail bridge-mqtt-call-kernel-echo "$(cat $d/calls.txt $d/bridge.err | tr '\n' ' ')"
	fi
	KLUMO_BACKEND=netlink /klumo send 300 from-user >$d/send.out 2>&1
	if wait $sub && grep -q '^klumo/vm/msg/300 from-user sender=[1-9][0-9]* time=' $d/user.txt; then
		pass bridge-mqtt-user-telemetry
	else
		fail bridge-mqtt-user-telemetry "$(cat $d/send.out $d/user.txt $d/user.err | tr '\n' ' ')"
	fi
	kill $bridge
	wait $bridge || fail bridge-mqtt-stopped "klumo-bridge: status $? on SIGTERM"
	kill $broker
	wait $broker
	rmmod klumo_echo
	rmmod klumo
}
if [ -e /bridge-skipped ]; then
	echo "KVMTEST SKIP bridge-mqtt: $(cat /bridge-skipped)"
elif [ -x /klumo-bridge ]; then
	t0=$(cut -d' ' -f1 /proc/uptime)
	bridge_mqtt
	echo "KVMTEST INFO bridge-mqtt: $t0 s to $(cut -d' ' -f1 /proc/uptime) s of uptime"
fi

# The timer library over the kernel's own timers (where the test is in
# the image): every test must run, none skipped.
if [ -x /wktimer_live_test ]; then
	if /wktimer_live_test >/tmp/timer.out 2>&1 && ! grep -q '^\[  SKIPPED \]' /tmp/timer.out; then
		pass timer-live-tests
	else
		fail timer-live-tests "$(grep -E '^\[  (FAILED|SKIPPED) \]|Failure' /tmp/timer.out | head -3 | tr '\n' ' ')"
		cat /tmp/timer.out
	fi
fi

# (The log of the fault injection's run, if there was one, comes filtered.)
cat /tmp/dmesg-before-faults /tmp/dmesg-faults 2>/dev/null >/tmp/dmesg
dmesg >> /tmp/dmesg
# Anything the kernel says when it is hurt: BUG (slab corruption, KASAN and
# atomic-sleep reports start with it), WARNING (lockdep on current kernels),
# Oops, a stack dump, a refcount or list fault; UBSAN's reports; lockdep's
# on 3.10 ("[ INFO: possible recursive locking detected ]") and lockdep
# switching itself off.
BAD='BUG|WARNING|Oops|Call Trace|general protection|Unable to handle|[Cc]orrupt|Redzone|Poison overwritten|Padding overwritten|refcount_t|double free|stack-protector|segfault|KASAN|UBSAN|INFO: possible|INFO: inconsistent|INFO: suspicious|INFO: trying to register|locking correctness validator|scheduling while atomic'
log_faults() { # file: prints the lines that report a fault
	grep -E "$BAD" "$1"
}
if log_faults /tmp/dmesg >/tmp/faults; then
	fail kernel-log-clean "$(head -3 /tmp/faults | tr '\n' ' ')"
else
	pass kernel-log-clean
fi
# Lockdep switches itself off for good after its first report (or when it
# runs out of room): a clean log then proves nothing, so it must still be on.
if [ -e /proc/lockdep_stats ]; then
	check lockdep-still-on "$(grep debug_locks /proc/lockdep_stats | tr -s ' ')" \
		grep -Eq 'debug_locks: +1$' /proc/lockdep_stats
fi
# Every error line of the binding is one of its own, in its own form.
KNOWN='^(netlink_kernel_create failed|alloc_workqueue failed|netlink_register_notifier failed|network_send\(\):invalid parameter|nlmsg_new\(\) failed|nlmsg_put\(\) failed|error:sock_send_netlink return < 0|queue_to_self\(\):queue full|netlink release: out of memory|policy refused (a call|an announce|a policy load) of message [0-9]+ from port [0-9]+ \(pid [0-9]+, uid [0-9]+\)|policy refused [0-9]+ more requests) \| error$'
sed -n 's/^\[[ 0-9.]*\] //p' /tmp/dmesg | grep -F '| error' > /tmp/errors
if [ -s /tmp/errors ] && ! grep -Evq "$KNOWN" /tmp/errors; then
	pass error-lines-well-formed
else
	fail error-lines-well-formed "$(grep -Ev "$KNOWN" /tmp/errors | head -2 | tr '\n' ' ')"
fi

# kmemleak, where the kernel has it (its automatic scan is off): objects
# younger than 5 s are never reported, and one scan is not enough.
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
if [ -e /sys/kernel/debug/kmemleak ]; then
	sleep 6
	echo scan > /sys/kernel/debug/kmemleak
	echo scan > /sys/kernel/debug/kmemleak
	cat /sys/kernel/debug/kmemleak > /tmp/kmemleak
	if grep -q unreferenced /tmp/kmemleak; then
		echo "KVMTEST KMEMLEAK BEGIN"
		cat /tmp/kmemleak
		echo "KVMTEST KMEMLEAK END"
		fail kmemleak-clean "$(grep -c unreferenced /tmp/kmemleak) unreferenced objects: $(grep -A12 unreferenced /tmp/kmemleak | grep -m 3 '\[' | tr -s ' ' | tr '\n' ' ')"
	else
		pass kmemleak-clean
	fi
fi

# The test of the judge itself, on a kernel with KASAN: C++ code of the
# peer reads freed memory at load; KASAN must report it in that C++
# function, and the log check above must count the report as a fault.
if grep -q 'KernelAddressSanitizer initialized' /tmp/dmesg; then
	dmesg -c >/dev/null
	insmod /klumo.ko && insmod /klumo_peer.ko test_use_after_free=1
	dmesg > /tmp/dmesg-uaf
	rmmod klumo_peer
	rmmod klumo
	if log_faults /tmp/dmesg-uaf | grep -q 'KASAN: use-after-free in klumo_peer_read_freed'; then
		pass harness-fails-on-use-after-free
	else
		fail harness-fails-on-use-after-free "no KASAN report of the freed read counted as a fault"
	fi
fi

echo "KVMTEST DMESG BEGIN"
cat /tmp/dmesg
echo "KVMTEST DMESG END"
echo "KVMTEST DONE"
poweroff -f
