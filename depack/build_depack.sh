#!/usr/bin/env bash
# Copyright the VELMORA developers. Zlib license (see LICENSE).
#
# Assembles the depack routines, from the decoder sources of the stubs
# (stubs/pc, stubs/m68k), into OUT_DIR as NAME.bin:
#
#   depack/build_depack.sh OUT_DIR
#
# Each routine's bytes begin with its entry point. The build fails when a
# routine is not position independent (every routine is built at two
# addresses and both images must be the same bytes) or when its size is not
# the one its source states ("Size:    N bytes" among its opening lines). The 68000 routines are
# assembled with -m68000 (the assembler's default is the 68020) and must be
# of even length; the 8086 ones take "cpu 8086" from pc_stub.inc.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build_depack.sh OUT_DIR}
stubs=$here/../stubs
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

size_as_stated() {  # built image, source
  local stated have
  stated=$(grep -m1 -oE '^[|;] Size: +[0-9]+ bytes' "$2" | grep -oE '[0-9]+') || true
  have=$(stat -c %s "$1")
  if [ "$stated" != "$have" ]; then
    echo "build_depack.sh: $(basename "$2") is $have bytes, its opening lines say ${stated:-nothing}" >&2
    exit 1
  fi
}

same_at_two_addresses() {
  if ! cmp -s "$1" "$2"; then
    echo "build_depack.sh: $3 is not position independent (its bytes change with its address)" >&2
    exit 1
  fi
}

if command -v nasm >/dev/null; then
  for m in 1 2; do
    name=depack_8086_m$m
    for org in 0 0x2468; do
      printf 'org %s\n%%include "%s"\n' "$org" "$name.asm" > "$work/$name.$org.asm"
      nasm -f bin -w+all -I"$here/" -I"$stubs/pc/" -o "$work/$name.$org" "$work/$name.$org.asm"
    done
    same_at_two_addresses "$work/$name.0" "$work/$name.0x2468" $name
    size_as_stated "$work/$name.0" "$here/$name.asm"
    cp "$work/$name.0" "$out/$name.bin"
  done
else
  echo "build_depack.sh: no nasm, the 8086 routines are not built" >&2
fi

if command -v m68k-linux-gnu-as >/dev/null && command -v m68k-linux-gnu-ld >/dev/null; then
  for m in 1 2; do
    name=depack_68000_m$m
    m68k-linux-gnu-as -m68000 --register-prefix-optional -I"$here" -I"$stubs/m68k" \
      -o "$work/$name.o" "$here/$name.s"
    for base in 0x0 0x2468A; do
      echo "SECTIONS { . = $base; .text : { *(.text) } /DISCARD/ : { *(*) } }" > "$work/link.ld"
      m68k-linux-gnu-ld -e 0 -T "$work/link.ld" -o "$work/$name.$base.elf" "$work/$name.o"
      m68k-linux-gnu-objcopy -O binary -j .text "$work/$name.$base.elf" "$work/$name.$base"
    done
    same_at_two_addresses "$work/$name.0x0" "$work/$name.0x2468A" $name
    size_as_stated "$work/$name.0x0" "$here/$name.s"
    if [ $(( $(stat -c %s "$work/$name.0x0") % 2 )) -ne 0 ]; then
      echo "build_depack.sh: $name has an odd length" >&2; exit 1
    fi
    cp "$work/$name.0x0" "$out/$name.bin"
  done
else
  echo "build_depack.sh: no binutils for the 68000, the 68000 routines are not built" >&2
fi
