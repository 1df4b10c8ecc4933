#!/usr/bin/env bash
# What blobule-explore costs the machine running and paused, on a virtual X server of its own:
# the CPU time of all its threads over some seconds each (python/blobule/paused_cpu.py).
#   bash scripts/paused_cpu.sh EXPLORE [SECONDS [the ten arguments]]
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'HELP'
usage: scripts/paused_cpu.sh EXPLORE [SECONDS [the ten arguments]]
The CPU time of blobule-explore's threads over SECONDS running, then SECONDS paused, on Xvfb,
with the graph and the threads panel shown; the 4K world of the benchmarks by default.
  EXPLORE               the blobule-explore to measure
  SECONDS               how long each is measured (5)
Example:
  bash scripts/paused_cpu.sh build/blobule-explore 5
HELP
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || {
    echo "paused_cpu.sh: usage: scripts/paused_cpu.sh EXPLORE [SECONDS [the ten arguments]]" >&2
    exit 2
}
[ -x "$1" ] || {
    echo "paused_cpu.sh: $1 is not a program" >&2
    exit 2
}
bash "$root/scripts/deps.sh" xvfb xdotool python3 >&2
PYTHONPATH=$root/python exec python3 -m blobule.paused_cpu "$@"
