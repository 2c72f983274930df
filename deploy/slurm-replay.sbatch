#!/usr/bin/env bash
# A replay split over 8 workers as a Slurm job array, each on 2 cores, over the archives
# kept by deploy/slurm-archive.sbatch:
#   sbatch deploy/slurm-replay.sbatch --from 2026-01-01 --to 2026-06-30 --every 1d
#SBATCH --job-name=perpsweep-replay
#SBATCH --array=0-7
#SBATCH --cpus-per-task=2
#SBATCH --mem=512M
#SBATCH --time=02:00:00
#SBATCH --output=out/replay-%A_%a.log
export PERPSWEEP_ARCHIVE_BIN=${PERPSWEEP_ARCHIVE_BIN:-$SLURM_SUBMIT_DIR/build/release/src/archive_app/perpsweep-archive}
export ARCHIVES=${ARCHIVES:-$(echo "$SLURM_SUBMIT_DIR"/archives/archive-*.db)}
export OUT_DIR=${OUT_DIR:-$SLURM_SUBMIT_DIR/out/$SLURM_ARRAY_JOB_ID}
exec "$SLURM_SUBMIT_DIR/deploy/replay-worker.sh" "$@"
