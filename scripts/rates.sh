# Sourced by the speed scripts (scaling.sh, targets.sh): one run's rate and the median of several.

# frames/s of one run of PROGRAM for FRAMES frames with WORKERS workers, from the runner's one
# line; W among the arguments stands for the workers. PROGRAM is a path, as the scripts' -x
# checks see it: a bare name is a file of this folder, not one on PATH.
#   rate PROGRAM FRAMES WORKERS ARGUMENTS...
rate() {
    local program=$1 frames=$2 workers=$3
    shift 3
    [[ $program == */* ]] || program=./$program
    local args=("${@/#W/$workers}")
    "$program" --frames "$frames" "${args[@]}" | awk '{print $(NF-1)}'
}

# The median of the numbers on stdin, separated by blanks or lines.
median() {
    tr ' ' '\n' | grep . | sort -g |
        awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
