#!/bin/sh
# Proves that the core and the kernel binding fit in a kernel module: every
# object compiles with the flags of a kernel build (freestanding, no
# exceptions, no RTTI, no thread-safe statics, no C library headers, the
# kernel's code model) for the build machine and for the device, and the
# objects, linked together, reference nothing outside a short allow-list.
set -eu
cd "$(dirname "$0")/.."
OUT=${KCLEAN_OUT:-build/kernel-clean}
rm -rf "$OUT"
mkdir -p "$OUT"

COMMON="-std=gnu++20 -O2 -Wall -Wextra -Werror -ffreestanding -fno-exceptions -fno-rtti
 -fno-threadsafe-statics -fno-use-cxa-atexit -fno-asynchronous-unwind-tables
 -fno-unwind-tables -fno-strict-aliasing -fno-common -nostdinc -D__KLUMO_KERNEL_CLEAN__
 -Iinclude -Icore -Ikernel"

X86="-mcmodel=kernel -mno-red-zone -fno-pic -mno-sse -mno-mmx -mno-sse2 -mno-3dnow -mno-avx
 -mno-80387 -mno-fp-ret-in-387 -mskip-rax-setup -fstack-protector-strong
 -mindirect-branch=thunk-extern -mindirect-branch-register -mfunction-return=thunk-extern
 -fcf-protection=branch -pg -mfentry -mrecord-mcount"
MIPS="-EL -mabi=32 -march=mips32r2 -G 0 -mno-abicalls -fno-pic -mlong-calls -msoft-float
 -Wa,-msoft-float -mno-check-zero-division -Wa,--trap"

# What a module may take from its kernel and its own glue.
ALLOW='^(memcpy|memset|memmove|msg_mem_alloc|msg_mem_free|msg_thread_self|msg_thread_pause|msg_transport|kapi_[a-z0-9_]+|__stack_chk_fail|__fentry__|__x86_return_thunk|__x86_indirect_thunk_[a-z0-9]+|_mcount|__sanitizer_cov_trace_pc)$'
# Sections a kernel module must not carry: static constructors, thread-local
# data, exception tables.
BAD_SECTIONS='\.(init_array|fini_array|ctors|dtors|tdata|tbss|gcc_except_table|eh_frame)'

fail=0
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

SRCS=$(ls core/*.cpp kernel/*.cpp 2>/dev/null || true)
# shellcheck disable=SC2086
check x86_64 g++ "$X86" $SRCS || fail=1
# shellcheck disable=SC2086
check mipsel mipsel-linux-gnu-g++ "$MIPS" $SRCS || fail=1
if [ "$fail" -ne 0 ]; then echo "kernel-clean: FAILED"; exit 1; fi
echo "kernel-clean: 2 passed, 0 failed"
