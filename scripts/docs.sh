#!/usr/bin/env bash
# Regenerates the figures of docs/ that the README shows, over the tracked files:
#   bash scripts/docs.sh [plot|scaling|trace|branches|explore|question]...  (all when none is named)
# plot: docs/plot.png, from the README's plot example. scaling: docs/scaling.csv, .png and .txt,
# the scaling table of scripts/bench.sh (BLOBULE_SCALING_RUNS and BLOBULE_BASELINE as there).
# trace: docs/trace.png, frames 200 to 202 of the README's trace example. branches:
# docs/branches.png, the README's warm-up and the 30 branches a sweep takes from it. explore:
# docs/explore.png, blobule-explore's window on the plot example's world at frame 200, its panels
# shown and its largest cell inspected, on a virtual X server. question: docs/question.csv and
# docs/question.png, the summary of the experiment of docs/experiments.md and its plot (the
# experiment as that page's example writes it). Each file is made aside and
# replaces its tracked copy only once all of them are complete (scripts/output.sh).
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/docs.sh [plot|scaling|trace|branches|explore|question]...
Regenerates the figures of docs/ (all of them when none is named); each replaces its tracked
copy only once all named are complete.
  plot                  docs/plot.png, the README's plot example
  scaling               docs/scaling.csv, .png and .txt, the scaling table of bench.sh
  trace                 docs/trace.png, frames 200 to 202 of the trace example
  branches              docs/branches.png, a warm-up and the 30 branches taken from it
  explore               docs/explore.png, blobule-explore's window, on a virtual X server
  question              docs/question.csv and docs/question.png, the experiment's summary
Example:
  bash scripts/docs.sh plot trace
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/output.sh
source "$root/scripts/output.sh"
# shellcheck source=scripts/presets.sh
source "$root/scripts/presets.sh"

fail() {
    echo "docs.sh: $*" >&2
    exit 2
}
[ $# -gt 0 ] || set -- plot scaling trace branches explore question
made=()
for what in "$@"; do
    case $what in
    plot) made+=(plot.png) ;;
    scaling) made+=(scaling.csv scaling.png scaling.txt) ;;
    trace) made+=(trace.png) ;;
    branches) made+=(branches.png) ;;
    explore) made+=(explore.png) ;;
    question) made+=(question.csv question.png) ;;
    *) fail "nothing named '$what' (plot, scaling, trace, branches, explore, question)" ;;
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

# The explorer paused at frame 200 of the plot example's world (which every run reaches alike),
# its graph, its threads panel and its parameters panel shown and the cell of the largest mass
# inspected, then its window's picture: explore_shot BUILD WORK, on a display.
explore_shot() {
    local world=(1280 720 5 0.002 0.01 0.005 0.6 30 1 150) win cell x y
    "$1/blobule-explore" --paused --save-dir "$2" "${world[@]}" 2>"$2/explore.err" &
    for _ in $(seq 50); do
        win=$(xdotool search --onlyvisible --name '^Blobule explorer$' | head -n 1)
        [[ -n $win ]] && break
        sleep 0.2
    done
    [[ -n $win ]] || { echo "docs.sh: no explorer window" >&2; return 1; }
    sleep 0.5
    xdotool windowfocus --sync "$win"
    xdotool key --repeat 200 --delay 20 n
    "$1/blobule-headless" --frames 200 --state "$2/state" "${world[@]}" >/dev/null
    # The live cell of the largest mass, and of those the highest id, which is drawn on top.
    cell=$(awk '$1 == "cell" && $3 == 1 && $7 >= mass { mass = $7; at = $4 " " $5 }
                END { print at }' "$2/state")
    read -r x y <<<"$cell"
    # The window shows the 1280 x 720 board at 0.8 of the screen's 1280 x 720.
    xdotool mousemove --window "$win" "$(((x * 4 + 2) / 5))" "$(((y * 4 + 2) / 5))" click 1
    xdotool key g t l
    sleep 1
    import -window "$win" "$2/explore.png"
    xdotool key q
    wait
}

for what in "$@"; do
    case $what in
    plot)
        bash scripts/headless.sh --frames 2000 --stats "$work/run.csv" \
            1280 720 5 0.002 0.01 0.005 0.6 30 1 150
        bash scripts/plot.sh "$work/run.csv" "$work/plot.png"
        ;;
    scaling)
        bash scripts/deps.sh --preset bench gnuplot-nox
        preset_configure bench -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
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
    question)
        # The experiment file as the page's example writes it, between its <<'EOF' and EOF.
        awk '/<<.EOF.$/ { inside = 1; next } /^EOF$/ { inside = 0 } inside' docs/experiments.md \
            >"$work/question.toml"
        [ -s "$work/question.toml" ] || fail "docs/experiments.md writes no experiment file"
        # The sweep's own program: BLOBULE_HEADLESS, or the one it builds.
        bash scripts/sweep.sh --summary "$work/question.csv" "$work/question.toml" "$work/question-runs.csv"
        bash scripts/plot.sh --x prob_resurrection "$work/question.csv" "$work/question.png"
        ;;
    explore)
        bash scripts/deps.sh --preset run xvfb xdotool imagemagick x11-utils
        preset_configure run -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
        cmake --build --preset run --target blobule-explore blobule-headless
        xvfb-run -a -s "-screen 0 1280x720x24" bash -c "$(declare -f explore_shot); explore_shot \
            '$root/build-run' '$work'"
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
