#!/usr/bin/env bash
# Draws the figures that blobule-headless --stats wrote: the live cells and the largest mass on
# the left axis, the food on the right one, over the frames, as a PNG.
#   bash scripts/plot.sh STATS.csv OUT.png
# OUT is replaced only by a complete picture: gnuplot draws into a hidden temporary beside it,
# renamed over it once gnuplot has succeeded. Any failure is one "plot.sh:" line and status 2,
# with OUT as it was.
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
[ ! "$out" -ef "$stats" ] || fail "$out is $stats itself: name another file for the picture"
[ ! -d "$out" ] || fail "cannot write $out: it is a directory"
# Through a symbolic link, the file it names is the one replaced.
target=$(readlink -m -- "$out")
dir=$(dirname -- "$target")
[ -d "$dir" ] || fail "cannot write $out: no directory $dir"
temporary=$(mktemp -p "$dir" --suffix=.png ".$(basename -- "$target").XXXXXX" 2>/dev/null) ||
    fail "cannot write $out: cannot create a file in $dir"
trap 'rm -f -- "$temporary"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

bash "$root/scripts/deps.sh" gnuplot-nox || fail "cannot install gnuplot-nox"
log=$(mktemp)
trap 'rm -f -- "$temporary" "$log"' EXIT
if ! gnuplot -c /dev/stdin "$stats" "$temporary" >"$log" 2>&1 <<'PLOT'; then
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
    # gnuplot's last words, on the one line.
    said=$(grep -v '^[[:space:]]*$' "$log" | tail -n 1 | tr -s '[:space:]' ' ')
    fail "gnuplot could not draw $stats: ${said:-it failed}"
fi
[ -s "$temporary" ] || fail "gnuplot drew nothing for $stats"
# A replaced picture keeps its permissions; a new one has the usual mode.
if [ -e "$target" ]; then
    chmod --reference="$target" -- "$temporary" 2>/dev/null || true
else
    chmod "$(printf '%o' $((0666 & ~$(umask))))" -- "$temporary"
fi
mv -f -- "$temporary" "$target" || fail "cannot replace $out"
