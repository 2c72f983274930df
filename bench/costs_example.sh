#!/usr/bin/env bash
# What fees and slippage do to the leaderboard (funding left out), on two replays: the test
# fixtures (one instrument's real bars, served by the mock exchange, fetched into an archive
# and replayed at its latest time) and a synthetic archive of INSTRUMENTS co-moving
# martingale markets (default 20) replayed daily over DAYS days (default 35). For each: the
# leader before and after costs side by side, and how many combinations change sign.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
instruments=${1:-20}
days=${2:-35}
. "$root/scripts/deps.sh"
. "$root/bench/mock_exchange.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" jq
cd "$root"
{
  cmake --preset release -DPERPSWEEP_TESTS=ON -DPERPSWEEP_BENCH=ON
  cmake --build --preset release --target perpsweep_mock perpsweep-archive_e2e \
    perpsweep-archive perpsweep-report market_archive_gen
} >/dev/null
bin=$root/build/release
work=$(mktemp -d)
mock=
trap 'kill "$mock" 2>/dev/null || true; rm -rf "$work"' EXIT
export TZ=UTC

# compare SWEEP: the leaders by mean ROI per instrument net of costs and before them, and
# the combinations whose mean changes sign.
compare() {
  "$bin/src/report/perpsweep-report" --json "$work/net.json" --bootstrap 1000 "$1" >/dev/null
  "$bin/src/report/perpsweep-report" --json "$work/gross.json" --bootstrap 1000 --roi gross \
    "$1" >/dev/null
  jq -r '.leaderboard[0] | "  net leader    \(.interval) \(.strategy) \(.threshold): "
    + "mean \(.mean_roi_pct)% net, \(.gross_mean_roi_pct)% gross, \(.trades) trades"' \
    "$work/net.json"
  jq -r '.leaderboard[0] | "  gross leader  \(.interval) \(.strategy) \(.threshold): "
    + "mean \(.mean_roi_pct)% gross"' "$work/gross.json"
  jq -r '"  combinations  \(.leaderboard | length); above 0 gross "
    + "\([.leaderboard[] | select(.gross_mean_roi_pct > 0)] | length), net "
    + "\([.leaderboard[] | select(.mean_roi_pct > 0)] | length); turned from gain to loss "
    + "\([.leaderboard[] | select(.gross_mean_roi_pct > 0 and .mean_roi_pct <= 0)] | length)"' \
    "$work/net.json"
}

start_mock "$bin" "$work/mock.out" 1 "$root/tests/fixtures"
"$bin/tests/perpsweep-archive_e2e" fetch "$work/fixtures.db" --quiet >/dev/null
"$bin/tests/perpsweep-archive_e2e" sweep "$work/fixtures.db" --at latest \
  --no-funding --out "$work/fixtures.jsonl" >"$work/fixtures.summary"
echo "test fixtures, replayed at their latest bars:"
jq -r '"  summary       realized \(.realized_roi_pct)%, net \(.net_roi_pct)%, fees "
  + "\(.fees_roi_pct)%, slippage \(.slippage_roi_pct)% over \(.trades) trades"' \
  "$work/fixtures.summary"
compare "$work/fixtures.jsonl"

start=2026-01-05
"$bin/bench/market_archive_gen" 1 "$instruments" "$days" "$work/market.db"
"$bin/src/archive_app/perpsweep-archive" sweep "$work/market.db" \
  --from "$(date -u -d "$start +1 day" +%F)" --to "$(date -u -d "$start +$days days" +%F)" \
  --every 1d --no-funding --out "$work/market.jsonl" >"$work/market.summary"
echo "$instruments synthetic markets without an edge, replayed daily over $days days:"
jq -r '"  summary       realized \(.realized_roi_pct)%, net \(.net_roi_pct)%, fees "
  + "\(.fees_roi_pct)%, slippage \(.slippage_roi_pct)% over \(.trades) trades"' \
  "$work/market.summary"
compare "$work/market.jsonl"
