#!/usr/bin/env bash
# Draws a few frames of a trace that blobule-headless --trace wrote, as a PNG: one row per
# thread, time across, each step a box in its own colour and each wait a grey one.
#   bash scripts/trace_plot.sh TRACE.json OUT.png [FIRST_FRAME [FRAMES]]
# FIRST_FRAME defaults to 1 and FRAMES to 3. It reads the trace as blobule-headless writes it,
# one event a line.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/trace_plot.sh TRACE.json OUT.png [FIRST_FRAME [FRAMES]]
Draws a few frames of a blobule-headless --trace file as a PNG: a row per thread, each step a
box in its own colour and each wait a grey one.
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
trace_read "$work/trace.json" >"$work/events"

# One line per box: the middle and half the length in ms from the first box's start, the
# thread's row, the colour; and the rows' names, display first, each as a gnuplot string.
awk -F '\t' -v first="$first" -v last="$last" -v boxes="$work/boxes" \
    -v rows="$work/rows" -v steps="$work/steps" -v labels="$work/labels" "$trace_frame_awk"'
# A gnuplot string that holds s as it is: single quotes undo nothing but a doubled quote.
function quoted(s) {
    gsub(/'"'"'/, "'"'"''"'"'", s)
    return "'"'"'" s "'"'"'"
}
BEGIN {
    split("1f77b4 2ca02c d62728 9467bd 8c564b ff7f0e e377c2 17becf bcbd22 7f7f7f", palette, " ")
}
$1 == "thread" {
    names[$2 + 0] = $3
}
$1 == "slice" {
    frame = $5
    if (frame_before(frame, first) || frame_before(last, frame))
        next
    n++
    box_ts[n] = $3 / 1000
    box_dur[n] = $4 / 1000
    box_tid[n] = $2 + 0
    box_name[n] = $7
    box_wait[n] = $6 == "wait"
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
        printf "%d %s\n", tid, quoted(tid in names ? names[tid] : "thread " tid) > rows
    for (i = 1; i <= steps_nb; i++)
        printf "0x%s %s\n", colours[order[i]], quoted(order[i]) > steps
    printf "0xd9d9d9 %s\n", quoted("waits") > steps
    for (frame in frame_start)
        printf "set label \"frame %s\" at %.6f, 0.3 left front font \",9\"\n", frame,
            frame_start[frame] - start > labels
}' "$work/events" || fail "$trace holds no event of frames $first to $last"

rows_nb=$(wc -l <"$work/rows")
ytics=$(awk '{ name = $0; sub(/^[0-9]+ /, "", name); printf "%s%s %s", (NR > 1 ? ", " : ""), name, $1 }' "$work/rows")
legend=$(awk '{ colour = $1; name = $0; sub(/^[^ ]+ /, "", name)
    printf ", NaN with boxes fs solid 1.0 border lc rgb \"#555555\" fc rgb %s title %s", colour, name }' "$work/steps")
height=$((160 + 28 * rows_nb))

bash "$root/scripts/deps.sh" gnuplot-nox || fail "cannot install gnuplot-nox"
# gnuplot reads only what this script wrote, by names of its own, and writes to its stdout.
if ! (cd "$work" && gnuplot >plot.png 2>gnuplot.log) <<PLOT; then
set terminal pngcairo size 1600,$height font ",11" noenhanced
set output
set xlabel "ms from the first step shown (frames $first to $last)"
set ytics ($ytics) nomirror
set yrange [$rows_nb + 0.6:0.1]
set xrange [0:*]
set autoscale xfixmax
set grid xtics
set key outside top center horizontal
set style fill solid 1.0 border lc rgb "#555555"
load "labels"
plot "boxes" using 1:3:2:(0.38):4 with boxxyerror fc rgb variable notitle$legend
PLOT
    said=$(grep -v '^[[:space:]]*$' "$work/gnuplot.log" | tail -n 1 | tr -s '[:space:]' ' ')
    fail "gnuplot could not draw $trace: ${said:-it failed}"
fi
png_complete "$work/plot.png" || fail "gnuplot drew no whole picture of $trace"
output_write 0 "$work/plot.png" || fail "cannot write $out: $output_error"
outputs_commit || fail "$output_error"
