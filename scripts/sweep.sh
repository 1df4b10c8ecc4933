#!/usr/bin/env bash
# Runs blobule-headless once for every line of a grid file, several runs at a time with GNU
# parallel, and gathers one CSV row per line, in the grid's order.
#   bash scripts/sweep.sh GRID OUT.csv [JOBS [OPTIONS OF PARALLEL...]]
# A grid line is the frames and then the ten arguments of blobule, separated by spaces; blank
# lines and lines starting with # are skipped. A row holds the line, the run's exit status, its
# frames per second and its last row of --stats figures (empty when it ran no frame, and every
# figure empty when the run failed). Options after JOBS go to parallel as they are, such as
# --sshlogin to spread the runs over other machines. BLOBULE_HEADLESS names the program to run
# (default: build/blobule-headless, built when missing); it must lie at that path on every
# machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "sweep.sh: $*" >&2
    exit 2
}
[ $# -ge 2 ] || fail "usage: scripts/sweep.sh GRID OUT.csv [JOBS [OPTIONS OF PARALLEL...]]"
grid=$1
out=$2
jobs=${3:-$(nproc)}
shift $(($# < 3 ? $# : 3))
[ -r "$grid" ] || fail "cannot read $grid"
[[ $jobs =~ ^[1-9][0-9]*$ ]] || fail "JOBS is a whole number above 0, not $jobs"
: 2>/dev/null >"$out" || fail "cannot write $out"

bash "$root/scripts/deps.sh" parallel
headless=${BLOBULE_HEADLESS:-$root/build/blobule-headless}
if [ -z "${BLOBULE_HEADLESS:-}" ] && [ ! -x "$headless" ]; then
    bash "$root/scripts/deps.sh" cmake make g++
    cmake -S "$root" -B "$root/build" >/dev/null
    cmake --build "$root/build" -j "$jobs" --target blobule-headless >/dev/null
fi

# One run, on whichever machine parallel picks: its row on stdout. The line is split on blanks
# with globbing off; a row always has the line's first eleven fields, so that a short or long
# line still gives a row of the right shape.
# shellcheck disable=SC2016
run_one='
set -f
headless=$1
fields=($2)
work=$(mktemp -d)
trap "rm -rf \"\$work\"" EXIT
status=0
"$headless" --frames "${fields[@]:0:1}" --stats "$work/stats.csv" "${fields[@]:1}" \
    >"$work/out" 2>"$work/err" || status=$?
if [ -s "$work/err" ]; then
    { printf "sweep.sh: line \"%s\": " "$2"; grep -m 1 . "$work/err"; } >&2
fi
row=()
for k in $(seq 0 10); do
    row+=("${fields[$k]:-}")
done
rate=
figures=,,,,,,,
if [ "$status" -eq 0 ]; then
    rate=$(sed -n "s/.* s: \([0-9.]*\) frames\/s$/\1/p" "$work/out")
    last=$(tail -n +2 "$work/stats.csv" | tail -n 1)
    [ -z "$last" ] || figures=${last#*,}
fi
(IFS=,; printf "%s,%s,%s,%s\n" "${row[*]}" "$status" "$rate" "$figures")
'

{
    echo "frames,width,height,seed,initial_food,prob_change_dir,prob_resurrection,prob_new_food,freq,workers,cells,status,frames_per_s,alive,mass_total,mass_max,food,eaten,resurrected,food_eaten,food_spawned"
    { grep -v -E '^[[:space:]]*(#|$)' "$grid" || true; } |
        parallel --will-cite --keep-order --jobs "$jobs" "$@" -q bash -c "$run_one" _ "$headless" {}
} >"$out"
