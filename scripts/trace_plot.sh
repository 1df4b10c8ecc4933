#!/usr/bin/env bash
# Draws a few frames of a trace that blobule-headless --trace wrote, as a PNG: one row per
# thread, time across, each step a box in its own colour and each wait a grey one.
#   bash scripts/trace_plot.sh TRACE.json OUT.png [FIRST_FRAME [FRAMES]]
# FIRST_FRAME defaults to 1 and FRAMES to 3. It reads the trace as blobule-headless writes it,
# one event a line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "trace_plot.sh: $*" >&2
    exit 2
}
[ $# -ge 2 ] && [ $# -le 4 ] || fail "usage: scripts/trace_plot.sh TRACE.json OUT.png [FIRST_FRAME [FRAMES]]"
trace=$1
out=$2
first=${3:-1}
frames=${4:-3}
[[ $first =~ ^[0-9]+$ && $frames =~ ^[0-9]+$ && $frames -ge 1 ]] ||
    fail "FIRST_FRAME and FRAMES are whole numbers, FRAMES at least 1"
[ -r "$trace" ] || fail "cannot read $trace"
[ "$(head -c 40 "$trace")" = '{"displayTimeUnit":"ms","traceEvents":[' ] ||
    fail "$trace is not a file of blobule-headless --trace"
: 2>/dev/null >"$out" || fail "cannot write $out"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One line per box: the middle and half the length in ms from the first box's start, the
# thread's row, the colour, the name; and the rows' names, display first.
awk -v first="$first" -v last="$((first + frames - 1))" -v boxes="$work/boxes" \
    -v rows="$work/rows" -v steps="$work/steps" -v labels="$work/labels" '
function field(key,   at, rest) {
    at = index($0, "\"" key "\":")
    if (at == 0)
        return ""
    rest = substr($0, at + length(key) + 3)
    if (substr(rest, 1, 1) == "\"")
        return substr(rest, 2, index(substr(rest, 2), "\"") - 1)
    match(rest, /^-?[0-9.]+/)
    return substr(rest, 1, RLENGTH)
}
BEGIN {
    split("1f77b4 2ca02c d62728 9467bd 8c564b ff7f0e e377c2 17becf bcbd22 7f7f7f", palette, " ")
}
field("ph") == "M" && field("name") == "thread_name" {
    # The name follows the key "name" a second time, inside args.
    line = $0
    sub(/.*"args":\{"name":"/, "", line)
    sub(/"\}\}.*/, "", line)
    names[field("tid") + 0] = line
}
field("ph") == "X" {
    frame = field("frame") + 0
    if (frame < first || frame > last)
        next
    n++
    box_ts[n] = field("ts") / 1000
    box_dur[n] = field("dur") / 1000
    box_tid[n] = field("tid") + 0
    box_name[n] = field("name")
    box_wait[n] = field("cat") == "wait"
    if (n == 1 || box_ts[n] < start)
        start = box_ts[n]
    if (!(frame in frame_start) || box_ts[n] < frame_start[frame])
        frame_start[frame] = box_ts[n]
    if (!box_wait[n] && (!(box_name[n] in step_start) || box_ts[n] < step_start[box_name[n]]))
        step_start[box_name[n]] = box_ts[n]
    if (box_tid[n] > tid_max)
        tid_max = box_tid[n]
}
END {
    if (n == 0)
        exit 3
    # The steps in the order they first start, each with the next colour of the palette.
    for (name in step_start)
        order[++steps_nb] = name
    for (i = 2; i <= steps_nb; i++)
        for (j = i; j > 1 && step_start[order[j]] < step_start[order[j - 1]]; j--) {
            swap = order[j]; order[j] = order[j - 1]; order[j - 1] = swap
        }
    for (i = 1; i <= steps_nb; i++)
        colours[order[i]] = palette[(i - 1) % 10 + 1]
    for (i = 1; i <= n; i++)
        printf "%.6f %.6f %d 0x%s\n", box_ts[i] - start + box_dur[i] / 2, box_dur[i] / 2,
            box_tid[i], box_wait[i] ? "d9d9d9" : colours[box_name[i]] > boxes
    for (tid = 1; tid <= tid_max; tid++)
        printf "%d \"%s\"\n", tid, (tid in names ? names[tid] : "thread " tid) > rows
    for (i = 1; i <= steps_nb; i++)
        printf "0x%s \"%s\"\n", colours[order[i]], order[i] > steps
    printf "0xd9d9d9 \"waits\"\n" > steps
    for (frame in frame_start)
        printf "set label \"frame %d\" at %.6f, 0.3 left front font \",9\"\n", frame,
            frame_start[frame] - start > labels
}' "$trace" || fail "$trace holds no event of frames $first to $((first + frames - 1))"

rows_nb=$(wc -l <"$work/rows")
ytics=$(awk '{ name = $0; sub(/^[0-9]+ /, "", name); printf "%s%s %s", (NR > 1 ? ", " : ""), name, $1 }' "$work/rows")
legend=$(awk '{ colour = $1; name = $0; sub(/^[^ ]+ /, "", name)
    printf ", NaN with boxes fs solid 1.0 border lc rgb \"#555555\" fc rgb %s title %s", colour, name }' "$work/steps")
height=$((160 + 28 * rows_nb))

bash "$root/scripts/deps.sh" gnuplot-nox
gnuplot <<PLOT
set terminal pngcairo size 1600,$height font ",11"
set output "$out"
set xlabel "ms from the first step shown (frames $first to $((first + frames - 1)))"
set ytics ($ytics) nomirror
set yrange [$rows_nb + 0.6:0.1]
set xrange [0:*]
set autoscale xfixmax
set grid xtics
set key outside top center horizontal
set style fill solid 1.0 border lc rgb "#555555"
load "$work/labels"
plot "$work/boxes" using 1:3:2:(0.38):4 with boxxyerror fc rgb variable notitle$legend
PLOT
[ -s "$out" ] || fail "gnuplot wrote no $out"
