#!/usr/bin/env bash
# Builds vel and runs it on the bundled example files, in a scratch copy.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" build
cmake -S "$top" -B "$top/build" -DVEL_TESTS=OFF >/dev/null
cmake --build "$top/build" -j"$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$top/examples/." "$work/"
# The library's example program is source, not a sample file.
rm -rf "$work/pack_file"
cd "$work"
"$top/build/vel" p -r '*.*'
"$top/build/vel" v -r '*.*'
