#!/bin/sh
#SBATCH --time=5
# A stand-in for real work: says which job ran it, where and when, and takes
# a few seconds. work.sh STEP
echo "step $1: job ${SLURM_JOB_ID:-none}, step ${SLURM_STEP_ID:-none}, on $(hostname) at $(date +%T)"
sleep 3
