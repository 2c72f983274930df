#!/usr/bin/env bash
# One sweep worker under a batch engine. The shard index comes from the engine: a Slurm
# job array (SLURM_ARRAY_TASK_ID) or a Kubernetes Indexed Job (JOB_COMPLETION_INDEX).
# The shard count is SHARDS, else the Slurm array's size. Each worker writes its own
# sweep-<shard>.jsonl, trades-<shard>.jsonl and summary-<shard>.json into OUT_DIR.
# Further arguments go to perpsweep (for instance -max-symbols 20).
set -euo pipefail
bin=${PERPSWEEP_BIN:-perpsweep}
out_dir=${OUT_DIR:-.}
shard=${SLURM_ARRAY_TASK_ID:-${JOB_COMPLETION_INDEX:-}}
shards=${SHARDS:-${SLURM_ARRAY_TASK_COUNT:-}}
if [ -z "$shard" ] || [ -z "$shards" ]; then
  echo "worker.sh: set SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX, and SHARDS or SLURM_ARRAY_TASK_COUNT" >&2
  exit 2
fi
mkdir -p "$out_dir"
exec "$bin" -shards "$shards" -shard "$shard" \
  -out "$out_dir/sweep-$shard.jsonl" -trades-out "$out_dir/trades-$shard.jsonl" "$@" \
  >"$out_dir/summary-$shard.json"
