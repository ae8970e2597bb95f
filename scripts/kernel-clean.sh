#!/bin/sh
# Proves that the core and the kernel binding fit in a kernel module: every
# object compiles with the flags of a kernel build (freestanding, no
# exceptions, no RTTI, no thread-safe statics, no C library headers, the
# kernel's code model) for the build machine and for the device, at the
# C++ standard the kernel side is held to; every object passes the module's
# own object check (no COMDAT groups, no vague linkage, no section the
# kernel does not know: kernel/linux/check-cxx-object.sh), also with
# nothing inlined (-O0), and as the one unit the module is built from; and
# the objects, linked together, reference nothing outside a short
# allow-list. A self-test first shows the object check failing on each kind
# of object it exists to stop.
set -eu
cd "$(dirname "$0")/.."
OUT=${KCLEAN_OUT:-build/kernel-clean}
rm -rf "$OUT"
mkdir -p "$OUT"

# The standard the kernel-side C++ needs (kernel/linux/README.md states it
# and the oldest g++ for it); -Wpedantic makes anything newer an error.
KERNEL_STD=gnu++20
if ! grep -q -- "-std=$KERNEL_STD " kernel/linux/cxx.kbuild; then
	echo "kernel-clean: kernel/linux/cxx.kbuild does not build with -std=$KERNEL_STD"; exit 1
fi
CHECK="sh kernel/linux/check-cxx-object.sh"

COMMON="-std=$KERNEL_STD -Wpedantic -Wall -Wextra -Werror -ffreestanding -fno-exceptions -fno-rtti
 -fno-threadsafe-statics -fno-use-cxa-atexit -fno-weak -fno-asynchronous-unwind-tables
 -fno-unwind-tables -fno-strict-aliasing -fno-common -nostdinc -D__KLUMO_KERNEL_CLEAN__
 -Iinclude -Icore -Ikernel"

X86="-mcmodel=kernel -mno-red-zone -fno-pic -mno-sse -mno-mmx -mno-sse2 -mno-3dnow -mno-avx
 -mno-80387 -mno-fp-ret-in-387 -mskip-rax-setup -fstack-protector-strong
 -mindirect-branch=thunk-extern -mindirect-branch-register -mfunction-return=thunk-extern
 -fcf-protection=branch -pg -mfentry -mrecord-mcount"
MIPS="-EL -mabi=32 -march=mips32r2 -G 0 -mno-abicalls -fno-pic -mlong-calls -msoft-float
 -Wa,-msoft-float -mno-check-zero-division -Wa,--trap"

# What a module may take from its kernel and its own glue.
ALLOW='^(memcpy|memset|memmove|memcmp|msg_mem_alloc|msg_mem_free|msg_thread_self|msg_thread_pause|msg_transport|kapi_[a-z0-9_]+|__stack_chk_fail|__fentry__|__x86_return_thunk|__x86_indirect_thunk_[a-z0-9]+|_mcount|__sanitizer_cov_trace_pc)$'
# Sections a kernel module must not carry: static constructors, thread-local
# data, exception tables.
BAD_SECTIONS='\.(init_array|fini_array|ctors|dtors|tdata|tbss|gcc_except_table|eh_frame)'

