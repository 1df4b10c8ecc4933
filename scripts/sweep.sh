#!/usr/bin/env bash
# Runs blobule-headless once for every run of a grid or an experiment and gathers one CSV row per
# run, in order, here, over ssh hosts or through Slurm (docs/sweeps.md; --help for the usage).
# The sweep itself is the Python package beside this script, python/blobule/sweep.py.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/sweep.sh [--series SERIES.csv] [--summary SUMMARY.csv] GRID OUT.csv [JOBS] [OPTIONS OF PARALLEL...]
       scripts/sweep.sh --slurm [--series SERIES.csv] [--summary SUMMARY.csv] GRID OUT.csv [TASKS] [OPTIONS OF SBATCH...]
Runs blobule-headless once for every run of GRID and gathers one CSV row per run, in order.
GRID is a grid file (a frame count and the ten arguments a line, or a frame count, "resume",
a saved world and a reseed value) or an experiment file of named values (docs/sweeps.md).
  --series SERIES.csv   keep every frame of every run
  --summary SUMMARY.csv per grid point, the good runs and each figure's mean, sd, min, max
  --slurm               submit the runs as Slurm array jobs instead of GNU parallel
  JOBS                  runs at a time here (one per core), or --sshlogin N/host,... after it
  TASKS                 with --slurm, array tasks at a time
  BLOBULE_HEADLESS=PATH the program (default build-headless/blobule-headless, built)
The ten parameters and their ranges: blobule-headless --help.
Example:
  bash scripts/sweep.sh --summary summary.csv experiment.toml out.csv 8
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
# The package lies beside the script itself, wherever a link to it or to scripts/ stands.
package=$(cd "$(dirname "$(readlink -f -- "$0")")/../python" && pwd)
command -v python3 >/dev/null || bash "$root/scripts/deps.sh" python3 >&2
export BLOBULE_ROOT=$root
export PYTHONPATH=$package${PYTHONPATH:+:$PYTHONPATH}
exec python3 -m blobule.sweep "$@"
