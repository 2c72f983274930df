#!/usr/bin/env bash
# A sweep split over 8 workers as a Slurm job array: task i runs shard i of 8.
# Submit from the repository after scripts/run.sh -h has built the binary:
#   sbatch deploy/slurm-array.sbatch
#SBATCH --job-name=perpsweep
#SBATCH --array=0-7%2
#SBATCH --cpus-per-task=1
#SBATCH --mem=128M
#SBATCH --time=00:30:00
#SBATCH --output=out/perpsweep-%A_%a.log
export PERPSWEEP_BIN=${PERPSWEEP_BIN:-$SLURM_SUBMIT_DIR/build/release/src/app/perpsweep}
export OUT_DIR=${OUT_DIR:-$SLURM_SUBMIT_DIR/out/$SLURM_ARRAY_JOB_ID}
exec "$SLURM_SUBMIT_DIR/deploy/worker.sh" "$@"
