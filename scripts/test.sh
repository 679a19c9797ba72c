#!/usr/bin/env bash
# Builds vel twice (warnings as errors; then with AddressSanitizer and
# UndefinedBehaviorSanitizer), runs every test in both builds, and runs each
# fuzz target for a bounded time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" test
jobs=$(nproc)

echo "== release build"
cmake -S "$top" -B "$top/build-ci" -DVEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build-ci" -j"$jobs"
echo "== stub library against its sources"
"$top/stubs/build_stubs.sh" "$top/build-ci" --check
ctest --test-dir "$top/build-ci" -j"$jobs" --output-on-failure

echo "== sanitizer build"
cmake -S "$top" -B "$top/build-ci-san" -DVEL_WERROR=ON -DVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$top/build-ci-san" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$top/build-ci-san" -j"$jobs" --output-on-failure

if ls "$top"/fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzz targets"
  cmake -S "$top" -B "$top/build-ci-fuzz" -DVEL_FUZZ=ON -DVEL_TESTS=OFF -DVEL_SANITIZE=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$top/build-ci-fuzz" -j"$jobs"
  seconds=${VEL_FUZZ_SECONDS:-60}
  for src in "$top"/fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    corpus=$(mktemp -d)
    seeds="$top/fuzz/seeds/$name"
    [ -d "$seeds" ] && cp -r "$seeds/." "$corpus/"
    echo "-- $name (${seconds}s)"
    (cd "$corpus" && "$top/build-ci-fuzz/fuzz/$name" -max_total_time="$seconds" -max_len=65536 \
       -timeout=20 -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -3)
    rm -rf "$corpus"
  done
fi
echo "== all tests passed"
