#!/usr/bin/env bash
# Regenerates the figures of docs/ that the README shows, over the tracked files:
#   bash scripts/docs.sh [plot|scaling|trace|branches]...     (all of them when none is named)
# plot: docs/plot.png, from the README's plot example. scaling: docs/scaling.csv, .png and .txt,
# the scaling table of scripts/bench.sh (BLOBULE_SCALING_RUNS and BLOBULE_BASELINE as there).
# trace: docs/trace.png, frames 200 to 202 of the README's trace example. branches:
# docs/branches.png, the README's warm-up and the 30 branches a sweep takes from it. Each file
# is made aside and replaces its tracked copy only once all of them are complete
# (scripts/output.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/output.sh
source "$root/scripts/output.sh"

fail() {
    echo "docs.sh: $*" >&2
    exit 2
}
[ $# -gt 0 ] || set -- plot scaling trace branches
made=()
for what in "$@"; do
    case $what in
    plot) made+=(plot.png) ;;
    scaling) made+=(scaling.csv scaling.png scaling.txt) ;;
    trace) made+=(trace.png) ;;
    branches) made+=(branches.png) ;;
    *) fail "nothing named '$what' (plot, scaling, trace, branches)" ;;
    esac
done
work=
trap 'outputs_abandon; [ -z "$work" ] || rm -rf -- "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
for file in "${made[@]}"; do
    output_add "docs/$file"
done
outputs_check
mkdir -p build-docs
work=$(mktemp -d "$root/build-docs/XXXXXX")

for what in "$@"; do
    case $what in
    plot)
        bash scripts/headless.sh --frames 2000 --stats "$work/run.csv" \
            1280 720 5 0.002 0.01 0.005 0.6 30 1 150
        bash scripts/plot.sh "$work/run.csv" "$work/plot.png"
        ;;
    scaling)
        bash scripts/deps.sh --preset bench gnuplot-nox
        cmake --preset bench -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
        cmake --build --preset bench --target blobule-headless
        bash scripts/scaling.sh "$root/build-bench/blobule-headless" "$work/scaling.csv" \
            "$work/scaling.png" "${BLOBULE_SCALING_RUNS:-5}" \
            ${BLOBULE_BASELINE:+"$BLOBULE_BASELINE"} | tee "$work/scaling.txt"
        ;;
    trace)
        bash scripts/headless.sh --frames 300 --trace "$work/run.json" \
            3840 2160 11 0.01 0.01 1 0.5 30 8 20000
        bash scripts/trace_plot.sh "$work/run.json" "$work/trace.png" 200 3
        ;;
    branches)
        bash scripts/headless.sh --frames 1000 --save "$work/warm.world" --stats "$work/warm.csv" \
            1280 720 5 0.002 0.01 0.005 0.6 30 1 150
        echo "1000 resume $work/warm.world 1..30" >"$work/branches.txt"
        BLOBULE_HEADLESS=$root/build-headless/blobule-headless bash scripts/sweep.sh \
            --series "$work/branches.csv" "$work/branches.txt" "$work/branches-end.csv"
        bash scripts/plot.sh "$work/warm.csv" "$work/branches.csv" "$work/branches.png"
        ;;
    esac
done
for k in "${!made[@]}"; do
    output_write "$k" "$work/${made[$k]}" || fail "cannot write docs/${made[$k]}: $output_error"
done
outputs_commit || fail "$output_error"
for file in "${made[@]}"; do
    echo "docs/$file regenerated"
done
