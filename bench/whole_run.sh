#!/usr/bin/env bash
# Whole-run benchmark: one worker over N instruments (default 50) against the loopback
# mock exchange. Reports wall time against its floor (seven 80 ms pauses per instrument
# plus the mock's own response time), CPU time and peak resident memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-50}
. "$root/scripts/deps.sh"
. "$root/bench/mock_exchange.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" time
cd "$root"
{
  cmake --preset release -DPERPSWEEP_TESTS=ON
  cmake --build --preset release --target perpsweep_e2e perpsweep_mock
} >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

start_mock build/release "$work/mock.out" "$n" "$root/tests/fixtures"

/usr/bin/time -f '%e %U %S %M' -o "$work/time" \
  build/release/tests/perpsweep_e2e -out "$work/sweep.jsonl" -trades-out "$work/trades.jsonl" \
  >"$work/summary.json"
kill -TERM "$mock"
wait "$mock" || true

read -r wall user sys maxkb <"$work/time"
read -r _ requests _ busy_us < <(grep '^requests' "$work/mock.out")
awk -v n="$n" -v wall="$wall" -v user="$user" -v sys="$sys" -v kb="$maxkb" \
  -v req="$requests" -v busy="$busy_us" 'BEGIN {
  floor = n * 7 * 0.080 + busy / 1e6
  printf "instruments        %d\n", n
  printf "requests           %d\n", req
  printf "wall time          %.3f s\n", wall
  printf "floor              %.3f s (pauses %.2f s + mock %.3f s)\n", floor, n * 7 * 0.080, busy / 1e6
  printf "above floor        %.2f %%\n", (wall - floor) / floor * 100
  printf "cpu time           %.3f s (user %.3f s, sys %.3f s)\n", user + sys, user, sys
  printf "peak memory (RSS)  %.1f MB\n", kb / 1024
}'
printf 'rows               %s\n' "$(wc -l <"$work/sweep.jsonl")"
printf 'trade lines        %s\n' "$(wc -l <"$work/trades.jsonl")"
