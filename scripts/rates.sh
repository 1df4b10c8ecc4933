# Sourced by the speed scripts (scaling.sh, targets.sh, load.sh): their arguments, the processes
# beside their runs, one run's rate, the median of several, the load average and its range, a
# target's line and the CPU of a paced window run.

# A speed script's arguments, BASELINE_HEADLESS [HEADLESS] [RUNS]: sets baseline, headless (the
# bench preset's, built when none is named) and runs (DEFAULT_RUNS when none is given); a bad
# one goes to the script's own fail.
#   speed_arguments SCRIPT DEFAULT_RUNS "$@"
speed_arguments() {
    local script=$1 default_runs=$2
    shift 2
    [ $# -ge 1 ] && [ $# -le 3 ] || fail "usage: scripts/$script BASELINE_HEADLESS [HEADLESS] [RUNS]"
    baseline=$1
    headless=${2:-$root/build-bench/blobule-headless}
    runs=${3:-$default_runs}
    [[ $runs =~ ^[1-9][0-9]*$ ]] || fail "RUNS is a whole number above 0, not $runs"
    [ -x "$baseline" ] || fail "$baseline is not a program"
    if [ ! -x "$headless" ] && [ $# -lt 2 ]; then
        (cd "$root" && cmake --preset bench >/dev/null &&
            cmake --build --preset bench --target blobule-headless >/dev/null)
    fi
    [ -x "$headless" ] || fail "$headless is not a program"
}

# The processes a speed script runs beside its runs (busy loops, a second run), each added to
# background as it starts; background_stop ends and reaps them all.
background=()
background_stop() {
    local pid
    for pid in "${background[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    background=()
}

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

# The load average over the last minute.
load() {
    cut -d' ' -f1 /proc/loadavg
}

# The lowest and the highest of the load averages on stdin, separated by blanks, as MIN-MAX.
load_range() {
    tr ' ' '\n' | grep . | sort -g | sed -n '1p;$p' | paste -sd-
}

# One target: its words, two figures, the ratio it needs at least (or at most, with a fifth
# argument "most").
target() {
    local words=$1 a=$2 b=$3 need=$4 most=${5:-}
    if [ -z "$a" ] || [ -z "$b" ]; then
        printf '  %-56s %s\n' "$words" "not measured"
        return
    fi
    awk -v w="$words" -v a="$a" -v b="$b" -v n="$need" -v most="$most" 'BEGIN {
        r = a / b
        met = most == "most" ? r <= n : r >= n
        printf "  %-56s %8.1f / %8.1f = %5.2fx (needs %s %sx): %s\n", w, a, b, r,
            most == "most" ? "<=" : ">=", n, met ? "met" : "NOT met"
    }'
}

# The two window programs of the paced window runs, the other build's in BLOBULE_WINDOW_BASELINE:
# sets window to this build's (BLOBULE_WINDOW, or build/blobule), checks that both are programs,
# and installs what the runs need.
window_programs() {
    window=${BLOBULE_WINDOW:-$root/build/blobule}
    [ -x "$window" ] || fail "$window is not a program"
    [ -x "$BLOBULE_WINDOW_BASELINE" ] || fail "$BLOBULE_WINDOW_BASELINE is not a program"
    bash "$root/scripts/deps.sh" xvfb time
}

# The CPU seconds (user + system) of a paced window run of 20 s (the HD world, 8 workers) of
# each program in turn, five of each, under an Xvfb of their own; then the target that the
# window program's median is at most NEED times the other's. Ctrl-C ends each run, as it would a
# user's. Needs Xvfb and GNU time.
#   window_cpu_target BASELINE_WINDOW WINDOW NEED
window_cpu_target() (
    local before=$1 this=$2 need=$3 work xvfb
    work=$(mktemp -d)
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    xvfb=$!
    trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
    for _ in $(seq 50); do
        [ -s "$work/display" ] && break
        sleep 0.1
    done
    if [ ! -s "$work/display" ]; then
        echo "Xvfb did not start" >&2
        return 2
    fi
    DISPLAY=:$(cat "$work/display")
    export DISPLAY
    window_cpu() {
        /usr/bin/time -f '%U %S' -o "$work/time" timeout -s INT 20 "$1" 1920 1080 7 0.01 0.01 1 \
            0.5 30 8 5000 >/dev/null 2>&1 || true
        awk '{print $1 + $2}' "$work/time"
    }
    local cpu_before="" cpu_this=""
    for ((run = 0; run < 5; run++)); do
        cpu_before+="$(window_cpu "$before") "
        cpu_this+="$(window_cpu "$this") "
    done
    echo "paced window run, HD world, 8 workers, 20 s under Xvfb, CPU seconds (median of 5):"
    target "the window program's CPU, this against the build before" \
        "$(median <<<"$cpu_this")" "$(median <<<"$cpu_before")" "$need" most
)
