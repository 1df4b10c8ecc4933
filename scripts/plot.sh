#!/usr/bin/env bash
# Draws the figures of runs as a PNG:
#   bash scripts/plot.sh STATS.csv OUT.png
#   bash scripts/plot.sh CSV... OUT.png
#   bash scripts/plot.sh [--figure F] [--x PARAMETER] [--by PARAMETER] SUMMARY.csv OUT.png
#   bash scripts/plot.sh [--figure F] SERIES.csv OUT.png
# One file of blobule-headless --stats: the live cells and the largest mass on the left axis, the
# food on the right one, over the frames. Any other choice of files (--stats files, series of
# scripts/sweep.sh --series): the live cells over the frames, a bold line for each --stats file
# and a thin one for each run of a series, so that a warm-up and the branches taken from its
# end read as one tree. A summary of scripts/sweep.sh --summary: the mean and standard deviation
# of figure F (default: alive) at the last frame against a parameter (default: the first that
# varies), a line for each value of another (default: the next that varies). The series of an
# experiment: figure F over the frames, a colour and a legend entry for each grid point, the
# mean of its replicates over the band from their least to their greatest. Every input is read once, so a pipe will do. OUT is written as
# blobule-headless writes its outputs (scripts/output.sh): only a whole picture replaces it, and
# a device or a pipe is written through. Any failure is one "plot.sh:" line and status 2, with
# OUT as it was.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/plot.sh STATS.csv OUT.png
       scripts/plot.sh CSV... OUT.png
       scripts/plot.sh [--figure F] [--x PARAMETER] [--by PARAMETER] SUMMARY.csv OUT.png
       scripts/plot.sh [--figure F] SERIES.csv OUT.png
Draws the figures of runs as a PNG: one --stats file's figures over the frames; several
files' live cells over the frames; a sweep's summary, or an experiment's series by grid point.
  --figure F            the figure drawn from a summary or a series (default alive)
  --x PARAMETER         a summary's parameter across (default the first that varies)
  --by PARAMETER        a line for each of its values (default the next that varies)
Example:
  bash scripts/plot.sh run.csv run.png
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/output.sh
source "$root/scripts/output.sh"
# How each kind of file begins: --stats, a series, an experiment's series and a summary. The
# figures after are the header's, whatever blobule-headless --figures lists.
stats_start=frame,
series_start=line,seed,frame,
points_series_start=point,width,height,seed,
summary_start=point,frames,width,height,

fail() {
    echo "plot.sh: $*" >&2
    exit 2
}
usage="usage: scripts/plot.sh STATS.csv OUT.png, or scripts/plot.sh CSV... OUT.png, or"
usage+=" scripts/plot.sh [--figure F] [--x PARAMETER] [--by PARAMETER] SUMMARY.csv OUT.png"
figure='' x='' by=''
while [ $# -gt 0 ]; do
    case $1 in
    --figure | --x | --by)
        [ $# -ge 2 ] || fail "$1 needs a value"
        declare "${1#--}=$2"
        shift
        ;;
    --) shift && break ;;
    *) break ;;
    esac
    shift
