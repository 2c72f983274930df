#!/usr/bin/env bash
# The report over many runs: RUNS runs (default 1000) of INSTRUMENTS instruments (default
# 50) over the whole grid, 115 combinations, with B resamples (default 1000), the rows gross
# or, with a fourth argument "net", carrying figures net of costs too. Reports the file's
# size, the report's wall and CPU time and its peak resident memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-1000}
instruments=${2:-50}
resamples=${3:-1000}
costs=${4:-gross}
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev time
cd "$root"
{
  cmake --preset bench
  cmake --build --preset bench --target report_runs_gen perpsweep-report
} >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gen_args=("$runs" "$instruments")
[ "$costs" = net ] && gen_args+=(net)
build/bench/bench/report_runs_gen "${gen_args[@]}" >"$work/sweep.jsonl"
rows=$(wc -l <"$work/sweep.jsonl")
bytes=$(stat -c %s "$work/sweep.jsonl")
/usr/bin/time -f '%e %U %S %M' -o "$work/time" \
  build/bench/src/report/perpsweep-report --bootstrap "$resamples" --json "$work/board.json" \
  --html "$work/page.html" "$work/sweep.jsonl" >"$work/out.txt"
read -r wall user sys maxkb <"$work/time"
echo "rows               $rows ($((bytes / 1048576)) MiB of text)"
echo "wall time          $wall s"
echo "cpu                $user s user, $sys s system"
echo "peak memory        $((maxkb / 1024)) MiB"
sed -n '/^best:/,/^$/p' "$work/out.txt"
