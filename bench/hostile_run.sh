#!/usr/bin/env bash
# Memory under hostile responses: one worker against the loopback mock exchange in each
# hostile scenario (an instrument list that inflates to 16 MiB, a valid list just under
# the body limit, and candle bodies built to exhaust the decoder), reporting the exit
# status and peak resident memory of each run. N instruments (default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-5}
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

printf '%-14s %6s %10s %8s\n' scenario status "peak RSS" rows
for scenario in none list-bomb list-large candle-bombs; do
  arg=$scenario
  [ "$scenario" = none ] && arg=
  start_mock build/release "$work/mock.out" "$n" "$root/tests/fixtures" $arg
  status=0
  /usr/bin/time -f '%M' -o "$work/time" build/release/tests/perpsweep_e2e -max-symbols "$n" \
    -out "$work/sweep.jsonl" -trades-out "$work/trades.jsonl" >"$work/summary.json" \
    2>"$work/err" || status=$?
  kill -TERM "$mock"
  wait "$mock" || true
  rows=$( [ -f "$work/sweep.jsonl" ] && wc -l <"$work/sweep.jsonl" || echo 0)
  printf '%-14s %6s %7.1f MB %8s\n' "$scenario" "$status" "$(tail -n1 "$work/time" | awk '{print $1/1024}')" "$rows"
  rm -f "$work/sweep.jsonl" "$work/trades.jsonl"
done
