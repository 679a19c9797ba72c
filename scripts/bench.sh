#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them: scripts/bench.sh [codec|files|archive|pc]...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" build
for t in gzip xz-utils zstd lz4 zip unzip; do
  dpkg-query -W -f='${Status}' "$t" 2>/dev/null | grep -q "install ok installed" || missing="${missing:-} $t"
done
if [ -n "${missing:-}" ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y -qq $missing || echo "(some peers could not be installed:$missing)"
fi
cmake -S "$top" -B "$top/build-bench" -DVEL_BENCH=ON -DVEL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build-bench" -j"$(nproc)" >/dev/null
which=${*:-codec}
for b in $which; do
  echo "== ${b}_bench"
  "$top/build-bench/bench/${b}_bench"
done
