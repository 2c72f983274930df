#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for SECONDS (default 60), one after another. New corpus entries go to
# build/fuzz/corpus/<target>; a finding is written to build/fuzz/findings/<target>/ and
# ends the script with status 1.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
cd "$root"
command -v clang++ >/dev/null || { echo "clang++ is missing after installing" >&2; exit 1; }

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(decode cli json_writer report records archive_page archive_funding archive_store)

cmake --preset fuzz >/dev/null
# Exactly the targets to run, whatever list the build preset names.
cmake --build build/fuzz --target "${targets[@]/%/_fuzz}"

status=0
for t in "${targets[@]}"; do
  work="build/fuzz/corpus/$t"
  findings="build/fuzz/findings/$t"
  mkdir -p "$work" "$findings"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  echo "== fuzz $t for ${seconds}s"
  if ! "build/fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=60 \
      -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" \
      "$work" "fuzz/corpus/$t" 2>"build/fuzz/$t.log"; then
    echo "fuzz $t: finding in $findings (log: build/fuzz/$t.log)" >&2
    tail -n 40 "build/fuzz/$t.log" >&2
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "build/fuzz/$t.log" || true
done
exit $status