fail=0
# The object check must catch what it exists for: an out-of-line inline
# function in a COMDAT group (built without -fno-weak), a static local of
# an inline function (a common symbol under -fno-weak), a static
# constructor and thread-local data; and pass the same code without them.
selftest() {
	d=$OUT/selftest
	mkdir -p "$d"
	cat >"$d/inline.cpp" <<-'EOF'
	struct Guard {
		int *p;
		explicit Guard(int *q) : p(q) { ++*p; }
		__attribute__((noinline)) ~Guard() { --*p; }
	};
	int held(int *x) { Guard g(x); return *x; }
	#ifdef WITH_STATIC_LOCAL
	inline int counter() { static int c; return ++c; }
	int next() { return counter(); }
	#endif
	#ifdef WITH_CTOR
	int seed();
	int seeded = seed();
	#endif
	#ifdef WITH_TLS
	thread_local int per_thread;
	int mine() { return per_thread; }
	#endif
	EOF
	while read -r want name flags; do
		# shellcheck disable=SC2086
		g++ -O2 -ffreestanding -fno-exceptions -fno-asynchronous-unwind-tables \
			-fno-common $flags -c "$d/inline.cpp" -o "$d/$name.o"
		got=pass
		$CHECK readelf "$d/$name.o" 2>"$d/$name.log" || got=fail
		if [ "$got" != "$want" ]; then
			echo "kernel-clean: self-test: the object check should $want $name, did $got"
			cat "$d/$name.log"
			return 1
		fi
	done <<-'EOF'
	fail comdat-inline
	fail static-local -fno-weak -DWITH_STATIC_LOCAL
	fail static-ctor -fno-weak -DWITH_CTOR
	fail thread-local -fno-weak -DWITH_TLS
	pass no-weak -fno-weak
	EOF
	echo "kernel-clean: self-test: ok (a COMDAT group, a common symbol, a static constructor and thread-local data are caught)"
}

check() { # arch compiler flags sources...
	arch=$1; cxx=$2; flags=$3; shift 3
	if ! command -v "$cxx" >/dev/null 2>&1; then
		echo "kernel-clean: $arch: $cxx not found"; return 1
	fi
	inc=$($cxx -print-file-name=include)
	mkdir -p "$OUT/$arch"
	objs=""
	for src in "$@"; do
		obj="$OUT/$arch/$(echo "$src" | tr / _).o"
		# shellcheck disable=SC2086
		$cxx $COMMON $flags -isystem "$inc" -c "$src" -o "$obj" || return 1
		objs="$objs $obj"
	done
	prefix=${cxx%g++}
	# shellcheck disable=SC2086
	$CHECK ${prefix}readelf $objs || return 1
	# shellcheck disable=SC2086
	${prefix}ld -r -o "$OUT/$arch/all.o" $objs
	bad=$(${prefix}nm -u "$OUT/$arch/all.o" | awk '{print $2}' | grep -Ev "$ALLOW" || true)
	if [ -n "$bad" ]; then
		echo "kernel-clean: $arch: references outside the allow-list:"; echo "$bad" | sed 's/^/  /'
		return 1
	fi
	secs=$(${prefix}objdump -h "$OUT/$arch/all.o" | awk '{print $2}' | grep -E "$BAD_SECTIONS" || true)
	if [ -n "$secs" ]; then
		echo "kernel-clean: $arch: forbidden sections: $secs"; return 1
	fi
	echo "kernel-clean: $arch: ok ($(echo "$objs" | wc -w) objects)"
}

selftest || fail=1
SRCS=$(ls core/*.cpp kernel/*.cpp 2>/dev/null || true)
# shellcheck disable=SC2086
check x86_64 g++ "-O2 $X86" $SRCS || fail=1
# Nothing inlined: every inline function of the code is out of line.
# shellcheck disable=SC2086
check x86_64-O0 g++ "-O0 $X86" $SRCS || fail=1
# shellcheck disable=SC2086
check mipsel mipsel-linux-gnu-g++ "-O2 $MIPS" $SRCS || fail=1
# The module as kernel/linux/Kbuild builds it by default: all of it one unit.
mkdir -p "$OUT/unit"
# shellcheck disable=SC2086
sh kernel/linux/one-unit.sh $(for f in $SRCS; do echo "$PWD/$f"; done) >"$OUT/unit/klumo-unit.cpp"
check x86_64-unit g++ "-O2 $X86" "$OUT/unit/klumo-unit.cpp" || fail=1
check mipsel-unit mipsel-linux-gnu-g++ "-O2 $MIPS" "$OUT/unit/klumo-unit.cpp" || fail=1
if [ "$fail" -ne 0 ]; then echo "kernel-clean: FAILED"; exit 1; fi
echo "kernel-clean: 6 passed, 0 failed"
