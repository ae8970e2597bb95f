#!/bin/sh
# klumo.ko in real kernels under qemu (TCG). Kernels (VMTEST_KERNELS):
#   x86_64        Debian's amd64 kernel
#   mipsel        Debian's 4kc-malta kernel, 32-bit little-endian MIPS
#   x86_64-debug  6.1 built with KASAN, lockdep, atomic-sleep, list,
#                 kmemleak, UBSAN, slub_debug and slab fault injection,
#                 preemptible (scripts/test-kernels.sh)
#   malta-debug   the same for malta, without KASAN (MIPS has none)
#   malta-3.10    Linux 3.10.108 for malta, the device's kernel generation,
#                 with lockdep and mutex/spinlock/list/sleep debugging;
#                 booted a second time as the device is sized (48 MB),
#                 the bus under a memory hog (vm-lowmem.sh)
# For each kernel: build klumo.ko, the test peer module and the static test
# programs, boot it with an initramfs holding them (slub_debug on), and
# collect the PASS/FAIL lines that vm-init.sh prints on the console. The
# kernels run in parallel.
#
#   tests/kernel/linux/vm-test.sh                       every kernel
#   VMTEST_KERNELS="mipsel malta-3.10" tests/kernel/linux/vm-test.sh
#   VMTEST_ARCHES=mipsel tests/kernel/linux/vm-test.sh  the kernels of one ISA
#
# Runs as root on Debian 12: installs what it needs (scripts/install-deps.sh),
# fetches the mipsel kernel and headers once into build/vm-test/cache, and
# builds the other kernels once into scripts/test-kernels.sh's cache (a
# kernel whose source is not at hand is reported as skipped).
# Logs: build/vm-test/<kernel>/{build.log,console.log}.
set -eu

TESTS=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$TESTS/../../.." && pwd)
KLINUX=$ROOT/kernel/linux
# The sources of the module and of libklumo (another tree may be named).
SRC=${KLUMO_ROOT:-$ROOT}
OUT=${VMTEST_OUT:-$ROOT/build/vm-test}
CACHE=$OUT/cache
ALL_KERNELS="x86_64 mipsel x86_64-debug malta-debug malta-3.10"
KERNELS=${VMTEST_KERNELS:-$ALL_KERNELS}
# One VM's run takes about a minute (several on the debug kernels); the
# bound is for a hung kernel.
VM_TIMEOUT=${VMTEST_TIMEOUT:-600}
# The kernels also booted with the device's memory, and how much that is.
LOWMEM_KERNELS="malta-3.10"
LOWMEM_MB=48
APPEND="console=ttyS0 quiet panic=-1 oops=panic slub_debug=FZPU"

log() { echo "vm-test: $*"; }

# --- kernels ------------------------------------------------------------

