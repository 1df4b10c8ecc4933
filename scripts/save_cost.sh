#!/usr/bin/env bash
# What checkpoints cost a run: blobule-headless on the 4K world (3840 x 2160, 20000 cells, 8
# workers) for FRAMES frames (1001: ten checkpoints fall within the run, the last frame's save
# being the final one), without and with --save-every 100, in turn RUNS times; the frames/s of
# each (the runner's own line, which times the frames alone, checkpoints included) and the ratio
# of each pair, then the medians. Then what checkpoints add within a run, where the machine's
# load weighs on both kinds of frame alike, from its trace: the time of each checkpoint's frame
# and of the frame after it (which the checkpoint's file reaches into) over the run's median
# frame, summed, as a share of the run; and the same frames of a run without checkpoints, which
# shows the measure's own noise. The files go to a folder of the script's own in TMPDIR (/tmp),
# removed at the end.
#   bash scripts/save_cost.sh HEADLESS [RUNS] [FRAMES]
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/save_cost.sh HEADLESS [RUNS] [FRAMES]
What checkpoints cost a run: the 4K world without and with --save-every 100, in turn, and
what the checkpoints add within a run, from its trace.
  HEADLESS              the blobule-headless to measure
  RUNS                  pairs of runs (10)
  FRAMES                frames per run (1001)
Example:
  bash scripts/save_cost.sh build/blobule-headless 4
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "save_cost.sh: $*" >&2
    exit 2
}
{ [ $# -ge 1 ] && [ $# -le 3 ]; } || fail "usage: scripts/save_cost.sh HEADLESS [RUNS] [FRAMES]"
headless=$1
runs=${2:-10}
frames=${3:-1001}
[ -x "$headless" ] || fail "$headless is not a program"
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail "RUNS is a whole number above 0, not $runs"
[[ $frames =~ ^[1-9][0-9]*$ ]] || fail "FRAMES is a whole number above 0, not $frames"

# shellcheck source=scripts/rates.sh
source "$root/scripts/rates.sh"
# shellcheck source=scripts/trace_read.sh
source "$root/scripts/trace_read.sh"

folder=$(mktemp -d "${TMPDIR:-/tmp}/blobule-save-cost.XXXXXX")
trap 'rm -rf "$folder"' EXIT
world=(3840 2160 11 0.01 0.01 1 0.5 30 W 20000)
checkpoints=(--save "$folder/world" --save-every 100)

printf '%10s %14s %8s\n' "plain" "checkpointed" "ratio"
plain_all="" saved_all="" ratios=""
for ((run = 0; run < runs; run++)); do
    plain=$(rate "$headless" "$frames" 8 "${world[@]}")
    saved=$(rate "$headless" "$frames" 8 "${checkpoints[@]}" "${world[@]}")
    ratio=$(awk -v a="$saved" -v b="$plain" 'BEGIN {printf "%.4f", a / b}')
    printf '%10s %14s %8s\n' "$plain" "$saved" "$ratio"
    plain_all+="$plain " saved_all+="$saved " ratios+="$ratio "
done
printf '%10s %14s %8s   (medians; frames/s, %s frames a run)\n' "$(median <<<"$plain_all")" \
    "$(median <<<"$saved_all")" "$(median <<<"$ratios")" "$frames"

# Each frame's time on the display thread in the trace of a run with the given options, from the
# start of its first step to the next's; the time of the frames of checkpoints and of the frames
# after them over the median frame, summed.
excess() {
    local what=$1
    shift
    "$headless" --frames "$frames" "$@" --trace "$folder/trace.json" "${world[@]/#W/8}" >/dev/null
    trace_read "$folder/trace.json" | awk -F '\t' '
    $1 == "thread" && $3 ~ /^display/ { display = $2 }
    $1 == "slice" && $2 == display && (!($5 in start) || $3 < start[$5]) { start[$5] = $3 }
    END {
        for (f in start)
            if ((f + 1) in start)
                print f, start[f + 1] - start[f]
    }' >"$folder/frames"
    [ -s "$folder/frames" ] || fail "the trace of the run holds no frame of the display thread"
    local typical
    typical=$(cut -d ' ' -f 2 "$folder/frames" | median)
    awk -v typical="$typical" -v what="$what" '
    { total += $2 }
    $1 % 100 == 0 || ($1 % 100 == 1 && $1 > 1) { excess += $2 - typical; n++ }
    END {
        printf "%s: those %d frames take %.1f ms more than the median frame (%.0f us), ", what,
            n, excess / 1000, typical
        printf "%.2f%% of the run (%.0f ms)\n", 100 * excess / total, total / 1000
    }' "$folder/frames"
}
echo "within one run, the frames of the checkpoints and the frames after them:"
excess "with --save-every 100" "${checkpoints[@]}"
excess "without, the same frames"
