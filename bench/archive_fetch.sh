#!/usr/bin/env bash
# Backfill benchmark: perpsweep-archive against the loopback mock exchange's synthetic
# histories, which answer at once and enforce the exchange's limits (40 candle and 20
# history requests per 2 s). Reports the request rate as a share of what the pacing allows
# (9 history requests per second at the default --rate-share 0.9), the rate-limit answers,
# and the peak memory of a backfill against that of a fetch of the recent windows alone.
# INSTRUMENTS (default 2) at 1m, BARS per series (default 50000): 2 × 50,000 = 100,000 bars.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-2}
bars=${2:-50000}
. "$root/scripts/deps.sh"
. "$root/bench/mock_exchange.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" time
cd "$root"
{
  cmake --preset release -DPERPSWEEP_TESTS=ON
  cmake --build --preset release --target perpsweep-archive_e2e perpsweep_mock
} >/dev/null
work=$(mktemp -d)
mock=
trap 'kill "$mock" 2>/dev/null || true; rm -rf "$work"' EXIT
newest=1767225600000
start_mock build/release "$work/mock.out" --histories "$n" "$bars" "$newest" --rate-limit
bin=build/release/tests/perpsweep-archive_e2e
/usr/bin/time -f '%e %U %S %M' -o "$work/recent" "$bin" fetch "$work/recent.db" --bars 1m --no-funding --quiet \
  >"$work/recent.out"
/usr/bin/time -f '%e %U %S %M' -o "$work/backfill" "$bin" fetch "$work/backfill.db" --bars 1m --no-funding \
  --since 2020-01-01 --quiet >"$work/backfill.out" 2>"$work/backfill.err"
read -r _ _ _ recent_kb <"$work/recent"
read -r wall user sys kb <"$work/backfill"
cat "$work/backfill.out"
grep -h "rate limited" "$work/backfill.err" || true
requests=$(grep -o '[0-9]* requests' "$work/backfill.out" | cut -d' ' -f1)
awk -v n="$n" -v req="$requests" -v wall="$wall" -v user="$user" -v sys="$sys" -v kb="$kb" \
  -v rkb="$recent_kb" 'BEGIN {
  history = req - n
  allowed = 20 / 2 * 0.9
  printf "history requests   %d in %.2f s: %.2f/s, %.1f %% of the %.1f/s allowed\n", history, wall, history / wall, history / wall / allowed * 100, allowed
  printf "cpu time           %.3f s (user %.3f s, sys %.3f s)\n", user + sys, user, sys
  printf "peak memory (RSS)  %.1f MB, a fetch of the recent windows alone %.1f MB (+%.1f MB)\n", kb / 1024, rkb / 1024, (kb - rkb) / 1024
}'