# The newest installed amd64 kernel that has its build tree.
x86_kernel() {
	for k in $(find /boot -maxdepth 1 -name 'vmlinuz-*-amd64' | sort -V -r); do
		v=${k#/boot/vmlinuz-}
		if [ -e "/lib/modules/$v/build/Makefile" ]; then
			echo "$v"
			return 0
		fi
	done
	return 1
}

# Debian's malta kernel and headers can't be installed beside the amd64
# ones (dependency conflicts), so they are unpacked into the cache; the
# headers' Makefile names the common tree by absolute path, and kbuild's
# host tools come from the host's linux-kbuild package.
# Several kernels' builds may ask at once: one fetches, the others wait.
mipsel_prepare() {
	[ -e "$CACHE/mipsel/ready" ] && return 0
	mkdir -p "$CACHE"
	(
		flock 7
		[ -e "$CACHE/mipsel/ready" ] || mipsel_fetch
	) 7>"$CACHE/mipsel.lock"
}

mipsel_fetch() {
	dir=$CACHE/mipsel
	if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
		dpkg --add-architecture mipsel
		apt-get update -qq
	fi
	abi=$(apt-cache depends linux-image-4kc-malta:mipsel 2>/dev/null |
		sed -n 's/.*Depends: linux-image-\(.*\)-4kc-malta.*/\1/p' | head -n 1)
	if [ -z "$abi" ]; then
		apt-get update -qq
		abi=$(apt-cache depends linux-image-4kc-malta:mipsel |
			sed -n 's/.*Depends: linux-image-\(.*\)-4kc-malta.*/\1/p' | head -n 1)
	fi
	[ -n "$abi" ] || { log "no linux-image-4kc-malta:mipsel in apt"; return 1; }
	rm -rf "$dir"
	mkdir -p "$dir/debs" "$dir/root"
	(cd "$dir/debs" && apt-get download -q -o APT::Sandbox::User=root \
		"linux-image-$abi-4kc-malta:mipsel" \
		"linux-headers-$abi-4kc-malta:mipsel" \
		"linux-headers-$abi-common" \
		busybox-static:mipsel)
	for d in "$dir"/debs/*.deb; do
		dpkg-deb -x "$d" "$dir/root"
	done
	hdr=$dir/root/usr/src/linux-headers-$abi-4kc-malta
	sed -i "s|^include /usr/src/|include $dir/root/usr/src/|" "$hdr/Makefile"
	kbuild=$(readlink "$hdr/scripts" | sed -n 's|.*lib/\(linux-kbuild-[0-9.]*\)/.*|\1|p')
	[ -d "/usr/lib/$kbuild" ] || { log "host lacks /usr/lib/$kbuild"; return 1; }
	mkdir -p "$dir/root/usr/lib"
	ln -sfn "/usr/lib/$kbuild" "$dir/root/usr/lib/$kbuild"
	echo "$abi" > "$dir/ready"
}

# Lua 5.1 for the device image: Debian's mipsel interpreter and the
# libraries it needs, unpacked once (after mipsel_prepare, which makes
# mipsel an architecture apt knows).
mipsel_lua_prepare() {
	[ -e "$CACHE/mipsel-lua/ready" ] && return 0
	(
		flock 7
		[ -e "$CACHE/mipsel-lua/ready" ] || mipsel_lua_fetch
	) 7>"$CACHE/mipsel-lua.lock"
}

mipsel_lua_fetch() {
	dir=$CACHE/mipsel-lua
	rm -rf "$dir"
	mkdir -p "$dir/debs" "$dir/root"
	(cd "$dir/debs" && apt-get download -q -o APT::Sandbox::User=root \
		lua5.1:mipsel libreadline8:mipsel libtinfo6:mipsel) || return 1
	for d in "$dir"/debs/*.deb; do
		dpkg-deb -x "$d" "$dir/root"
	done
	touch "$dir/ready"
}

# --- build --------------------------------------------------------------

# The ISA of a kernel: x86_64 or mipsel.
kernel_arch() {
	case $1 in
	x86_64*) echo x86_64 ;;
	mipsel | malta-*) echo mipsel ;;
	*) return 1 ;;
	esac
}

# Sets, for one kernel: ARCH (the ISA), KDIR KARCH CROSS CXX VMLINUZ
# BUSYBOX, QEMU (the machine), BOOT_APPEND (its extra command line) and
# MODNAME (what `modinfo -F name` shows: empty on 3.10, whose modpost
# writes no name= into .modinfo). Returns 77 for a kernel whose source is
# not at hand.
kernel_setup() {
	ARCH=$(kernel_arch "$1") || { log "unknown kernel $1"; return 1; }
	MODNAME=klumo BOOT_APPEND=''
	case $ARCH in
	x86_64)
		KARCH='' CROSS='' CXX=g++ BUSYBOX=/bin/busybox
		QEMU="qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 512"
		;;
	mipsel)
		mipsel_prepare
		KARCH=mips CROSS=mipsel-linux-gnu- CXX=mipsel-linux-gnu-g++
		BUSYBOX=$CACHE/mipsel/root/bin/busybox
		QEMU="qemu-system-mipsel -M malta -m 256"
		;;
	esac
	case $1 in
	x86_64)
		v=$(x86_kernel) || { log "no amd64 kernel with build tree"; return 1; }
		KDIR=/lib/modules/$v/build VMLINUZ=/boot/vmlinuz-$v
		;;
	mipsel)
		abi=$(cat "$CACHE/mipsel/ready")
		r=$CACHE/mipsel/root
		KDIR=$r/usr/src/linux-headers-$abi-4kc-malta
		VMLINUZ=$r/boot/vmlinuz-$abi-4kc-malta
		;;
	*)
		st=0
		d=$(sh "$ROOT/scripts/test-kernels.sh" "$1") || st=$?
		[ "$st" -eq 0 ] || return "$st"
		KDIR=$d/build VMLINUZ=$d/image
		case $1 in
		*-3.10)
			# The CPU of the benchmark's 3.10 figures (vm-bench.sh).
			# The kernel is built uniprocessor: 3.10's MIPS MT SMP
			# kills plain busybox loops under qemu.
			QEMU="qemu-system-mipsel -M malta -cpu 24Kf -m 256"
			MODNAME=''
			;;
		esac
		;;
	esac
}

# A kernel configured with NAME (CONFIG_NAME=y in its build tree).
kconfig() { # name
	grep -q "^CONFIG_$1=y" "$KDIR/.config" 2>/dev/null
}

# The static user programs for one ISA ($CXX, $CROSS set).
build_progs() { # dir
	d=$1
	rm -rf "$d"
	mkdir -p "$d"
	# The timer library's tests over real timers, for the device's ISA:
	# they need a kernel's timers and clocksource (qemu-user's signals
	# leave them skipped).
	if [ "$ARCH" = mipsel ]; then
		g=/usr/src/googletest/googletest
		$CXX -std=c++20 -O1 -static -I"$SRC/include" -I"$g/include" -I"$g" \
			-o "$d/wktimer_live_test" "$SRC/tests/timer/live_test.cpp" \
			"$SRC/timer/wktimer.cpp" "$g/src/gtest-all.cc" "$g/src/gtest_main.cc" -pthread
	fi
	${CROSS}gcc -std=c99 -O2 -Wall -Wextra -I"$SRC/include" -c -o "$d/echo_check.o" \
		"$TESTS/prog/echo_check.c"
	$CXX -std=c++20 -O2 -static -I"$SRC/include" -I"$SRC" -o "$d/echo_check" \
		"$d/echo_check.o" "$SRC"/userspace/*.cpp "$SRC"/core/*.cpp "$SRC"/core/user/*.cpp -pthread
	$CXX -std=c++20 -O2 -Wall -Wextra -static -I"$SRC/include" \
		-o "$d/kbtest" "$TESTS/prog/kbtest.cpp" "$TESTS/prog/wire.cpp"
	$CXX -std=c++20 -O2 -Wall -Wextra -static -I"$SRC/include" \
		-o "$d/kbpolicy" "$TESTS/prog/kbpolicy.cpp" "$TESTS/prog/wire.cpp"
	$CXX -std=c++20 -O2 -Wall -Wextra -static -I"$SRC/include" \
		-o "$d/kbfault" "$TESTS/prog/kbfault.cpp" "$TESTS/prog/wire.cpp"
	$CXX -std=c++20 -O2 -Wall -Wextra -static -I"$SRC/include" \
		-o "$d/kbmem" "$TESTS/prog/kbmem.cpp" "$TESTS/prog/wire.cpp"
	# libklumo with its netlink backend, and the core it carries.
	$CXX -std=c++20 -O2 -Wall -Wextra -static -I"$SRC/include" -I"$SRC" \
		-o "$d/kbclient" "$TESTS/prog/kbclient.cpp" "$SRC"/userspace/*.cpp \
		"$SRC"/core/*.cpp "$SRC"/core/user/*.cpp -pthread

}

build() { # kernel
	k=$1 w=$OUT/$1
	kernel_setup "$k"
	kflags="KDIR=$KDIR${KARCH:+ ARCH=$KARCH}${CROSS:+ CROSS_COMPILE=$CROSS}"
	# shellcheck disable=SC2086
	make -C "$KLINUX" $kflags BUILD_DIR="$w/klumo" modules
	mkdir -p "$w/peer"
	ln -sfn "$TESTS/peer/Kbuild" "$w/peer/Kbuild"
	ln -sfn "$TESTS/peer/peer_main.c" "$w/peer/peer_main.c"
	# shellcheck disable=SC2086
	make -C "$KDIR" M="$w/peer" ${KARCH:+ARCH=$KARCH} ${CROSS:+CROSS_COMPILE=$CROSS} \
		KBUILD_EXTRA_SYMBOLS="$w/klumo/Module.symvers" modules
	# The echo example as another team would build it: against the
	# installed Kbuild fragment and klumo.ko's module install (which puts
	# its Module.symvers beside it), not against this tree.
	stage=$w/stage
	rm -rf "$stage" "$w/echo"
	# shellcheck disable=SC2086
	make -C "$KLINUX" $kflags BUILD_DIR="$w/klumo" INSTALL_MOD_PATH="$stage" modules_install
	make -C "$KLINUX" kbuild_install DESTDIR="$stage" PREFIX=/usr
	mkdir -p "$w/echo"
	cp "$SRC/examples/kernel-side/Kbuild" "$SRC/examples/kernel-side/echo.c" "$w/echo/"
	# shellcheck disable=SC2086
	make -C "$KDIR" M="$w/echo" ${KARCH:+ARCH=$KARCH} ${CROSS:+CROSS_COMPILE=$CROSS} \
		INSTALL_MOD_PATH="$stage" KLUMO_KBUILD="$stage/usr/share/klumo/kbuild/klumo.kbuild" modules
	# The user programs, once per ISA and run (kernels of one ISA share them).
	exec 8>"$OUT/progs-$ARCH.lock"
	flock 8
	if [ "$(cat "$OUT/progs-$ARCH/run" 2>/dev/null)" != "$VMTEST_RUN" ]; then
		build_progs "$OUT/progs-$ARCH"
		echo "$VMTEST_RUN" >"$OUT/progs-$ARCH/run"
	fi
	exec 8>&-
	p=$OUT/progs-$ARCH

	rm -rf "$w/initramfs"
	mkdir -p "$w/initramfs"
	if [ "$k" = mipsel ]; then
		# The device's root filesystem as it ships: what the mipsel
		# preset installs, beside klumo.ko's module install above, with
		# the cross C library standing in for the device's.
		# The preset's own build when there is one (scripts/test.sh has
		# just made it), else one of its own.
		b=$SRC/build/mipsel
		if [ ! -f "$b/CMakeCache.txt" ]; then
			b=$w/cmake
			(cd "$SRC" && cmake --preset mipsel -B "$b" -DKLUMO_BUILD_TESTS=OFF >/dev/null)
		fi
		cmake --build "$b" -j "$(nproc)"
		DESTDIR="$stage" cmake --install "$b"
		cp -a "$stage/." "$w/initramfs/"
		mkdir -p "$w/initramfs/lib"
		for l in ld.so.1 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 libpthread.so.0; do
			cp -L "/usr/mipsel-linux-gnu/lib/$l" "$w/initramfs/lib/"
		done
		# Lua scripts on the device: the interpreter beside klumo's
		# Lua module (installed above), when it can be had.
		if mipsel_lua_prepare; then
			l=$CACHE/mipsel-lua/root
			mkdir -p "$w/initramfs/usr/bin"
			cp -L "$l/usr/bin/lua5.1" "$w/initramfs/usr/bin/lua5.1"
			cp -L /usr/mipsel-linux-gnu/lib/libdl.so.2 "$w/initramfs/lib/"
			for so in libreadline.so.8 libtinfo.so.6; do
				cp -L "$l/lib/mipsel-linux-gnu/$so" "$w/initramfs/lib/"
			done
			cp "$TESTS/vm-lua-echo.lua" "$w/initramfs/"
		else
			log "no Lua 5.1 for mipsel: the device's Lua check is left out"
		fi
	fi
	mkdir -p "$w/initramfs/bin" "$w/initramfs/dev" "$w/initramfs/proc" \
		"$w/initramfs/sys" "$w/initramfs/tmp" "$w/initramfs/var/run"
	nlmon_build "$ARCH" "$w"
	[ "$k" != x86_64 ] || bridge_stage "$w"
	cp "$BUSYBOX" "$w/initramfs/bin/busybox"
	ln -s busybox "$w/initramfs/bin/sh"
	cp "$TESTS/vm-init.sh" "$w/initramfs/init"
	chmod 755 "$w/initramfs/init"
	cp "$w/klumo/klumo.ko" "$w/peer/klumo_peer.ko" "$p/kbtest" "$p/kbpolicy" "$p/kbfault" \
		"$p/kbclient" "$w/echo/klumo_echo.ko" "$p/echo_check" "$w/initramfs/"
	[ ! -e "$p/wktimer_live_test" ] || cp "$p/wktimer_live_test" "$w/initramfs/"
	mknod -m 600 "$w/initramfs/dev/console" c 5 1
	(cd "$w/initramfs" && find . | cpio -o -H newc --quiet | gzip -1) > "$w/initrd.gz"
	echo "$VMLINUZ" > "$w/vmlinuz.path"
	if lowmem "$k"; then
		# As little as the run needs: the image lives in the 48 MB.
		l=$w/initramfs-lowmem
		rm -rf "$l"
		mkdir -p "$l/bin" "$l/dev" "$l/proc" "$l/sys" "$l/tmp"
		cp "$BUSYBOX" "$l/bin/busybox"
		ln -s busybox "$l/bin/sh"
		cp "$TESTS/vm-lowmem.sh" "$l/init"
		chmod 755 "$l/init"
		cp "$TESTS/vm-init.sh" "$w/klumo/klumo.ko" "$w/peer/klumo_peer.ko" "$p/kbmem" "$l/"
		"${CROSS}strip" "$l/kbmem"
		mknod -m 600 "$l/dev/console" c 5 1
		mknod -m 666 "$l/dev/null" c 1 3
		(cd "$l" && find . | cpio -o -H newc --quiet | gzip -1) > "$w/initrd-lowmem.gz"
	fi
}

lowmem() { # kernel
	case " $LOWMEM_KERNELS " in *" $1 "*) return 0 ;; esac
	return 1
}

# klumo-bridge end to end on the module's bus, stock x86_64 kernel only:
# Debian's broker, the bridge and the tests' MQTT back end, the host's own
# dynamic programs, each library they load at the path it has here (the
# guest is the same Debian). The bridge's build is the default preset's
# when there is one, else one of its own.
bridge_stage() { # work
	r=$1/initramfs
	if [ ! -x /usr/sbin/mosquitto ]; then
		echo "no /usr/sbin/mosquitto on the host (Debian's mosquitto package): the bridge's check is left out" >"$r/bridge-skipped"
		return 0
	fi
	b=$SRC/build/default
	if [ ! -f "$b/CMakeCache.txt" ]; then
		b=$1/cmake
		(cd "$SRC" && cmake --preset default -B "$b" >/dev/null)
	fi
	cmake --build "$b" -j "$(nproc)" --target klumo-bridge bridge-backend
	mkdir -p "$r/usr/sbin"
	cp /usr/sbin/mosquitto "$r/usr/sbin/mosquitto"
	cp "$b/bridge/klumo-bridge" "$b/tests/bridge/bridge-backend" "$r/"
	for prog in /usr/sbin/mosquitto "$b/bridge/klumo-bridge" "$b/tests/bridge/bridge-backend"; do
		ldd "$prog" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
	done | sort -u | while read -r l; do
		mkdir -p "$r$(dirname "$l")"
		cp -L "$l" "$r$l"
	done
}

# The klumo command, static, and the nlmon module with what it depends on
# (where the kernel has it as a module), for a capture in the VM.
nlmon_build() { # arch work
	[ "$1" = x86_64 ] || return 0
	# The log record's decoder is C, shared with klumo-logd.
	${CROSS}gcc -std=c99 -O2 -I"$SRC/include" -c -o "$2/logrecord.o" "$SRC/userspace/logd/record.c"
	$CXX -std=c++20 -O2 -static -DKLUMO_VERSION='"vm-test"' -I"$SRC/include" -I"$SRC" \
		-I"$SRC/userspace/tools" -I"$SRC/userspace/logd" -o "$2/initramfs/klumo" \
		"$SRC"/userspace/tools/*.cpp "$SRC"/userspace/*.cpp "$SRC"/core/*.cpp \
		"$SRC"/core/user/*.cpp "$2/logrecord.o" -pthread
	ko=$(modinfo -n -k "${v:-none}" nlmon 2>/dev/null || true)
	case $ko in
	/*)
		mods=$(modinfo -F depends -k "$v" nlmon | tr ',' ' ')
		for m in $mods nlmon; do
			f=$(modinfo -n -k "$v" "$m")
			case $f in
			*.xz) xz -dc "$f" ;;
			*.zst) zstd -dc "$f" ;;
			*) cat "$f" ;;
			esac >"$2/initramfs/nlmon-$m.ko"
			echo "/nlmon-$m.ko" >>"$2/initramfs/nlmon.list"
		done
		;;
	esac
}

# The capture taken through nlmon in the VM, read with the dissector here:
# the kernel's answer, its publish and a user-to-user unicast, each with
# its endpoints, id and a good checksum. Kernels pass to their taps only
# the protocols netlink_filter_tap lets through, which 30 is not on a stock
# kernel: then the route netlink packets of the same capture show that the
# capture itself is sound, and the klumo rows are left to a kernel that
# lets 30 through. The kernels built for the test do (their 6.1 patch):
# there a capture without the klumo rows fails.
nlmon_check() { # work kernel
	pcap=$1/nlmon.pcapng
	sed -n '/^KVMTEST PCAP BEGIN/,/^KVMTEST PCAP END/p' "$1/console.txt" | sed '1d;$d' |
		base64 -d >"$pcap" 2>/dev/null || true
	if [ ! -s "$pcap" ]; then
		echo "KVMTEST FAIL nlmon-dissected: no capture on the console"
		return
	fi
	lua="lua_script:$ROOT/dist/wireshark/klumo.lua"
	rows=$(tshark -n -X "$lua" -r "$pcap" -Y klumo -T fields -e klumo.src -e klumo.dst \
		-e klumo.id -e klumo.crc.status -e klumo.verdict 2>/dev/null | tr '\t' ' ')
	if [ -z "$rows" ] && [ "$2" != x86_64 ]; then
		echo "KVMTEST FAIL nlmon-dissected: no klumo frame in the capture (does netlink_filter_tap let 30 through?)"
		return
	fi
	if [ -z "$rows" ]; then
		route=$(tshark -n -X "$lua" -r "$pcap" -Y netlink -T fields -e frame.number 2>/dev/null |
			grep -c . || true)
		if [ "$route" -gt 0 ]; then
			echo "KVMTEST PASS nlmon-capture-readable"
		else
			echo "KVMTEST FAIL nlmon-capture-readable: no netlink packet tshark reads"
		fi
		echo "vm-test: nlmon on $(sed -n 's/.*KVMTEST START \([^ ]*\).*/\1/p' "$1/console.txt" | head -n 1) passes no protocol 30 to its taps: klumo rows not checked" >&2
		return
	fi
	missing=""
	for want in "[0-9]+ 0 100" "0 [0-9]+ 101" "0 777 102" "[0-9]+ 777 200"; do
		echo "$rows" | grep -Eq "^$want good ok\$" || missing="$missing [$want good ok]"
	done
	if [ -z "$missing" ]; then
		echo "KVMTEST PASS nlmon-dissected"
	else
		echo "KVMTEST FAIL nlmon-dissected: no row$missing in: $(echo "$rows" | tr '\n' ';')"
	fi
}

# Module information and the export table, read from the built file.
check_module() { # kernel
	kernel_setup "$1" >/dev/null
	ko=$OUT/$1/klumo/klumo.ko syms=$OUT/$1/klumo/Module.symvers
	[ "$(modinfo -F description "$ko")" = klumo ] || { echo "description"; return 1; }
	[ "$(modinfo -F license "$ko")" = GPL ] || { echo "license"; return 1; }
	[ "$(modinfo -F name "$ko")" = "$MODNAME" ] || { echo "name"; return 1; }
	[ -z "$(modinfo -F depends "$ko")" ] || { echo "depends"; return 1; }
	for s in msg_attach_handler msg_detach_handler msg_get_fd msg_recv_handler \
		msg_send msg_sendto msg_push_log msg_debug k_time k_localtime; do
		grep -Eq "[[:space:]]${s}[[:space:]].*[[:space:]]EXPORT_SYMBOL[[:space:]]*\$" "$syms" ||
			{ echo "export $s"; return 1; }
	done
	[ "$(grep -c . "$syms")" -eq 10 ] || { echo "exports beyond the ten"; return 1; }
	# No C++ runtime the kernel would not run: static constructors and
	# destructors, thread-local data, exception tables. (A kernel with
	# constructors, for KASAN's globals, runs the sanitizer's own; each C++
	# object was checked for C++ ones when it was built.)
	ctors='init_array|fini_array|ctors|dtors|'
	kconfig CONSTRUCTORS && ctors=''
	bad=$("${CROSS}objdump" -h "$ko" | awk '{print $2}' |
		grep -E "^\.(${ctors}tdata|tbss|gcc_except_table|eh_frame)" || true)
	[ -z "$bad" ] || { echo "sections $bad"; return 1; }
}

# The C++ objects carry the kernel's instrumentation, as its C objects do:
# calls into KASAN's and UBSAN's runtime from the core and from the binding.
check_instrumented() { # kernel
	kernel_setup "$1" >/dev/null
	d=$OUT/$1/klumo
	# The module's C++ is one unit by default (both layers in it), or one
	# object per source (KLUMO_ONE_UNIT=0).
	if [ -e "$d/klumo-unit.o" ]; then
		layers=unit
	else
		layers="core kernel"
	fi
	for layer in $layers; do
		objs=$d/klumo-unit.o
		[ "$layer" = unit ] || objs=$(ls "$d/$layer"-*.o)
		if kconfig KASAN; then
			# shellcheck disable=SC2086
			"${CROSS}nm" -u $objs | grep -q ' __asan_\(report\|load\|store\)' ||
				{ echo "no KASAN checks in the $layer objects"; return 1; }
		fi
		if kconfig UBSAN; then
			# shellcheck disable=SC2086
			"${CROSS}nm" -u $objs | grep -q ' __ubsan_handle_' ||
				{ echo "no UBSAN checks in the $layer objects"; return 1; }
		fi
	done
}

# The build of one kernel's files runs as its own process, so that set -e
# stops it at the first failure.
if [ "${1:-}" = --build ]; then
	build "$2"
	exit 0
fi

sh "$ROOT/scripts/install-deps.sh"
mkdir -p "$OUT" "$CACHE"

# DKMS from a copy of the sources to an installed module, with private
# trees so that the machine's own DKMS state is left alone.
dkms_check() {
	v=$(x86_kernel) || return 1
	d=$OUT/dkms ver=$(sed -n 's/^PACKAGE_VERSION="\(.*\)"/\1/p' "$ROOT/dkms.conf")
	rm -rf "$d"
	mkdir -p "$d/src" "$d/tree" "$d/inst/$v"
	make -s -C "$KLINUX" dkms_source DKMS_SOURCE="$d/src/klumo-$ver"
	t="-m klumo -v $ver --sourcetree $d/src --dkmstree $d/tree --installtree $d/inst"
	# shellcheck disable=SC2086
	dkms add $t && dkms build $t -k "$v" && dkms install $t -k "$v" &&
		[ "$(modinfo -F description "$d/inst/$v/updates/dkms/klumo.ko")" = klumo ]
}

# --- run ----------------------------------------------------------------

boot() { # kernel [initrd console memory timeout]
	w=$OUT/$1
	initrd=${2:-$w/initrd.gz} console=${3:-$w/console.log}
	kernel_setup "$1" >/dev/null
	[ -z "${4:-}" ] || QEMU=$(echo "$QEMU" | sed "s/-m [0-9]*/-m $4/")
	# shellcheck disable=SC2086
	timeout "${5:-$VM_TIMEOUT}" $QEMU -nographic -no-reboot -kernel "$(cat "$w/vmlinuz.path")" \
		-initrd "$initrd" -append "$APPEND $BOOT_APPEND" \
		</dev/null >"$console" 2>&1 &
	q=$!
	# The kernels built for the test have no ACPI or power-off driver:
	# the run is over once its end marker is out.
	while kill -0 "$q" 2>/dev/null; do
		if grep -q '^KVMTEST DONE' "$console" 2>/dev/null; then
			sleep 1
			kill "$q" 2>/dev/null || true
			break
		fi
		sleep 1
	done
	wait "$q" || true
}

host_check() { # name command...: a KVMTEST line in host.log
	name=$1
	shift
	if why=$("$@" 2>&1); then
		echo "KVMTEST PASS $name" >>"$w/host.log"
	else
		echo "KVMTEST FAIL $name: $(echo "$why" | tail -n 1)" >>"$w/host.log"
	fi
}

one_kernel() { # kernel; writes $OUT/<kernel>/result: "passed failed" or "skipped"
	k=$1 w=$OUT/$1
	mkdir -p "$w"
	rm -f "$w/result" "$w/console.log" "$w/host.log" "$w/console-lowmem.log"
	st=0
	sh "$TESTS/vm-test.sh" --build "$k" >"$w/build.log" 2>&1 || st=$?
	if [ "$st" -eq 77 ]; then
		grep 'skipped' "$w/build.log" | tail -n 1 >"$w/skipped"
		echo skipped >"$w/result"
		return 0
	fi
	if [ "$st" -ne 0 ]; then
		echo "KVMTEST FAIL build: see $w/build.log" >"$w/console.log"
		tail -n 20 "$w/build.log" >>"$w/console.log"
	else
		host_check module-info-and-exports check_module "$k"
		host_check cxx-objects-instrumented check_instrumented "$k"
		if [ "$k" = x86_64 ]; then
			host_check dkms-add-build-install dkms_check
		fi
		boot "$k"
		if lowmem "$k"; then
			boot "$k" "$w/initrd-lowmem.gz" "$w/console-lowmem.log" "$LOWMEM_MB" 240
		fi
	fi
	tr -d '\r' <"$w/console.log" >"$w/console.txt"
	# The device-sized run's checks, with its own end marker.
	if [ -e "$w/console-lowmem.log" ]; then
		tr -d '\r' <"$w/console-lowmem.log" >"$w/console-lowmem.txt"
		grep '^KVMTEST \(PASS\|FAIL\|INFO\) ' "$w/console-lowmem.txt" >>"$w/console.txt"
		grep -q '^KVMTEST DONE' "$w/console-lowmem.txt" ||
			echo "KVMTEST FAIL lowmem-vm-finished: no end marker (timeout, panic or hang)" >>"$w/console.txt"
	fi
	[ -e "$w/host.log" ] && cat "$w/host.log" >>"$w/console.txt"
	[ "$(kernel_arch "$k")" = x86_64 ] && grep -q '^KVMTEST PASS nlmon-capture' "$w/console.txt" &&
		nlmon_check "$w" "$k" >>"$w/console.txt"
	if ! grep -q '^KVMTEST DONE' "$w/console.txt"; then
		echo "KVMTEST FAIL vm-finished: no end marker (timeout, panic or hang)" >>"$w/console.txt"
	fi
	p=$(grep -c '^KVMTEST PASS ' "$w/console.txt" || true)
	f=$(grep -c '^KVMTEST FAIL ' "$w/console.txt" || true)
	echo "$p $f" >"$w/result"
}

# VMTEST_ARCHES picks the kernels of those ISAs.
if [ -n "${VMTEST_ARCHES:-}" ] && [ -z "${VMTEST_KERNELS:-}" ]; then
	KERNELS=""
	for k in $ALL_KERNELS; do
		case " $VMTEST_ARCHES " in *" $(kernel_arch "$k") "*) KERNELS="$KERNELS $k" ;; esac
	done
fi
# Names the user programs' builds of this run (see build).
VMTEST_RUN=$$-$(date +%s)
export VMTEST_RUN

start=$(date +%s)
for k in $KERNELS; do
	one_kernel "$k" &
done
wait

total_p=0 total_f=0
for k in $KERNELS; do
	w=$OUT/$k
	if [ "$(cat "$w/result")" = skipped ]; then
		log "$k: SKIPPED: $(cat "$w/skipped")"
		continue
	fi
	read -r p f <"$w/result"
	grep '^KVMTEST \(PASS\|FAIL\|SKIP\)' "$w/console.txt" | sed "s/^KVMTEST /  $k: /"
	if [ "$f" -ne 0 ]; then
		log "$k: failures; console in $w/console.log"
	fi
	total_p=$((total_p + p))
	total_f=$((total_f + f))
done
echo "vm-test: $total_p passed, $total_f failed ($(($(date +%s) - start)) s)"
[ "$total_f" -eq 0 ] && [ "$total_p" -gt 0 ]
