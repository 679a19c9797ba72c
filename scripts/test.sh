#!/usr/bin/env bash
# Builds vel twice (warnings as errors; then with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the tests: every test in the release
# build, all but the `emulator` and `long` ones again in the sanitizer build
# (the emulated machines and the long packer comparisons run once);
# then builds the Debian package, installs it into a scratch tree and runs
# it; then runs the fuzz targets for a bounded total time.
#
#   VEL_FUZZ_SECONDS   total fuzzing time, shared by the targets (default 270)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" test
jobs=$(nproc)

echo "== release build"
cmake -S "$top" -B "$top/build-ci" -DVEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build-ci" -j"$jobs"
ctest --test-dir "$top/build-ci" -j"$jobs" --output-on-failure

echo "== Debian package"
"$top/scripts/package_check.sh" "$top/build-ci"

echo "== sanitizer build"
cmake -S "$top" -B "$top/build-ci-san" -DVEL_WERROR=ON -DVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$top/build-ci-san" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$top/build-ci-san" -j"$jobs" -LE '^(emulator|long)$' --output-on-failure

if ls "$top"/fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzz targets"
  cmake -S "$top" -B "$top/build-ci-fuzz" -DVEL_FUZZ=ON -DVEL_TESTS=OFF -DVEL_SANITIZE=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$top/build-ci-fuzz" -j"$jobs"
  targets=("$top"/fuzz/*.cpp)
  total=${VEL_FUZZ_SECONDS:-270}
  seconds=$(( total / ${#targets[@]} ))
  [ "$seconds" -ge 1 ] || seconds=1
  for src in "${targets[@]}"; do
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
