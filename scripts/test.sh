#!/usr/bin/env bash
# Installs what is missing, checks formatting, then builds everything (tests, benchmarks,
# fuzz replays) and runs the whole test suite twice: a release build with g++, and a build
# with clang under AddressSanitizer and UndefinedBehaviorSanitizer, so that both compilers
# see all the code with warnings as errors. Last, a short run of every fuzz target
# (FUZZ_SECONDS each, default 15; 0 skips it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
cd "$root"

echo "== format check"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

for preset in release asan; do
  echo "== $preset"
  compiler=()  # the asan preset names clang++; release is pinned to g++
  [ "$preset" = release ] && compiler=(-DCMAKE_CXX_COMPILER=g++)
  cmake --preset "$preset" -DPERPSWEEP_TESTS=ON -DPERPSWEEP_BENCH=ON "${compiler[@]}"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

fuzz_seconds=${FUZZ_SECONDS:-15}
if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzz, ${fuzz_seconds}s a target"
  scripts/fuzz.sh "$fuzz_seconds"
fi
