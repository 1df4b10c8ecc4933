#!/usr/bin/env bash
# Whole runs of blobule-headless at the edges of what the command line accepts, each under a
# watchdog; every state file must keep the rules that state_check knows.
#   stress_test.sh <blobule-headless> <state_check>
set -euo pipefail

headless=${1:?usage: stress_test.sh <blobule-headless> <state_check>}
state_check=${2:?usage: stress_test.sh <blobule-headless> <state_check>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | frames | width height seed initial_food prob_change_dir prob_resurrection
#                 prob_new_food freq workers cells [| command to run it under]
cases=(
    "smallest board, one cell        |500|16 9 1 0.5 0.5 0.5 0.5 30 1 1"
    "smallest board, many cells      |100|16 9 2 0.5 0.5 0.5 0.5 30 8 400"
    "full grid at start              |200|320 180 3 1 0.1 0.05 1 30 4 50"
    "every dead cell back each frame |100|200 120 4 0.05 0.2 100 0.5 30 4 300"
    "new food always, board covered  |100|64 36 5 1 0.5 1 1 30 4 200"
    "as many cells as workers        |300|100 100 6 0.1 0.5 0.5 0.5 30 16 16"
    "8 workers, 300 cells            |300|400 300 7 0.05 0.1 0.2 0.5 30 8 300"
    "64 workers                      |200|400 300 8 0.05 0.2 0.2 0.5 30 64 640"
    "20000 cells                     |3|1920 1080 9 0.01 0.1 0.01 0.5 30 8 20000"
    "tall board 16 x 100000          |80|16 100000 10 0.3 0.2 0.05 0.5 30 4 2000"
    "extreme seed and freq, 1 worker |2000|40 30 -2147483648 0.2 1 0.5 1 2147483647 1 30"
    "2 workers on one core           |300|400 300 7 0.05 0.1 0.2 0.5 30 2 300|taskset -c 0"
    "9 workers on two cores          |300|640 360 3 0.05 0.1 0.2 0.5 30 9 900|taskset -c 0,1"
    "64 workers on one core          |50|400 300 8 0.05 0.2 0.2 0.5 30 64 640|taskset -c 0"
)

failed_nb=0
for c in "${cases[@]}"; do
    IFS='|' read -r name frames world under <<<"$c"
    read -ra args <<<"$world"
    read -ra prefix <<<"${under:-}"
    start=$(date +%s%N)
    status=0
    timeout 300 ${prefix[@]+"${prefix[@]}"} "$headless" --frames "$frames" --state "$work/state" "${args[@]}" \
        >"$work/out" 2>"$work/err" || status=$?
    seconds=$((($(date +%s%N) - start) / 10000000))
    seconds=$((seconds / 100)).$(printf '%02d' $((seconds % 100)))
    result=""
    if ((status == 124)); then
        result="FAIL: still running after 300 s"
    elif ((status != 0)) || [[ -s $work/err ]]; then
        result="FAIL: status $status, stderr: $(head -c 2000 "$work/err")"
    elif ! grep -Eq "^$frames frames in [0-9.]+ s: [0-9.]+ frames/s$" "$work/out"; then
        result="FAIL: stdout: $(cat "$work/out")"
    elif ! result=$("$state_check" "$work/state" "$frames" "${args[@]}" 2>&1); then
        result="FAIL: $result"
    fi
    [[ $result != FAIL* ]] || failed_nb=$((failed_nb + 1))
    printf '%s | %5s frames | %7s s | %s\n' "$name" "$frames" "$seconds" "$result"
done
((failed_nb == 0)) || {
    echo "FAIL: $failed_nb of ${#cases[@]} runs"
    exit 1
}
echo PASS
