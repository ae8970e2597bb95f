#!/bin/sh
# klumo.ko in real kernels under qemu (TCG): Debian's amd64 kernel and its
# 4kc-malta kernel for 32-bit little-endian MIPS, the device's ISA. For each
# architecture: build klumo.ko, the test peer module and the static test
# program, boot the kernel with an initramfs holding them (slub_debug on),
# and collect the PASS/FAIL lines that vm-init.sh prints on the console.
#
#   kernel/linux/tests/vm-test.sh            both architectures, in parallel
#   VMTEST_ARCHES=mipsel kernel/linux/tests/vm-test.sh
#
# Runs as root on Debian 12: installs what it needs (scripts/install-deps.sh)
# and fetches the mipsel kernel and headers once into build/vm-test/cache.
# Logs: build/vm-test/<arch>/{build.log,console.log}.
set -eu

TESTS=$(cd "$(dirname "$0")" && pwd)
KLINUX=$(dirname "$TESTS")
ROOT=$(cd "$KLINUX/../.." && pwd)
# The sources of the module and of libklumo (another tree may be named).
SRC=${KLUMO_ROOT:-$ROOT}
OUT=${VMTEST_OUT:-$ROOT/build/vm-test}
CACHE=$OUT/cache
ARCHES=${VMTEST_ARCHES:-x86_64 mipsel}
# One VM's run takes well under a minute; the bound is for a hung kernel.
VM_TIMEOUT=${VMTEST_TIMEOUT:-200}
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
mipsel_prepare() {
	dir=$CACHE/mipsel
	if [ -e "$dir/ready" ]; then
		return 0
	fi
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

# --- build --------------------------------------------------------------

# Sets KDIR KARCH CROSS CXX VMLINUZ BUSYBOX for one architecture.
arch_setup() {
	case $1 in
	x86_64)
		v=$(x86_kernel) || { log "no amd64 kernel with build tree"; return 1; }
		KDIR=/lib/modules/$v/build KARCH='' CROSS='' CXX=g++
		VMLINUZ=/boot/vmlinuz-$v BUSYBOX=/bin/busybox
		;;
	mipsel)
		mipsel_prepare
		abi=$(cat "$CACHE/mipsel/ready")
		r=$CACHE/mipsel/root
		KDIR=$r/usr/src/linux-headers-$abi-4kc-malta KARCH=mips
		CROSS=mipsel-linux-gnu- CXX=mipsel-linux-gnu-g++
		VMLINUZ=$r/boot/vmlinuz-$abi-4kc-malta BUSYBOX=$r/bin/busybox
		;;
	*)
		log "unknown architecture $1"
		return 1
		;;
	esac
}

