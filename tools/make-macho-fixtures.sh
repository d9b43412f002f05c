#!/usr/bin/env bash
# Makes the small Mach-O files that the crash reporter's reader tests read, in
# crash/tests/fixtures/macho/. The files are committed and stay fixed; the tests never run this
# script. Needs clang 14, ld64.lld-14, and llvm-lipo-14, llvm-objdump-14, llvm-dwarfdump-14 and
# llvm-objcopy-14 (Debian's clang-14, lld-14 and llvm-14).
#
#   tiny-x86_64            executable, LC_UUID, LC_VERSION_MIN_MACOSX 10.13 with SDK 10.15,
#                          LC_LOAD_DYLIB /usr/lib/libtiny.dylib
#   tiny-fat               fat file of two executables without the library (smaller): x86_64
#                          (LC_UUID, LC_VERSION_MIN_MACOSX) and arm64 (LC_UUID, LC_BUILD_VERSION
#                          only), x86_64 listed first
#   tiny-fat-reversed      the same bytes with the two architecture entries swapped, so the
#                          arm64 slice comes first
#   tiny-x86_64.o          a relocatable object: a Mach-O slice without LC_UUID
#   unwind-x86_64          executable whose __TEXT,__unwind_info holds one compressed
#                          second-level page over functions of every kind the unwinder reads
#                          (frame-pointer, frameless with an immediate and with an indirect
#                          stack size, DWARF, and one without unwind info; see unwind.s below)
#   unwind-x86_64.unwind.txt
#                          llvm-objdump-14 --unwind-info of it, which the tests compare their
#                          look-ups with
# and, in the second folder, the fuzz corpus seeds of the compact-unwind target: that section's
# bytes whole, and cut after its page's entries.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/crash/tests/fixtures/macho"}
seeds=${2:-"$root/fuzz/corpus/crash_compact_unwind"}
mkdir -p "$out" "$seeds"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# No C library: the entry point calls one function of a library of our own, so the executable
# names it in a load command; that library also stands in for the system's lazy-binding helper.
cat >tiny.c <<'SOURCE'
int tiny_helper(void);
int start(void) { return tiny_helper(); }
SOURCE
cat >alone.c <<'SOURCE'
int start(void) { return 0; }
SOURCE
cat >helper.c <<'SOURCE'
int tiny_helper(void) { return 0; }
void stub_binder(void) __asm__("dyld_stub_binder");
void stub_binder(void) {}
SOURCE

# Before 10.14 the linker writes the older version-minimum command; arm64 starts at 11.
target_of() {
  case $1 in
  x86_64) echo x86_64-apple-macos10.13 ;;
  arm64) echo arm64-apple-macos11 ;;
  esac
}
versions_of() { # minimum OS and SDK, as two words
  case $1 in
  x86_64) echo 10.13 10.15 ;;
  arm64) echo 11.0 12.0 ;;
  esac
}
compile() { # arch, source, object
  clang-14 -target "$(target_of "$1")" -O1 -c "$2" -o "$3"
}
link() { # arch, output, inputs and options...
  local arch=$1 output=$2
  shift 2
  # shellcheck disable=SC2046 # two words on purpose
  ld64.lld-14 -arch "$arch" -platform_version macos $(versions_of "$arch") -o "$output" "$@"
}

for arch in x86_64 arm64; do
  compile "$arch" helper.c "helper-$arch.o"
  compile "$arch" tiny.c "tiny-$arch.o"
  compile "$arch" alone.c "alone-$arch.o"
  link "$arch" "libtiny-$arch.dylib" -dylib -install_name /usr/lib/libtiny.dylib "helper-$arch.o"
  link "$arch" "alone-$arch" -e _start "alone-$arch.o"
done
link x86_64 tiny-x86_64 -e _start tiny-x86_64.o libtiny-x86_64.dylib

cp tiny-x86_64 tiny-x86_64.o "$out/"
llvm-lipo-14 -create alone-x86_64 alone-arm64 -output "$out/tiny-fat"

# lipo orders the entries itself, so the reversed file swaps the two 20-byte entries that follow
# the 8-byte fat header; the slices stay where they are.
cp "$out/tiny-fat" "$out/tiny-fat-reversed"
dd if="$out/tiny-fat" of=first bs=1 skip=8 count=20 status=none
dd if="$out/tiny-fat" of=second bs=1 skip=28 count=20 status=none
dd if=second of="$out/tiny-fat-reversed" bs=1 seek=8 conv=notrunc status=none
dd if=first of="$out/tiny-fat-reversed" bs=1 seek=28 conv=notrunc status=none

