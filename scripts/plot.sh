#!/usr/bin/env bash
# Draws the figures that blobule-headless --stats wrote: the live cells and the largest mass on
# the left axis, the food on the right one, over the frames, as a PNG.
#   bash scripts/plot.sh STATS.csv OUT.png
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
header=frame,alive,mass_total,mass_max,food,eaten,resurrected,food_eaten,food_spawned

fail() {
    echo "plot.sh: $*" >&2
    exit 2
}
[ $# -eq 2 ] || fail "usage: scripts/plot.sh STATS.csv OUT.png"
stats=$1
out=$2
[ -r "$stats" ] || fail "cannot read $stats"
[ "$(head -n 1 "$stats")" = "$header" ] || fail "$stats is not a file of blobule-headless --stats"
[ "$(head -n 2 "$stats" | wc -l)" -ge 2 ] || fail "$stats holds no frame"
: 2>/dev/null >"$out" || fail "cannot write $out"

bash "$root/scripts/deps.sh" gnuplot-nox
gnuplot -c /dev/stdin "$stats" "$out" <<'PLOT'
set terminal pngcairo size 1200,600 font ",11"
set output ARG2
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
plot ARG1 using 1:2 with lines lw 2 lc rgb "#1f77b4" title "live cells", \
     ARG1 using 1:4 with lines lw 2 lc rgb "#2ca02c" title "largest mass", \
     ARG1 using 1:5 axes x1y2 with lines lw 2 lc rgb "#d62728" title "food"
PLOT
[ -s "$out" ] || fail "gnuplot wrote no $out"
