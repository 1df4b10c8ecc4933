#!/usr/bin/env bash
# What checkpoints cost a run: blobule-headless on the 4K world (3840 x 2160, 20000 cells, 8
# workers) for FRAMES frames (1001: ten checkpoints fall within the run, the last frame's save
# being the final one), without and with --save-every 100, in turn RUNS times; the frames/s of
# each (the runner's own line, which times the frames alone, checkpoints included) and the ratio
# of each pair, then the medians. The checkpoints go to a folder of the script's own in TMPDIR
# (/tmp), removed at the end.
#   bash scripts/save_cost.sh HEADLESS [RUNS] [FRAMES]
set -euo pipefail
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
