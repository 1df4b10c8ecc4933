#!/usr/bin/env bash
# How frames/s grows with the workers: blobule-headless on four worlds, for 1, 2, 4, 8, 12 and 14
# workers (those the cores allow) and as many as there are cores, each the median of several runs
# taken in turn, with the speed-up over one worker; a CSV of the figures and a PNG plot of them
# (gnuplot): frames/s, and each line's speed-up over its own one worker beside the ideal.
#   bash scripts/scaling.sh HEADLESS OUT.csv OUT.png [RUNS] [BASELINE_HEADLESS]
#   bash scripts/scaling.sh --plot TABLE.csv OUT.png    (the plot of a table it wrote, again)
# With a baseline program, every run of it alternates with the same run of HEADLESS, and the
# table gives both, with the ratio of each to the baseline's one worker. OUT.csv and OUT.png are
# written as blobule-headless writes its outputs (scripts/output.sh), once both are complete.
# shellcheck disable=SC2031 # the work of rates.sh's window_cpu_target is a local of its own
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/scaling.sh HEADLESS OUT.csv OUT.png [RUNS] [BASELINE_HEADLESS]
       scripts/scaling.sh --plot TABLE.csv OUT.png
How frames/s grows with the workers on four worlds: a CSV of the figures and their plot, frames/s
and the speed-up over one worker against the ideal; or the plot of a table it wrote, again.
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
# The plot of the table $1 (python/blobule/scaling_plot.py), as $work/scaling.png; $2 the cores.
plot_draw() {
    local package said copy=$1
    package=$(cd "$(dirname "$(readlink -f -- "$0")")/../python" && pwd)
    command -v python3 >/dev/null || bash "$root/scripts/deps.sh" python3 || fail "cannot install python3"
    said=$(PYTHONPATH=$package python3 -m blobule.scaling_plot "$1" "$work" "$2" 2>&1) ||
        fail "${said//"$copy"/${table:-$1}}"
    bash "$root/scripts/deps.sh" gnuplot-nox || fail "cannot install gnuplot-nox"
    # gnuplot reads and writes only files of this script's own.
    if ! (cd "$work" && gnuplot plot.gp >scaling.png 2>gnuplot.log); then
        said=$(grep -v '^[[:space:]]*$' "$work/gnuplot.log" | tail -n 1 | tr -s '[:space:]' ' ')
        fail "gnuplot could not draw the table: ${said:-it failed}"
    fi
}

work=
trap 'outputs_abandon; [ -z "$work" ] || rm -rf -- "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
if [[ ${1:-} == --plot ]]; then
    [ $# -eq 3 ] || fail "usage: scripts/scaling.sh --plot TABLE.csv OUT.png"
    table=$2
    input_add "$table"
    output_add "$3"
    outputs_check
    work=$(mktemp -d)
    status=0
    input_copy "$table" "$work/table.csv" "world,program,workers,frames_per_s,speedup" ||
        status=$?
    [ "$status" -ne 1 ] || fail "cannot read $table: $output_error"
    [ "$status" -ne 3 ] || fail "$table is not a table of scripts/scaling.sh"
    plot_draw "$work/table.csv" ""
    png_complete "$work/scaling.png" || fail "gnuplot drew no whole picture of $table"
    output_write 0 "$work/scaling.png" || fail "cannot write $3: $output_error"
    outputs_commit || fail "$output_error"
    exit 0
fi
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

plot_draw "$work/scaling.csv" "$cores"
png_complete "$work/scaling.png" || fail "gnuplot drew no whole picture of the table"
output_write 0 "$work/scaling.csv" || fail "cannot write $csv: $output_error"
output_write 1 "$work/scaling.png" || fail "cannot write $png: $output_error"
outputs_commit || fail "$output_error"
