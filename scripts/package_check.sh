#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, installs it into a
# scratch directory tree (not the system) and runs the installed program:
# its version line, its manual, and a file packed, verified and unpacked;
# and the library, with the example program built against it.
#
#   scripts/package_check.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: package_check.sh BUILD_DIR}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

rm -f "$build"/velmora_*.deb
(cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log" >&2; exit 1; }
deb=$(ls "$build"/velmora_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Section Depends
version=$(dpkg-deb -f "$deb" Version)
version=${version%-*}

root="$scratch/root"
dpkg -x "$deb" "$root"
vel="$root/usr/bin/vel"
fail() { echo "package_check: $*" >&2; exit 1; }

# The banner line is what `vel --version` prints (older builds print it,
# with the usage text, when run with no arguments).
out=$("$vel" --version 2>&1) || out=$("$vel" 2>&1) || fail "vel does not run"
grep -q "^VELMORA $version\b" <<<"$out" || fail "no version line 'VELMORA $version' in: $out"
echo "$out" | head -1
if readelf -S "$vel" | grep -qE '\.(symtab|debug_info)'; then fail "installed vel is not stripped"; fi
[ -f "$root/usr/share/man/man1/vel.1.gz" ] || fail "no man page"
warnings=$(zcat "$root/usr/share/man/man1/vel.1.gz" | groff -ww -man -z 2>&1)
[ -z "$warnings" ] || fail "man page warnings: $warnings"
for doc in README.md CHANGELOG.md LICENSE format.md; do
  [ -s "$root/usr/share/doc/velmora/$doc" ] || fail "no $doc"
done

# The depack routines, when the tree has them, assemble from the installed
# folder alone to the installed bytes.
if [ -d "$(dirname "$0")/../depack" ]; then
  depack="$root/usr/share/vel/depack"
  [ -f "$depack/vel_depack.h" ] || fail "no depack routines"
  if command -v nasm >/dev/null; then
    for src in "$depack"/depack_8086_m?.asm; do
      name=$(basename "$src" .asm)
      nasm -f bin -I"$depack/" -o "$scratch/$name.bin" "$src" || fail "$name does not assemble from $depack"
      cmp -s "$scratch/$name.bin" "$depack/$name.bin" || fail "$name assembles to other bytes than installed"
    done
  fi
fi

# An example from the manual, run by the installed program.
work="$scratch/work"
mkdir "$work"
cp "$root/usr/share/doc/velmora/LICENSE" "$work/EXAMPLE.TXT"
cp "$work/EXAMPLE.TXT" "$scratch/original"
(cd "$work" && "$vel" p EXAMPLE.TXT >/dev/null && "$vel" v EXAMPLE.TXT >/dev/null) || fail "pack or verify failed"
cmp -s "$work/EXAMPLE.TXT" "$scratch/original" && fail "EXAMPLE.TXT was not packed"
(cd "$work" && "$vel" u EXAMPLE.TXT >/dev/null) || fail "unpack failed"
cmp "$work/EXAMPLE.TXT" "$scratch/original" || fail "unpacking did not give the original back"

# The library: its header, libvel.a and the CMake package, which the example
# program finds and links from the unpacked tree alone.
for f in include/vel/vel.hpp lib/cmake/vel/velConfig.cmake lib/cmake/vel/velConfigVersion.cmake; do
  [ -f "$root/usr/$f" ] || fail "no $f"
done
lib=$(find "$root/usr/lib" -name libvel.a | head -1)
[ -n "$lib" ] || fail "no libvel.a"
nm -C "$lib" >"$scratch/symbols" 2>/dev/null
grep -q ' T vel::lib::pack(' "$scratch/symbols" || fail "libvel.a holds no vel::lib::pack"
if command -v c++ >/dev/null; then
  top=$(cd "$(dirname "$0")/.." && pwd)
  cmake -S "$top/examples/pack_file" -B "$scratch/example" -DCMAKE_PREFIX_PATH="$root/usr" \
    >"$scratch/example.log" 2>&1 && cmake --build "$scratch/example" >>"$scratch/example.log" 2>&1 ||
    { cat "$scratch/example.log" >&2; fail "the example does not build against the package"; }
  "$scratch/example/pack_file" "$work/EXAMPLE.TXT" "$scratch/EXAMPLE.QZ" >/dev/null || fail "the example's round trip failed"
  (cd "$work" && "$vel" p EXAMPLE.TXT >/dev/null) || fail "pack failed"
  cmp -s "$work/EXAMPLE.TXT" "$scratch/EXAMPLE.QZ" || fail "the library packed to other bytes than the program"
fi
echo "installed package runs"
