#!/usr/bin/env bash
# How frames/s grows with the workers: blobule-headless on four worlds, for 1, 2, 4, 8, 12 and 14
# workers (those the cores allow) and as many as there are cores, each the median of several runs
# taken in turn, with the speed-up over one worker; a CSV of the figures and a PNG plot of them
# (gnuplot).
#   bash scripts/scaling.sh HEADLESS OUT.csv OUT.png [RUNS] [BASELINE_HEADLESS]
# With a baseline program, every run of it alternates with the same run of HEADLESS, and the
# table gives both, with the ratio of each to the baseline's one worker. OUT.csv and OUT.png are
# written as blobule-headless writes its outputs (scripts/output.sh), once both are complete.
# shellcheck disable=SC2031 # the work of rates.sh's window_cpu_target is a local of its own
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/scaling.sh HEADLESS OUT.csv OUT.png [RUNS] [BASELINE_HEADLESS]
How frames/s grows with the workers on four worlds: a CSV of the figures and their plot.
  HEADLESS              the blobule-headless to measure
  OUT.csv OUT.png       the table and its plot, written once both are complete
  RUNS                  runs per point, the median taken (5)
  BASELINE_HEADLESS     another blobule-headless, each of its runs alternating with HEADLESS's
Example:
  bash scripts/scaling.sh build/blobule-headless scaling.csv scaling.png 3
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/output.sh
source "$root/scripts/output.sh"

fail() {
    echo "scaling.sh: $*" >&2
    exit 2
}
[ $# -ge 3 ] && [ $# -le 5 ] ||
    fail "usage: scripts/scaling.sh HEADLESS OUT.csv OUT.png [RUNS] [BASELINE_HEADLESS]"
headless=$1
csv=$2
png=$3
runs=${4:-5}
baseline=${5:-}
[ -x "$headless" ] || fail "$headless is not a program"
[ -z "$baseline" ] || [ -x "$baseline" ] || fail "$baseline is not a program"
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail "RUNS is a whole number above 0, not $runs"
work=
trap 'outputs_abandon; [ -z "$work" ] || rm -rf -- "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
output_add "$csv"
output_add "$png"
input_add "$headless"
[ -z "$baseline" ] || input_add "$baseline"
outputs_check
work=$(mktemp -d)

# name | frames | the ten arguments, W standing for the workers
worlds=(
    "README example|3000|800 450 0 0.001 0.01 0.05 0.1 30 W 10"
    "HD 5000 cells|300|1920 1080 7 0.01 0.01 1 0.5 30 W 5000"
    "4K 30 frames|30|3840 2160 11 0.01 0.01 1 0.5 30 W 20000"
    "4K 300 frames|300|3840 2160 11 0.01 0.01 1 0.5 30 W 20000"
)
cores=$(nproc)
workers_list=()
for workers in 1 2 4 8 12 14; do
    ((workers > cores)) || workers_list+=("$workers")
done
[[ " ${workers_list[*]} " == *" $cores "* ]] || workers_list+=("$cores")
programs=("$headless")
[ -z "$baseline" ] || programs=("$baseline" "$headless")

# shellcheck source=scripts/rates.sh
source "$root/scripts/rates.sh"

echo "world,program,workers,frames_per_s,speedup" >"$work/scaling.csv"
printf '%-16s %-9s' "world" "program"
printf ' %9s' "${workers_list[@]/#/W=}"
printf '   speed-up over the first line'"'"'s W=1\n'
for entry in "${worlds[@]}"; do
    IFS='|' read -r name frames world <<<"$entry"
    read -ra args <<<"$world"
    declare -A samples=()
    cells=${args[-1]}
    for ((run = 0; run < runs; run++)); do
        for workers in "${workers_list[@]}"; do
            ((workers <= cells)) || continue  # a world needs a cell a worker at least
            for p in "${!programs[@]}"; do
                samples[$p,$workers]+="$(rate "${programs[$p]}" "$frames" "$workers" "${args[@]}") "
            done
        done
    done
    base_rate=""
    for p in "${!programs[@]}"; do
        label=$([ ${#programs[@]} -eq 2 ] && [ "$p" -eq 0 ] && echo baseline || echo this)
        line=$(printf '%-16s %-9s' "$name" "$label")
        ratios=""
        for workers in "${workers_list[@]}"; do
            if ((workers > cells)); then
                line+=$(printf ' %9s' -)
                ratios+=" -"
                continue
            fi
            value=$(median <<<"${samples[$p,$workers]}")
            [ -n "$base_rate" ] || base_rate=$value
            ratio=$(awk -v a="$value" -v b="$base_rate" 'BEGIN {printf "%.2f", a / b}')
            line+=$(printf ' %9.1f' "$value")
            ratios+=" ${ratio}x"
            echo "$name,$label,$workers,$value,$ratio" >>"$work/scaling.csv"
        done
        echo "$line  $ratios"
    done
    unset samples
done

bash "$root/scripts/deps.sh" gnuplot-nox || fail "cannot install gnuplot-nox"
# gnuplot reads and writes only files of this script's own.
if ! (cd "$work" && gnuplot -c /dev/stdin scaling.csv "$cores" "${#programs[@]}" >scaling.png \
    2>gnuplot.log) <<'PLOT'; then
set terminal pngcairo size 1000,600 font ",11"
set output
set datafile separator comma
set title sprintf("blobule-headless, frames/s against workers (%s cores)", ARG2)
set xlabel "workers"
set ylabel "frames/s"
set logscale xy 2
set grid
set key outside right
worlds = "'README example' 'HD 5000 cells' '4K 30 frames' '4K 300 frames'"
if (ARG3 == 2) {
    plot for [i = 1:4] ARG1 using (strcol(1) eq word(worlds, i) && strcol(2) eq "this" ? $3 : 1/0):4 \
             with linespoints lw 2 pt 7 lc i title word(worlds, i), \
         for [i = 1:4] ARG1 using (strcol(1) eq word(worlds, i) && strcol(2) eq "baseline" ? $3 : 1/0):4 \
             with linespoints lw 1 dt 2 pt 6 lc i title word(worlds, i)." (before)"
} else {
    plot for [i = 1:4] ARG1 using (strcol(1) eq word(worlds, i) ? $3 : 1/0):4 \
             with linespoints lw 2 pt 7 lc i title word(worlds, i)
}
PLOT
    said=$(grep -v '^[[:space:]]*$' "$work/gnuplot.log" | tail -n 1 | tr -s '[:space:]' ' ')
    fail "gnuplot could not draw the table: ${said:-it failed}"
fi
png_complete "$work/scaling.png" || fail "gnuplot drew no whole picture of the table"
output_write 0 "$work/scaling.csv" || fail "cannot write $csv: $output_error"
output_write 1 "$work/scaling.png" || fail "cannot write $png: $output_error"
outputs_commit || fail "$output_error"
