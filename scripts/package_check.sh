#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, installs it into a
# scratch directory tree (not the system) and runs the installed program:
# its version line, its manual, and a file packed, verified and unpacked.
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
echo "installed package runs"
