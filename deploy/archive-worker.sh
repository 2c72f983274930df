#!/usr/bin/env bash
# One archive fetcher under a batch engine: shard i of the instrument list into its own
# archive, ARCHIVE_DIR/archive-<i>.db, so that shards on different hosts never share a
# file. The shard index comes from SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX, the shard
# count from SHARDS or the Slurm array's size. Further arguments go to the fetch (for
# instance --since 180d or --bars 1h,2h).
set -euo pipefail
bin=${PERPSWEEP_ARCHIVE_BIN:-perpsweep-archive}
archive_dir=${ARCHIVE_DIR:-.}
shard=${SLURM_ARRAY_TASK_ID:-${JOB_COMPLETION_INDEX:-}}
shards=${SHARDS:-${SLURM_ARRAY_TASK_COUNT:-}}
if [ -z "$shard" ] || [ -z "$shards" ]; then
  echo "archive-worker.sh: set SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX, and SHARDS or SLURM_ARRAY_TASK_COUNT" >&2
  exit 2
fi
mkdir -p "$archive_dir"
exec "$bin" fetch "$archive_dir/archive-$shard.db" --shards "$shards" --shard "$shard" --quiet "$@"
