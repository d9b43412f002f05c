#!/usr/bin/env bash
# Makes the small Mach-O files that the crash reporter's reader tests read, in
# crash/tests/fixtures/macho/. The files are committed and stay fixed; the tests never run this
# script. Needs clang 14, ld64.lld-14 and llvm-lipo-14 (Debian's clang-14 and lld-14).
#
#   tiny-x86_64            executable, LC_UUID, LC_VERSION_MIN_MACOSX 10.13 with SDK 10.15,
#                          LC_LOAD_DYLIB /usr/lib/libtiny.dylib
#   tiny-fat               fat file of two executables without the library (smaller): x86_64
#                          (LC_UUID, LC_VERSION_MIN_MACOSX) and arm64 (LC_UUID, LC_BUILD_VERSION
#                          only), x86_64 listed first
#   tiny-fat-reversed      the same bytes with the two architecture entries swapped, so the
#                          arm64 slice comes first
#   tiny-x86_64.o          a relocatable object: a Mach-O slice without LC_UUID
set -euo pipefail

out=${1:-"$(cd "$(dirname "$0")/.." && pwd)/crash/tests/fixtures/macho"}
mkdir -p "$out"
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
