#!/usr/bin/env bash
# The largest waits of each thread in a trace that blobule-headless --trace wrote, and what each
# was waiting for: at every crossing of a barrier, the thread that arrived last holds the others
# back, and a thread that leaves well after that arrival was slow to wake.
#   bash scripts/trace_waits.sh TRACE.json [WAITS [FIRST_FRAME [LAST_FRAME]]]
# For each thread, its WAITS largest waits (default 3) in frames FIRST_FRAME to LAST_FRAME (by
# default all), one line each:
#   <thread> | frame F, wait B, D ms | last in: <thread>, after <step> of S ms | left R ms late
# and a line of its time waiting per frame on average, in all and at each barrier. It reads the
# trace as blobule-headless writes it, one event a line.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/trace_waits.sh TRACE.json [WAITS [FIRST_FRAME [LAST_FRAME]]]
The largest waits of each thread of a blobule-headless --trace file, and what each waited for.
  WAITS                 waits shown per thread (3)
  FIRST_FRAME           the first frame looked at (1)
  LAST_FRAME            the last (0: the trace's last)
Example:
  bash scripts/trace_waits.sh run.json 5
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/output.sh
source "$root/scripts/output.sh"
# shellcheck source=scripts/trace_read.sh
source "$root/scripts/trace_read.sh"

fail() {
    echo "trace_waits.sh: $*" >&2
    exit 2
}
[ $# -ge 1 ] && [ $# -le 4 ] ||
    fail "usage: scripts/trace_waits.sh TRACE.json [WAITS [FIRST_FRAME [LAST_FRAME]]]"
trace=$1
waits=$(trace_frame_read "${2:-3}") || waits=0
[ "$waits" -ge 1 ] || fail "WAITS is a whole number from 1 to $trace_frame_max, not $2"
first=$(trace_frame_read "${3:-1}") ||
    fail "FIRST_FRAME is a whole number from 0 to $trace_frame_max, not $3"
last=$(trace_frame_read "${4:-0}") ||
    fail "LAST_FRAME is a whole number from 0 to $trace_frame_max, not $4"
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
status=0
input_copy "$trace" "$work/trace.json" "$trace_start" || status=$?
[ "$status" -ne 1 ] || fail "cannot read $trace: $output_error"
[ "$status" -ne 3 ] || fail "$trace is not a file of blobule-headless --trace"

# Status 3: the trace holds no wait; 4: none in the frames asked for.
trace_read "$work/trace.json" | awk -F '\t' -v shown="$waits" -v first="$first" -v last="$last" \
    "$trace_frame_awk"'
$1 == "thread" {
    names[$2 + 0] = $3
}
$1 == "slice" {
    tid = $2 + 0
    ts = $3 + 0
    dur = $4 + 0
    frame = $5
    name = $7
    waits_all += $6 == "wait"
    if (frame_before(frame, first) || (last != 0 && frame_before(last, frame)))
        next
    tids[tid] = 1
    if (!(frame in frame_start) || ts < frame_start[frame])
        frame_start[frame] = ts
    if ($6 == "wait") {
        n++
        w_tid[n] = tid; w_frame[n] = frame; w_name[n] = name; w_ts[n] = ts; w_dur[n] = dur
        key = frame SUBSEP name
        if (!(key in release) || ts > release[key]) {
            release[key] = ts
            last_in[key] = tid
            last_step[key] = last_name[tid]
            last_step_dur[key] = last_dur[tid]
        }
        waited[tid] += dur
        if (!(name in barrier_waits))
            barrier_order[++barriers_nb] = name
        barrier_waits[name]++
        waited_at[tid, name] += dur
    }
    last_name[tid] = name
    last_dur[tid] = dur
}
END {
    if (n == 0)
        exit waits_all == 0 ? 3 : 4
    for (frame in frame_start)
        frames_nb++
    # The barriers in the order their crossings end within a frame, on average.
    for (i = 1; i <= n; i++)
        barrier_end[w_name[i]] += (w_ts[i] + w_dur[i] - frame_start[w_frame[i]]) / barrier_waits[w_name[i]]
    for (i = 2; i <= barriers_nb; i++)
        for (j = i; j > 1 && barrier_end[barrier_order[j]] < barrier_end[barrier_order[j - 1]]; j--) {
            swap = barrier_order[j]; barrier_order[j] = barrier_order[j - 1]; barrier_order[j - 1] = swap
        }
    for (tid in tids)
        order[++threads_nb] = tid + 0
    for (i = 2; i <= threads_nb; i++)
        for (j = i; j > 1 && order[j] < order[j - 1]; j--) {
            swap = order[j]; order[j] = order[j - 1]; order[j - 1] = swap
        }
    for (t = 1; t <= threads_nb; t++) {
        tid = order[t]
        who = tid in names ? names[tid] : "thread " tid
        # The thread s largest waits, by selection: a handful out of a few thousand.
        delete taken
        for (k = 1; k <= shown; k++) {
            best = 0
            for (i = 1; i <= n; i++)
                if (w_tid[i] == tid && !(i in taken) && (best == 0 || w_dur[i] > w_dur[best]))
                    best = i
            if (best == 0)
                break
            taken[best] = 1
            key = w_frame[best] SUBSEP w_name[best]
            culprit = last_in[key] in names ? names[last_in[key]] : "thread " last_in[key]
            if (last_in[key] == tid)
                culprit = "itself"
            late = w_ts[best] + w_dur[best] - release[key]
            printf "%s | frame %s, %s, %.3f ms | last in: %s, after %s of %.3f ms | left %.3f ms late\n",
                who, w_frame[best], w_name[best], w_dur[best] / 1000, culprit, last_step[key],
                last_step_dur[key] / 1000, late / 1000
        }
        printf "%s | waiting %.3f ms a frame over %d frames:", who, waited[tid] / 1000 / frames_nb,
            frames_nb
        for (b = 1; b <= barriers_nb; b++)
            if ((tid, barrier_order[b]) in waited_at)
                printf " %s %.3f", barrier_order[b], waited_at[tid, barrier_order[b]] / 1000 / frames_nb
        printf "\n"
    }
}' || status=$?
[ "$status" -ne 4 ] || [ "$last" -ne 0 ] || fail "$trace holds no wait from frame $first on"
[ "$status" -ne 4 ] || fail "$trace holds no wait in frames $first to $last"
[ "$status" -eq 0 ] || fail "$trace holds no wait"
