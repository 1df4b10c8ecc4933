#!/usr/bin/env bash
# Draws a few frames of a trace that blobule-headless --trace wrote, as a PNG: one row per
# thread, time across, each step a box in its own colour, each wait one in its barrier's, the
# workers' shares each thread ran, the frames' beginnings, and below the threads and the cores
# lacking counters (python/blobule/trace_plot.py makes the plot).
#   bash scripts/trace_plot.sh TRACE.json OUT.png [FIRST_FRAME [FRAMES]]
# FIRST_FRAME defaults to 1 and FRAMES to 3.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/trace_plot.sh TRACE.json OUT.png [FIRST_FRAME [FRAMES]]
Draws a few frames of a blobule-headless --trace file as a PNG: a row per thread, each step a
box in its own colour and each wait one in its barrier's, the workers' shares each thread ran,
where each frame begins, and the threads and cores lacking counters below.
  FIRST_FRAME           the first frame drawn (1)
  FRAMES                how many (3)
Example:
  bash scripts/trace_plot.sh run.json trace.png 200 3
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/output.sh
source "$root/scripts/output.sh"
# shellcheck source=scripts/trace_read.sh
source "$root/scripts/trace_read.sh"

fail() {
    echo "trace_plot.sh: $*" >&2
    exit 2
}
[ $# -ge 2 ] && [ $# -le 4 ] || fail "usage: scripts/trace_plot.sh TRACE.json OUT.png [FIRST_FRAME [FRAMES]]"
trace=$1
out=$2
first=$(trace_frame_read "${3:-1}") ||
    fail "FIRST_FRAME is a whole number from 0 to $trace_frame_max, not $3"
frames=$(trace_frame_read "${4:-3}") || frames=0
[ "$frames" -ge 1 ] || fail "FRAMES is a whole number from 1 to $trace_frame_max, not $4"
((frames - 1 <= trace_frame_max - first)) ||
    fail "FIRST_FRAME $first and FRAMES $frames go past frame $trace_frame_max, the last a run counts"
last=$((first + frames - 1))
work=
trap 'outputs_abandon; [ -z "$work" ] || rm -rf -- "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
input_add "$trace"
output_add "$out"
outputs_check
work=$(mktemp -d)
status=0
input_copy "$trace" "$work/trace.json" "$trace_start" || status=$?
[ "$status" -ne 1 ] || fail "cannot read $trace: $output_error"
[ "$status" -ne 3 ] || fail "$trace is not a file of blobule-headless --trace"
# The package lies beside the script itself, wherever a link to it or to scripts/ stands.
package=$(cd "$(dirname "$(readlink -f -- "$0")")/../python" && pwd)
command -v python3 >/dev/null || bash "$root/scripts/deps.sh" python3 || fail "cannot install python3"
status=0
said=$(PYTHONPATH=$package python3 -m blobule.trace_plot "$work/trace.json" "$work" "$first" \
    "$last" 2>&1) || status=$?
[ "$status" -ne 3 ] || fail "$trace holds no event of frames $first to $last"
copy=$work/trace.json
[ "$status" -eq 0 ] || fail "${said//"$copy"/$trace}"

bash "$root/scripts/deps.sh" gnuplot-nox || fail "cannot install gnuplot-nox"
# gnuplot reads only what this script wrote, by names of its own, and writes to its stdout.
if ! (cd "$work" && gnuplot plot.gp >plot.png 2>gnuplot.log); then
    said=$(grep -v '^[[:space:]]*$' "$work/gnuplot.log" | tail -n 1 | tr -s '[:space:]' ' ')
    fail "gnuplot could not draw $trace: ${said:-it failed}"
fi
png_complete "$work/plot.png" || fail "gnuplot drew no whole picture of $trace"
output_write 0 "$work/plot.png" || fail "cannot write $out: $output_error"
outputs_commit || fail "$output_error"
