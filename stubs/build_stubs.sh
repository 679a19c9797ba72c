#!/usr/bin/env bash
# Assembles every stub from its source and rebuilds the stub library source.
#
#   stubs/build_stubs.sh BUILD_DIR           writes stubs/stub_library_data.cpp
#   stubs/build_stubs.sh BUILD_DIR --check   fails when the committed source
#                                            differs from what the sources give
#
# BUILD_DIR is a configured build tree (the librarian is built in it); the
# assembled bodies are left in BUILD_DIR/stubs/bin.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: build_stubs.sh BUILD_DIR [--check]}
mode=${2:-update}
command -v nasm >/dev/null || { echo "build_stubs.sh: nasm is needed" >&2; exit 1; }

cmake --build "$build" --target vel_stub_librarian -j"$(nproc)" >/dev/null
bin="$build/stubs/bin"
rm -rf "$bin"
mkdir -p "$bin"

# The 16 PC stubs: each source gives the plain, K, V and KV variants.
for kind in com exe; do
  for method in 1 2; do
    src="$here/pc/${kind}_${method}.asm"
    [ -f "$src" ] || continue
    for variant in "" K V KV; do
      flags=()
      [[ $variant == *K* ]] && flags+=(-DKEYED)
      [[ $variant == *V* ]] && flags+=(-DVERIFY)
      name=$(echo "${kind}_${method}${variant}" | tr a-z A-Z).BIN
      nasm -f bin -w+all -I"$here/pc/" "${flags[@]}" -o "$bin/$name" "$src"
    done
  done
done

# The 24 68000 stubs, assembled by their own script into the same folder.
if [ -f "$here/m68k/build_m68k_stubs.sh" ]; then
  bash "$here/m68k/build_m68k_stubs.sh" "$bin"
fi

out="$build/stubs/stub_library_data.cpp"
"$build/stubs/vel_stub_librarian" "$bin" "$out"
if [ "$mode" = --check ]; then
  if ! cmp -s "$out" "$here/stub_library_data.cpp"; then
    echo "build_stubs.sh: stubs/stub_library_data.cpp differs from what the stub sources give;" >&2
    echo "run stubs/build_stubs.sh BUILD_DIR and commit the result" >&2
    diff "$here/stub_library_data.cpp" "$out" | head -20 >&2 || true
    exit 1
  fi
  echo "stub library matches its sources"
else
  cp "$out" "$here/stub_library_data.cpp"
  echo "wrote stubs/stub_library_data.cpp"
fi
