#!/usr/bin/env bash
# One replay worker under a batch engine: shard i of the instruments, replayed over the
# archives on shared storage (opened read-only), into OUT_DIR/replay-<i>.jsonl with its
# summary in OUT_DIR/replay-summary-<i>.json. The shard index comes from
# SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX, the count from SHARDS or the Slurm array's
# size; ARCHIVES is a space-separated list of archive files. Further arguments go to the
# replay (for instance --from 2026-01-01 --to 2026-06-30 --every 1d).
set -euo pipefail
bin=${PERPSWEEP_ARCHIVE_BIN:-perpsweep-archive}
out_dir=${OUT_DIR:-.}
shard=${SLURM_ARRAY_TASK_ID:-${JOB_COMPLETION_INDEX:-}}
shards=${SHARDS:-${SLURM_ARRAY_TASK_COUNT:-}}
if [ -z "$shard" ] || [ -z "$shards" ] || [ -z "${ARCHIVES:-}" ]; then
  echo "replay-worker.sh: set SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX, SHARDS or SLURM_ARRAY_TASK_COUNT, and ARCHIVES" >&2
  exit 2
fi
read -r -a archives <<<"$ARCHIVES"
mkdir -p "$out_dir"
threads=${SLURM_CPUS_PER_TASK:-${THREADS:-}}
exec "$bin" sweep "${archives[@]}" --shards "$shards" --shard "$shard" \
  ${threads:+--threads "$threads"} --out "$out_dir/replay-$shard.jsonl" "$@" \
  >"$out_dir/replay-summary-$shard.json"
