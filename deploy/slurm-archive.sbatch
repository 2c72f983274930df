#!/usr/bin/env bash
# Keeps 8 archives up to date, one per shard of the instrument list, as a Slurm job array.
# Each task runs alone on its archive; since the exchange limits requests per IP address,
# run at most as many tasks at once per host as the rate share allows (here 2 at 0.45).
#   sbatch deploy/slurm-archive.sbatch --since 180d
#SBATCH --job-name=perpsweep-archive
#SBATCH --array=0-7%2
#SBATCH --cpus-per-task=1
#SBATCH --mem=256M
#SBATCH --time=12:00:00
#SBATCH --output=archives/fetch-%A_%a.log
export PERPSWEEP_ARCHIVE_BIN=${PERPSWEEP_ARCHIVE_BIN:-$SLURM_SUBMIT_DIR/build/release/src/archive_app/perpsweep-archive}
export ARCHIVE_DIR=${ARCHIVE_DIR:-$SLURM_SUBMIT_DIR/archives}
exec "$SLURM_SUBMIT_DIR/deploy/archive-worker.sh" --rate-share 0.45 "$@"