build() { # arch
	a=$1 w=$OUT/$1
	arch_setup "$a"
	kflags="KDIR=$KDIR${KARCH:+ ARCH=$KARCH}${CROSS:+ CROSS_COMPILE=$CROSS}"
	# shellcheck disable=SC2086
	make -C "$KLINUX" $kflags BUILD_DIR="$w/klumo" modules
	mkdir -p "$w/peer"
	ln -sfn "$TESTS/peer/Kbuild" "$w/peer/Kbuild"
	ln -sfn "$TESTS/peer/klumo_peer.c" "$w/peer/klumo_peer.c"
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
	${CROSS}gcc -std=c99 -O2 -Wall -Wextra -I"$SRC/include" -c -o "$w/echo_check.o" \
		"$TESTS/prog/echo_check.c"
	$CXX -std=c++20 -O2 -static -I"$SRC/include" -I"$SRC" -o "$w/echo_check" \
		"$w/echo_check.o" "$SRC"/userspace/*.cpp "$SRC"/core/*.cpp "$SRC"/core/user/*.cpp -pthread
	$CXX -std=c++20 -O2 -Wall -Wextra -static -I"$SRC/include" \
		-o "$w/kbtest" "$TESTS/prog/kbtest.cpp" "$TESTS/prog/wire.cpp"
	# libklumo with its netlink backend, and the core it carries.
	$CXX -std=c++20 -O2 -Wall -Wextra -static -I"$SRC/include" -I"$SRC" \
		-o "$w/kbclient" "$TESTS/prog/kbclient.cpp" "$SRC"/userspace/*.cpp \
		"$SRC"/core/*.cpp "$SRC"/core/user/*.cpp -pthread

	rm -rf "$w/initramfs"
	mkdir -p "$w/initramfs/bin" "$w/initramfs/dev" "$w/initramfs/proc" \
		"$w/initramfs/sys" "$w/initramfs/tmp"
	cp "$BUSYBOX" "$w/initramfs/bin/busybox"
	ln -s busybox "$w/initramfs/bin/sh"
	cp "$TESTS/vm-init.sh" "$w/initramfs/init"
	chmod 755 "$w/initramfs/init"
	cp "$w/klumo/klumo.ko" "$w/peer/klumo_peer.ko" "$w/kbtest" "$w/kbclient" \
		"$w/echo/klumo_echo.ko" "$w/echo_check" "$w/initramfs/"
	mknod -m 600 "$w/initramfs/dev/console" c 5 1
	(cd "$w/initramfs" && find . | cpio -o -H newc --quiet | gzip -1) > "$w/initrd.gz"
	echo "$VMLINUZ" > "$w/vmlinuz.path"
}

# Module information and the export table, read from the built file.
check_module() { # arch
	arch_setup "$1" >/dev/null
	ko=$OUT/$1/klumo/klumo.ko syms=$OUT/$1/klumo/Module.symvers
	[ "$(modinfo -F description "$ko")" = klumo ] || { echo "description"; return 1; }
	[ "$(modinfo -F license "$ko")" = GPL ] || { echo "license"; return 1; }
	[ "$(modinfo -F name "$ko")" = klumo ] || { echo "name"; return 1; }
	[ -z "$(modinfo -F depends "$ko")" ] || { echo "depends"; return 1; }
	for s in msg_attach_handler msg_detach_handler msg_get_fd msg_recv_handler \
		msg_send msg_sendto msg_push_log msg_debug k_time k_localtime; do
		grep -Eq "[[:space:]]${s}[[:space:]].*[[:space:]]EXPORT_SYMBOL[[:space:]]*\$" "$syms" ||
			{ echo "export $s"; return 1; }
	done
	[ "$(grep -c . "$syms")" -eq 10 ] || { echo "exports beyond the ten"; return 1; }
	# No C++ runtime the kernel would not run: static constructors and
	# destructors, thread-local data, exception tables.
	bad=$("${CROSS}objdump" -h "$ko" | awk '{print $2}' |
		grep -E '^\.(init_array|fini_array|ctors|dtors|tdata|tbss|gcc_except_table|eh_frame)' || true)
	[ -z "$bad" ] || { echo "sections $bad"; return 1; }
}

# The build of one architecture runs as its own process, so that set -e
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

boot() { # arch
	w=$OUT/$1
	vmlinuz=$(cat "$w/vmlinuz.path")
	case $1 in
	x86_64) set -- qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 512 ;;
	mipsel) set -- qemu-system-mipsel -M malta -m 256 ;;
	esac
	timeout "$VM_TIMEOUT" "$@" -nographic -no-reboot -kernel "$vmlinuz" \
		-initrd "$w/initrd.gz" -append "$APPEND" </dev/null >"$w/console.log" 2>&1 || true
}

one_arch() { # arch; writes $OUT/<arch>/result: "passed failed"
	a=$1 w=$OUT/$1
	mkdir -p "$w"
	rm -f "$w/result" "$w/console.log"
	if ! sh "$TESTS/vm-test.sh" --build "$a" >"$w/build.log" 2>&1; then
		echo "KVMTEST FAIL build: see $w/build.log" >"$w/console.log"
		tail -n 20 "$w/build.log" >>"$w/console.log"
	else
		if why=$(check_module "$a"); then
			echo "KVMTEST PASS module-info-and-exports" >"$w/host.log"
		else
			echo "KVMTEST FAIL module-info-and-exports: $why" >"$w/host.log"
		fi
		if [ "$a" = x86_64 ]; then
			if dkms_check >"$OUT/dkms.log" 2>&1; then
				echo "KVMTEST PASS dkms-add-build-install" >>"$w/host.log"
			else
				echo "KVMTEST FAIL dkms-add-build-install: see $OUT/dkms.log" >>"$w/host.log"
			fi
		fi
		boot "$a"
	fi
	tr -d '\r' <"$w/console.log" >"$w/console.txt"
	[ -e "$w/host.log" ] && cat "$w/host.log" >>"$w/console.txt"
	if ! grep -q '^KVMTEST DONE' "$w/console.txt"; then
		echo "KVMTEST FAIL vm-finished: no end marker (timeout, panic or hang)" >>"$w/console.txt"
	fi
	p=$(grep -c '^KVMTEST PASS ' "$w/console.txt" || true)
	f=$(grep -c '^KVMTEST FAIL ' "$w/console.txt" || true)
	echo "$p $f" >"$w/result"
}

for a in $ARCHES; do
	one_arch "$a" &
done
wait

total_p=0 total_f=0
for a in $ARCHES; do
	w=$OUT/$a
	read -r p f <"$w/result"
	grep '^KVMTEST \(PASS\|FAIL\)' "$w/console.txt" | sed "s/^KVMTEST /  $a: /"
	if [ "$f" -ne 0 ]; then
		log "$a: failures; console in $w/console.log"
	fi
	total_p=$((total_p + p))
	total_f=$((total_f + f))
done
echo "vm-test: $total_p passed, $total_f failed"
[ "$total_f" -eq 0 ] && [ "$total_p" -gt 0 ]