# The compact-unwind fixture, in assembly so that each function's frame is exactly what its name
# says. Frame-pointer functions never stand next to each other: the linker folds neighbours with
# equal encodings into one entry. The DWARF function comes first, so its FDE directly follows the
# assembler's one CIE of 0x18 bytes; its compact entry is written by hand (the assembler leaves
# out the entry of a function it can describe only in DWARF), with that FDE offset.
cat >unwind.s <<'SOURCE'
	.section	__TEXT,__text,regular,pure_instructions
	.p2align	4, 0x90
_dwarf_only:
	.cfi_startproc
	.cfi_escape 0x2e, 0x10
	retq
	.cfi_endproc

	.globl	_start
	.p2align	4, 0x90
_start:
	.cfi_startproc
	pushq	%rbp
	.cfi_def_cfa_offset 16
	.cfi_offset %rbp, -16
	movq	%rsp, %rbp
	.cfi_def_cfa_register %rbp
	callq	_frameless_three
	popq	%rbp
	retq
	.cfi_endproc

# Saves rbx, r12 and r13 so that rbx lies lowest: register permutation 0.
	.p2align	4, 0x90
_frameless_three:
	.cfi_startproc
	pushq	%r13
	.cfi_def_cfa_offset 16
	pushq	%r12
	.cfi_def_cfa_offset 24
	pushq	%rbx
	.cfi_def_cfa_offset 32
	subq	$16, %rsp
	.cfi_def_cfa_offset 48
	.cfi_offset %rbx, -32
	.cfi_offset %r12, -24
	.cfi_offset %r13, -16
	addq	$16, %rsp
	popq	%rbx
	popq	%r12
	popq	%r13
	retq
	.cfi_endproc

	.p2align	4, 0x90
_frame_second:
	.cfi_startproc
	pushq	%rbp
	.cfi_def_cfa_offset 16
	.cfi_offset %rbp, -16
	movq	%rsp, %rbp
	.cfi_def_cfa_register %rbp
	popq	%rbp
	retq
	.cfi_endproc

# Frameless, but saves rbp (above rbx).
	.p2align	4, 0x90
_frameless_rbp:
	.cfi_startproc
	pushq	%rbp
	.cfi_def_cfa_offset 16
	pushq	%rbx
	.cfi_def_cfa_offset 24
	subq	$8, %rsp
	.cfi_def_cfa_offset 32
	.cfi_offset %rbx, -24
	.cfi_offset %rbp, -16
	addq	$8, %rsp
	popq	%rbx
	popq	%rbp
	retq
	.cfi_endproc

	.p2align	4, 0x90
_no_unwind:
	retq

# A stack too large for the encoding's 8-bit size: the size is read from the subq's immediate.
	.p2align	4, 0x90
_big_stack:
	.cfi_startproc
	pushq	%rbx
	.cfi_def_cfa_offset 16
	subq	$8192, %rsp
	.cfi_def_cfa_offset 8208
	.cfi_offset %rbx, -16
	addq	$8192, %rsp
	popq	%rbx
	retq
	.cfi_endproc

	.p2align	4, 0x90
_frame_last:
	.cfi_startproc
	pushq	%rbp
	.cfi_def_cfa_offset 16
	.cfi_offset %rbp, -16
	movq	%rsp, %rbp
	.cfi_def_cfa_register %rbp
	popq	%rbp
	retq
	.cfi_endproc

	.section	__LD,__compact_unwind,regular,debug
	.p2align	3
	.quad	_dwarf_only
	.long	1
	.long	0x04000018
	.quad	0
	.quad	0

.subsections_via_symbols
SOURCE
clang-14 -target x86_64-apple-macos11 -c unwind.s -o unwind.o
# The DWARF entry's offset holds only while that FDE (of the function at 0) sits at 0x18.
llvm-dwarfdump-14 --eh-frame unwind.o | grep -q '^00000018 .* FDE cie=00000000 pc=00000000\.\.\.'
ld64.lld-14 -arch x86_64 -platform_version macos 11.0 12.0 -e _start -o unwind-x86_64 unwind.o
cp unwind-x86_64 "$out/"
llvm-objdump-14 --unwind-info unwind-x86_64 >"$out/unwind-x86_64.unwind.txt"

llvm-objcopy-14 --dump-section __TEXT,__unwind_info=unwind_info unwind-x86_64 stripped
cp unwind_info "$seeds/unwind-x86_64-section"
# The header, the common encodings, the index and the page end before 0x80; the rest is padding.
head -c 128 unwind_info >"$seeds/unwind-x86_64-section-short"
