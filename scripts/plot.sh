#!/usr/bin/env bash
# Draws the figures that blobule-headless --stats wrote: the live cells and the largest mass on
# the left axis, the food on the right one, over the frames, as a PNG.
#   bash scripts/plot.sh STATS.csv OUT.png
# STATS is read once, so a pipe will do. OUT is written as blobule-headless writes its outputs
# (scripts/output.sh): only a whole picture replaces it, and a device or a pipe is written
# through. Any failure is one "plot.sh:" line and status 2, with OUT as it was.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/output.sh
source "$root/scripts/output.sh"
header=frame,alive,mass_total,mass_max,food,eaten,resurrected,food_eaten,food_spawned

fail() {
    echo "plot.sh: $*" >&2
    exit 2
}
[ $# -eq 2 ] || fail "usage: scripts/plot.sh STATS.csv OUT.png"
stats=$1
out=$2
work=
trap 'outputs_abandon; [ -z "$work" ] || rm -rf -- "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
input_add "$stats"
output_add "$out"
outputs_check
work=$(mktemp -d)

# gnuplot sees only names of this script's own, in its own folder: it takes a name that
# starts with "<" for a command to run.
status=0
input_copy "$stats" "$work/run.csv" "$header"$'\n' || status=$?
[ "$status" -ne 1 ] || fail "cannot read $stats: $output_error"
[ "$status" -ne 3 ] || fail "$stats is not a file of blobule-headless --stats"
[ "$(head -n 2 "$work/run.csv" | wc -l)" -ge 2 ] || fail "$stats holds no frame"

bash "$root/scripts/deps.sh" gnuplot-nox || fail "cannot install gnuplot-nox"
if ! (cd "$work" && gnuplot -c /dev/stdin >plot.png 2>gnuplot.log) <<'PLOT'; then
set terminal pngcairo size 1200,600 font ",11"
set output
set datafile separator comma
set datafile columnheaders
set xlabel "frame"
set ylabel "live cells, largest mass"
set y2label "food (full slots)"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
set key outside top center horizontal
set grid
plot "run.csv" using 1:2 with lines lw 2 lc rgb "#1f77b4" title "live cells", \
     "run.csv" using 1:4 with lines lw 2 lc rgb "#2ca02c" title "largest mass", \
     "run.csv" using 1:5 axes x1y2 with lines lw 2 lc rgb "#d62728" title "food"
PLOT
    # gnuplot's last words, on the one line.
    said=$(grep -v '^[[:space:]]*$' "$work/gnuplot.log" | tail -n 1 | tr -s '[:space:]' ' ')
    fail "gnuplot could not draw $stats: ${said:-it failed}"
fi
png_complete "$work/plot.png" || fail "gnuplot drew no whole picture of $stats"
output_write 0 "$work/plot.png" || fail "cannot write $out: $output_error"
outputs_commit || fail "$output_error"
