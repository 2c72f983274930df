#!/usr/bin/env bash
# The report's honesty where nothing has an edge: DATASETS archives (default 10) of
# INSTRUMENTS co-moving markets whose prices are martingales (default 20), each replayed
# daily over DAYS days (default 35) and reported on; counts false discoveries
# (p_adj < 0.05), overall and among the long strategies (a short's ROI, E / P - 1, gains
# from volatility itself), PBO and walk-forward.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
datasets=${1:-10}
instruments=${2:-20}
days=${3:-35}
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev jq
cd "$root"
{
  cmake --preset bench
  cmake --build --preset bench --target market_archive_gen perpsweep-archive perpsweep-report
} >/dev/null
bin=$root/build/bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Run times in UTC, so that the same seed gives the same files on any machine.
export TZ=UTC

# The generator's first replay day; its history starts 26 days earlier so that every
# interval's window is full from the first replay on, and its bars end DAYS days later.
start=2026-01-05
first=$(date -u -d "$start +1 day" +%F)
last=$(date -u -d "$start +$days days" +%F)

# A number to three decimals, or the word null as it came.
num() {
  awk -v x="$1" 'BEGIN { if (x == "null") print x; else printf "%.3f\n", x }'
}

reading() {
  awk -v p="$1" 'BEGIN {
    if (p == "null") print "no PBO"
    else if (p <= 0.2) print "holds up"
    else if (p < 0.5) print "partly luck"
    else print "as good as luck" }'
}

printf 'data: %s datasets of %s instruments, daily runs %s to %s, B = 1000\n' \
  "$datasets" "$instruments" "$first" "$last"
: >"$work/results"
for seed in $(seq 1 "$datasets"); do
  began=$SECONDS
  "$bin/bench/market_archive_gen" "$seed" "$instruments" "$days" "$work/archive.db"
  "$bin/src/archive_app/perpsweep-archive" sweep "$work/archive.db" --from "$first" \
    --to "$last" --every 1d --gross --out "$work/sweep.jsonl" >/dev/null
  # The archive is the bulk of the disk used; the sweep file is all the report needs.
  rm -f "$work"/archive.db*
  "$bin/src/report/perpsweep-report" --json "$work/board.json" --bootstrap 1000 \
    "$work/sweep.jsonl" >/dev/null
  read -r found tested minp pbo share steps longs < <(jq -r '[
      ([.leaderboard[] | select(.p_adj != null and .p_adj < 0.05)] | length),
      ([.leaderboard[] | select(.p_adj != null)] | length),
      ([.leaderboard[].p_adj | select(. != null)] | min // "null"),
      (.overfitting.pbo // "null"),
      (.walk_forward.share_above_median // "null"),
      (.walk_forward.steps // 0),
      ([.leaderboard[] | select(.p_adj != null and .p_adj < 0.05 and
        (.strategy | startswith("strategy1")))] | length)] | @tsv' "$work/board.json")
  echo "$seed $found $tested $minp $pbo $share $longs" >>"$work/results"
  printf 'dataset %2d: p_adj < 0.05 in %d of %d combinations with a p_adj (%d long; least %s);' \
    "$seed" "$found" "$tested" "$longs" "$(num "$minp")"
  printf ' PBO %s (%s);' "$(num "$pbo")" "$(reading "$pbo")"
  printf ' walk-forward above the median %s over %s steps; %ds\n' "$(num "$share")" "$steps" \
    $((SECONDS - began))
done

awk '
  { n++
    if ($2 > 0) discovered++
    if ($7 > 0) longDiscovered++
    if ($3 > 0) tested++
    if ($5 != "null") { pbos++; pboSum += $5; if ($5 <= 0.2) holds++ }
    if ($6 != "null") { shares++; shareSum += $6 } }
  END {
    printf "summary over %d datasets:\n", n
    printf "  any false discovery (p_adj < 0.05)   %d of %d (%.0f%%)\n", discovered, n,
      100 * discovered / n
    printf "  of them among the long strategies    %d of %d (%.0f%%)\n", longDiscovered, n,
      100 * longDiscovered / n
    printf "  with any p_adj at all                %d of %d\n", tested, n
    if (pbos > 0) printf "  mean PBO                             %.3f over %d datasets\n",
      pboSum / pbos, pbos
    else print "  mean PBO                             none (no dataset had a PBO)"
    printf "  reading \"holds up\" (PBO <= 0.2)      %d of %d\n", holds, n
    if (shares > 0) printf "  mean walk-forward share above median %.3f over %d datasets\n",
      shareSum / shares, shares
    else print "  mean walk-forward share above median none (no walk-forward steps)"
  }' "$work/results"