done
[ $# -ge 2 ] || fail "$usage"
inputs=("${@:1:$#-1}")
out=${*: -1}
work=
trap 'outputs_abandon; [ -z "$work" ] || rm -rf -- "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
for input in "${inputs[@]}"; do
    input_add "$input"
done
output_add "$out"
outputs_check
work=$(mktemp -d)

# gnuplot sees only names of this script's own, in its own folder: it takes a name that
# starts with "<" for a command to run.
kinds=()
for k in "${!inputs[@]}"; do
    input=${inputs[$k]}
    status=0
    # Lines may end in LF, CR LF or CR, as the sweep's grids may.
    input_copy "$input" "$work/$k.raw" "$stats_start" "$series_start" "$points_series_start" \
        "$summary_start" || status=$?
    [ "$status" -ne 1 ] || fail "cannot read $input: $output_error"
    [ "$status" -ne 3 ] || fail "$input is not a file of blobule-headless --stats or of" \
        "scripts/sweep.sh --series or --summary"
    sed 's/\r$//' "$work/$k.raw" | tr '\r' '\n' >"$work/$k.csv"
    case $(head -n 1 "$work/$k.csv") in
    "$stats_start"*) kinds+=(stats) ;;
    "$series_start"*) kinds+=(series) ;;
    "$summary_start"*) kinds+=(summary) ;;
    *) kinds+=(points) ;;
    esac
    # A line over the frames draws the live cells.
    case ${kinds[$k]} in
    stats | series)
        [[ ,$(head -n 1 "$work/$k.csv"), == *,alive,* ]] || fail "$input has no column alive"
        ;;
    esac
    # Rows, the last one counted whether or not a newline ends it.
    rows_nb=$(awk 'END { print NR - 1 }' "$work/$k.csv")
    if [ "${kinds[$k]}" = summary ]; then
        [ "$rows_nb" -ge 1 ] || fail "$input holds no grid point"
    else
        [ "$rows_nb" -ge 1 ] || fail "$input holds no frame"
        # A line over the frames needs two of them.
        [ "$rows_nb" -ge 2 ] || fail "$input holds one frame: a plot over the frames needs two"
    fi
    if [ "${kinds[$k]}" = summary ] || [ "${kinds[$k]}" = points ]; then
        [ ${#inputs[@]} -eq 1 ] || fail "$input is drawn alone: name no other file beside it"
    elif [ -n "$figure$x$by" ]; then
        fail "--figure, --x and --by are for a summary or an experiment's series, not $input"
    fi
done
[ "${kinds[0]}" = summary ] || [ -z "$x$by" ] || fail "--x and --by are for a summary"

# The live cells of each input, one dataset (two blank lines apart) a run, and the plot's
# clauses: a bold line for a --stats file, a thin one for each run of a series, titled with the
# file's name as a gnuplot string that holds it as it is.
tree_plot() {
    local k name clauses='' bold=''
    for k in "${!inputs[@]}"; do
        awk -F , -v series="$([ "${kinds[$k]}" = series ] && echo 1 || echo 0)" '
        NR == 1 {
            for (i = 1; i <= NF; i++)
                column[$i] = i
            frame = column["frame"]
            alive = column["alive"]
            next
        }
        series {
            run = $1 "," $2
            if (NR > 2 && run != last)
                printf "\n\n"
            last = run
        }
        { print $frame, $alive }' "$work/$k.csv" >"$work/$k.dat"
        name=$(basename -- "${inputs[$k]}" | tr -d '[:cntrl:]')
        if [ "${kinds[$k]}" = series ]; then
            name+=" ($(($(grep -c '^$' "$work/$k.dat") / 2 + 1)) runs)"
            clauses+="${clauses:+, }\"$k.dat\" using 1:2:(column(-2) % 7 + 1) with lines lw 1"
            clauses+=" lc variable title '${name//\'/\'\'}'"
        else
            bold+=", \"$k.dat\" using 1:2 with lines lw 3 lc rgb '#222222'"
            bold+=" title '${name//\'/\'\'}'"
        fi
    done
    # The bold lines last, over the thin ones.
    clauses=${clauses:-1/0 notitle}$bold
    cat <<PLOT
set terminal pngcairo size 1200,600 font ",11" noenhanced
set output
set xlabel "frame"
set ylabel "live cells"
set yrange [0:*]
set key outside top center horizontal
set grid
plot $clauses
PLOT
}

bash "$root/scripts/deps.sh" gnuplot-nox || fail "cannot install gnuplot-nox"
if [ "${kinds[0]}" = summary ] || [ "${kinds[0]}" = points ]; then
    # The package lies beside the script itself, wherever a link to it or to scripts/ stands.
    package=$(cd "$(dirname "$(readlink -f -- "$0")")/../python" && pwd)
    command -v python3 >/dev/null || bash "$root/scripts/deps.sh" python3 || fail "cannot install python3"
    said=$(PYTHONPATH=$package python3 -m blobule.plotting \
        "$([ "${kinds[0]}" = summary ] && echo summary || echo series)" "$work/0.csv" "$work" \
        "$figure" ${x:+"$x"} ${by:+"${x:-}" "$by"} 2>&1) || {
        said=${said##*$'\n'} copy=$work/0.csv
        fail "${said//"$copy"/${inputs[0]}}"
    }
elif [ ${#inputs[@]} -eq 1 ] && [ "${kinds[0]}" = stats ]; then
    cat >"$work/plot.gp" <<'PLOT'
set terminal pngcairo size 1200,600 font ",11"
set output
set datafile separator comma
set datafile columnheaders
set xlabel "frame"
set ylabel "live cells, largest mass"
set y2label "food (full slots)"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
set key outside top center horizontal
set grid
plot "0.csv" using "frame":"alive" with lines lw 2 lc rgb "#1f77b4" title "live cells", \
     "0.csv" using "frame":"mass_max" with lines lw 2 lc rgb "#2ca02c" title "largest mass", \
     "0.csv" using "frame":"food" axes x1y2 with lines lw 2 lc rgb "#d62728" title "food"
PLOT
else
    tree_plot >"$work/plot.gp"
fi
if ! (cd "$work" && gnuplot plot.gp >plot.png 2>gnuplot.log); then
    said=$(grep -v '^[[:space:]]*$' "$work/gnuplot.log" | tail -n 1 | tr -s '[:space:]' ' ')
    fail "gnuplot could not draw ${inputs[*]}: ${said:-it failed}"
fi
png_complete "$work/plot.png" || fail "gnuplot drew no whole picture of ${inputs[*]}"
output_write 0 "$work/plot.png" || fail "cannot write $out: $output_error"
outputs_commit || fail "$output_error"
