#!/usr/bin/env bash
# Assembles the 24 stubs of the 68000 machines (AM_, ST_ and MC68_ for both
# methods and the K and V variants) into BIN_DIR as NAME.BIN.
#
#   stubs/m68k/build_m68k_stubs.sh BIN_DIR
#
# Guards against the assembler's pitfalls: it is told -m68000 (its default is
# the 68020, which would let 68020 instructions and addressing modes through);
# every stub is linked at two addresses and both images must be the same
# bytes (position independence: no absolute reference slipped in); branches
# and (pc) references are only safe within 32 KB, so no stub may come near
# that; the length up to the label hdr must be even and within the stub's
# allowance (the symbol stub_limit in its source); and what the source says
# of its own layout (symbols ending in _length) must hold.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:?usage: build_m68k_stubs.sh BIN_DIR}
mkdir -p "$bin"
for tool in as ld objcopy nm; do
  command -v m68k-linux-gnu-$tool >/dev/null ||
    { echo "build_m68k_stubs.sh: m68k-linux-gnu-$tool is needed (binutils-m68k-linux-gnu)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sym() {  # value of a symbol in an object file, as a decimal number
  local v
  v=$(m68k-linux-gnu-nm "$1" | awk -v s="$2" '$3 == s { print $1 }')
  [ -n "$v" ] || { echo "build_m68k_stubs.sh: $3: no symbol $2" >&2; exit 1; }
  echo $((16#$v))
}

for prefix in mc68 st am; do
  src="$here/$prefix.s"
  [ -f "$src" ] || continue
  for method in 1 2; do
    for variant in "" K V KV; do
      name=$(echo "${prefix}_${method}${variant}" | tr a-z A-Z).BIN
      flags=(--defsym METHOD=$method)
      [[ $variant == *K* ]] && flags+=(--defsym KEYED=1)
      [[ $variant == *V* ]] && flags+=(--defsym VERIFY=1)
      obj="$work/$name.o"
      m68k-linux-gnu-as -m68000 --register-prefix-optional -I"$here" "${flags[@]}" -o "$obj" "$src"
      for base in 0x0 0x2468A; do
        # The stub's .text alone, at the address, with nothing added.
        echo "SECTIONS { . = $base; .text : { *(.text) } /DISCARD/ : { *(*) } }" > "$work/link.ld"
        m68k-linux-gnu-ld -e 0 -T "$work/link.ld" -o "$work/$name.$base.elf" "$obj"
        m68k-linux-gnu-objcopy -O binary -j .text "$work/$name.$base.elf" "$work/$name.$base"
      done
      if ! cmp -s "$work/$name.0x0" "$work/$name.0x2468A"; then
        echo "build_m68k_stubs.sh: $name is not position independent (its bytes change with its address)" >&2
        exit 1
      fi
      length=$(( $(sym "$obj" hdr $name) - $(sym "$obj" start $name) ))
      limit=$(sym "$obj" stub_limit $name)
      size=$(stat -c %s "$work/$name.0x0")
      if [ "$size" -ne "$length" ]; then
        echo "build_m68k_stubs.sh: $name: $size bytes, but hdr stands at $length" >&2; exit 1
      fi
      if [ $((length % 2)) -ne 0 ] || [ "$length" -gt "$limit" ] || [ "$length" -ge 32768 ]; then
        echo "build_m68k_stubs.sh: $name: $length bytes (allowance $limit, even, below 32 KB)" >&2; exit 1
      fi
      for s in $(m68k-linux-gnu-nm "$obj" | awk '$3 ~ /_length$/ { print $3 }'); do
        label=${s%_length}
        want=$(sym "$obj" "$s" $name)
        next=$(sym "$obj" "${label}_end" $name)
        have=$(( next - $(sym "$obj" "$label" $name) ))
        if [ "$have" -ne "$want" ]; then
          echo "build_m68k_stubs.sh: $name: $label is $have bytes, its source says $want" >&2; exit 1
        fi
      done
      cp "$work/$name.0x0" "$bin/$name"
    done
  done
done
