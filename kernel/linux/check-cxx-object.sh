#!/bin/sh
# check-cxx-object.sh READELF OBJECT...
#
# Fails when a C++ object holds what must never reach a kernel module's
# link, whatever the compiler chose to inline:
#  - COMDAT section groups, and weak or unique symbols (the vague linkage
#    of C++ inline functions, templates and their statics): the module link
#    keeps one copy of a group and drops the others, while tables outside
#    the group (ORC unwind entries, __mcount_loc, sanitizer globals) still
#    point into the dropped ones;
#  - common symbols (a static local of an inline function under -fno-weak):
#    the module loader refuses them;
#  - C++ static constructors and destructors (_GLOBAL__sub_I_/_D_): the
#    kernel runs no C++ initialisation (the sanitizers' own module
#    constructors, named _sub_I_/_sub_D_, are run by the kernel for C too);
#  - any section outside the list below, i.e. what the kernel's module
#    linker script and loader do not know: per-function sections,
#    thread-local data, exception tables, unwind tables.
# Used by the module's Kbuild on every C++ object and by
# scripts/kernel-clean.sh on every object it builds.
set -eu
READELF=$1
shift
# Section names as found in the C objects of the kernels this project
# builds against (x86_64 and MIPS, with and without the sanitizers), after
# a leading .rel/.rela is dropped.
KNOWN='^(\.text|\.text\.unlikely|\.text\.hot|\.text\.startup|\.text\.exit|\.data|\.data\.rel|\.data\.rel\.local|\.data\.rel\.ro|\.data\.rel\.ro\.local|\.data\.once|\.bss|\.sbss|\.sdata|\.rodata|\.rodata\.str[0-9]+\.[0-9]+|\.rodata\.cst[0-9]+|\.init_array|\.fini_array|\.smp_locks|\.orc_unwind|\.orc_unwind_ip|\.return_sites|\.retpoline_sites|\.call_sites|\.static_call_sites|\.ibt_endbr_seal|__mcount_loc|__patchable_function_entries|\.discard\.[a-z_]+|\.note\.GNU-stack|\.note\.gnu\.property|\.comment|\.MIPS\.abiflags|\.reginfo|\.pdr|\.mdebug\.abi32|\.gnu\.attributes|\.symtab|\.strtab|\.shstrtab|\.symtab_shndx|\.debug_[a-z_]+)$'
status=0
for obj in "$@"; do
	why=""
	if LC_ALL=C "$READELF" -gW "$obj" | grep -q 'COMDAT'; then
		why="$why COMDAT groups:$(LC_ALL=C "$READELF" -gW "$obj" |
			sed -n 's/^COMDAT group section \[ *[0-9]*\] *`[^'"'"']*'"'"' \[\([^]]*\)\].*/\1/p' |
			head -n 3 | tr '\n' ' ')"
	fi
	# Symbol table columns: Num Value Size Type Bind Vis Ndx Name.
	syms=$(LC_ALL=C "$READELF" -sW "$obj" | awk '
		$5 == "WEAK" || $5 == "UNIQUE" { print "vague:" $8 }
		$7 == "COM" { print "common:" $8 }
		$8 ~ /^_GLOBAL__sub_[ID]_/ { print "static-ctor:" $8 }' | head -n 5 | tr '\n' ' ')
	[ -z "$syms" ] || why="$why symbols: $syms"
	secs=$(LC_ALL=C "$READELF" -SW "$obj" |
		sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p' | sed 's/^\.rela\{0,1\}\([._]\)/\1/' |
		grep -Ev "$KNOWN" | grep -v '^\(NULL\)\{0,1\}$' | head -n 5 | tr '\n' ' ' || true)
	[ -z "$secs" ] || why="$why sections: $secs"
	if [ -n "$why" ]; then
		echo "check-cxx-object: $obj:$why" >&2
		status=1
	fi
done
exit $status
