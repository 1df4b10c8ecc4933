#!/usr/bin/env bash
# How the frames bear a machine that other work shares, this build beside another (the build
# before the thread plan followed the cores, say): blobule-headless for 300 frames on an HD world
# of 5000 cells and a 4K world of 20,000, at 1, 8 and 14 workers, with the machine quiet, with 2,
# 4 and 8 busy-loop threads, and beside a second blobule-headless of the same build running the
# same world at 8 workers. Every run of one program alternates with the same run of the other,
# under the same load; each figure is the median of RUNS runs (5). Then the table as the README
# shows it, frames/s of this build and, in brackets, of the other, with the load average over the
# runs, and each target, its figures and whether this build meets it.
#   bash scripts/load.sh BASELINE_HEADLESS [HEADLESS] [RUNS]
# HEADLESS defaults to build-bench/blobule-headless (built when missing). With
# BLOBULE_WINDOW_BASELINE naming the other build's blobule, also the CPU time of a paced window
# run of each (the HD world, 8 workers, 20 s, under Xvfb), against build/blobule or
# BLOBULE_WINDOW. On a quiet 15-core machine the whole takes about 5 minutes at 5 runs, 3.5 more
# with the window runs; each run more adds about a minute.
# Then the cores a run is given, on a machine of 6 cores at least, each build alone: the HD world
# at 8 workers for 1500 frames in a cgroup whose CPU quota is 2 CPUs (cgroup v2's cpu.max where
# its hierarchy has the CPU controller, else v1's cpu.cfs_quota_us; as root), pinned to CPUs 0-5,
# against the same run pinned to CPUs 0 and 1; and a run of 8000 frames (about 6 s) started on
# CPUs 0 and 1 and given 0-5 after half a second (taskset -a -p), against one started on 0-5.
# About 3 minutes at 5 runs; a machine without a cgroup the script can make skips the quota,
# saying so. BLOBULE_LOAD_CORES_ONLY=1 runs these alone.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/load.sh BASELINE_HEADLESS [HEADLESS] [RUNS]
How the frames bear a machine that other work shares, this build beside another: HD and 4K
worlds at 1, 8 and 14 workers, quiet, beside busy loops and beside a second run; then the
cores a run is given (a CPU quota, a change of CPUs).
  BASELINE_HEADLESS     the other build's blobule-headless
  HEADLESS              this build's (default build-bench/blobule-headless, built when missing)
  RUNS                  runs per figure, the median taken (5)
  BLOBULE_WINDOW_BASELINE=PATH  the other build's blobule: also a paced window run of each
  BLOBULE_WINDOW=PATH           this build's blobule for it (default build/blobule)
  BLOBULE_LOAD_CORES_ONLY=1     only the cores part
Example:
  bash scripts/load.sh ../before/build-bench/blobule-headless "" 3
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "load.sh: $*" >&2
    exit 2
}
# shellcheck source=scripts/rates.sh
source "$root/scripts/rates.sh"
speed_arguments load.sh 5 "$@"
[ -z "${BLOBULE_WINDOW_BASELINE:-}" ] || window_programs
started=$(date +%s)

# name | the ten arguments, W standing for the workers
worlds=(
    "HD|1920 1080 7 0.01 0.01 1 0.5 30 W 5000"
    "4K|3840 2160 11 0.01 0.01 1 0.5 30 W 20000"
)
workers_list=(1 8 14)
# What else runs: that many busy-loop threads, or ("beside") a second run of the same program.
loads_list=(0 2 4 8 beside)
programs=("$baseline" "$headless")

trap background_stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

busy_start() {
    local i
    for ((i = 0; i < $1; i++)); do
        bash -c 'while :; do :; done' &
        background+=($!)
    done
}

# A second run of PROGRAM on the world ARGS at 8 workers, for far longer than the measured one:
# it is ended once that is done. It has a moment to start its threads before the measure begins.
beside_start() {
    local program=$1
    shift
    "$program" --frames 1000000000 "${@/#W/8}" >/dev/null 2>&1 &
    background+=($!)
    sleep 0.3
}

declare -A rates loads
[ -z "${BLOBULE_LOAD_CORES_ONLY:-}" ] || runs_table=0
for ((run = 0; run < ${runs_table:-$runs}; run++)); do
    for what in "${loads_list[@]}"; do
        [ "$what" = beside ] || busy_start "$what"
        for entry in "${worlds[@]}"; do
            IFS='|' read -r name world <<<"$entry"
            read -ra args <<<"$world"
            for workers in "${workers_list[@]}"; do
                key="$name|$what|$workers"
                loads[$key]+="$(load) "
                for p in 0 1; do
                    [ "$what" != beside ] || beside_start "${programs[$p]}" "${args[@]}"
                    rates[$key|$p]+="$(rate "${programs[$p]}" 300 "$workers" "${args[@]}") "
                    [ "$what" != beside ] || background_stop
                done
            done
        done
        background_stop
    done
done

declare -A fps
what_words() {
    case $1 in
    0) echo "nothing" ;;
    beside) echo "a second run, W=8" ;;
    *) echo "$1 busy-loop threads" ;;
    esac
}
# The table and the load targets.
table_print() {
    echo "frames/s of this build (the build before), medians of $runs, 300 frames:"
    echo
    header="| what else ran | load average |"
    rule="|---|---|"
    for entry in "${worlds[@]}"; do
        for workers in "${workers_list[@]}"; do
            header+=" ${entry%%|*}, W=$workers |"
            rule+="---|"
        done
    done
    echo "$header"
    echo "$rule"
    for what in "${loads_list[@]}"; do
        line="| $(what_words "$what") |"
        all_loads=""
        cells=""
        for entry in "${worlds[@]}"; do
            name=${entry%%|*}
            for workers in "${workers_list[@]}"; do
                key="$name|$what|$workers"
                fps[$key|0]=$(median <<<"${rates[$key|0]}")
                fps[$key|1]=$(median <<<"${rates[$key|1]}")
                all_loads+="${loads[$key]}"
                cells+=$(printf ' %.0f (%.0f) |' "${fps[$key|1]}" "${fps[$key|0]}")
            done
        done
        range=$(load_range <<<"$all_loads")
        echo "$line $range |$cells"
    done

    echo
    echo "targets (frames/s, this build unless named):"
    for name in HD 4K; do
        target "quiet, $name, 14 workers against 8" "${fps[$name|0|14|1]}" "${fps[$name|0|8|1]}" 1
        for workers in 8 14; do
            target "quiet, $name, $workers workers against the build before" \
                "${fps[$name|0|$workers|1]}" "${fps[$name|0|$workers|0]}" 0.97
        done
    done
    for name in HD 4K; do
        target "4 busy loops, $name, 14 workers against 8" "${fps[$name|4|14|1]}" "${fps[$name|4|8|1]}" 1
    done
    target "4 busy loops, HD, 14 workers against the build before" "${fps[HD|4|14|1]}" \
        "${fps[HD|4|14|0]}" 2
    for name in HD 4K; do
        target "8 busy loops, $name, 14 workers against 8" "${fps[$name|8|14|1]}" "${fps[$name|8|8|1]}" 1
    done
    target "8 busy loops, 4K, 8 workers against 1" "${fps[4K|8|8|1]}" "${fps[4K|8|1|1]}" 2
    target "4K, 8 workers beside a second run, against quiet" "${fps[4K|beside|8|1]}" \
        "${fps[4K|0|8|1]}" 0.7

}
[ -n "${BLOBULE_LOAD_CORES_ONLY:-}" ] || table_print

if [ -n "${BLOBULE_WINDOW_BASELINE:-}" ] && [ -z "${BLOBULE_LOAD_CORES_ONLY:-}" ]; then
    echo
    window_cpu_target "$BLOBULE_WINDOW_BASELINE" "$window" 1.05
fi

# A cgroup for the quota's runs, under the mount of the CPU controller's hierarchy: its folder on
# stdout, or nothing where none can be made.
quota_group_make() {
    local v2 v1 dir
    v2=$(awk '{for (i = 1; i <= NF; i++) if ($i == "-" && $(i + 1) == "cgroup2") print $5}' \
        /proc/self/mountinfo | head -n 1)
    v1=$(awk '{for (i = 1; i <= NF; i++) if ($i == "-" && $(i + 1) == "cgroup" &&
        $(i + 3) ~ /(^|,)cpu(,|$)/) print $5}' /proc/self/mountinfo | head -n 1)
    if [ -n "$v2" ] && grep -qw cpu "$v2/cgroup.controllers" 2>/dev/null; then
        dir=$v2/blobule-load-$$
        grep -qw cpu "$v2/cgroup.subtree_control" || echo +cpu >"$v2/cgroup.subtree_control" ||
            return 0
        mkdir "$dir" 2>/dev/null && echo "200000 100000" >"$dir/cpu.max" && echo "$dir"
    elif [ -n "$v1" ]; then
        dir=$v1/blobule-load-$$
        mkdir "$dir" 2>/dev/null && echo 100000 >"$dir/cpu.cfs_period_us" &&
            echo 200000 >"$dir/cpu.cfs_quota_us" && echo "$dir"
    fi
}

# frames/s of a run of PROGRAM for FRAMES frames in the cgroup GROUP, pinned to CPUS.
#   quota_rate GROUP CPUS PROGRAM FRAMES ARGUMENTS...
quota_rate() {
    local group=$1 cpus=$2 program=$3 frames=$4
    shift 4
    # The inner shell expands them: it joins the cgroup, then becomes the run.
    # shellcheck disable=SC2016
    taskset -c "$cpus" sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" \
        "$program" --frames "$frames" "$@" | awk '{print $(NF-1)}'
}

# frames/s of a run started on CPUs 0 and 1 and given 0-5 after half a second.
#   widened_rate PROGRAM FRAMES ARGUMENTS...
widened_rate() {
    local program=$1 frames=$2 out pid
    shift 2
    out=$(mktemp)
    taskset -c 0,1 "$program" --frames "$frames" "$@" >"$out" &
    pid=$!
    sleep 0.5
    taskset -a -p -c 0-5 "$pid" >/dev/null
    wait "$pid"
    awk '{print $(NF-1)}' "$out"
    rm -f "$out"
}

if [ "$(nproc --all)" -ge 6 ]; then
    read -ra hd <<<"1920 1080 7 0.01 0.01 1 0.5 30 8 5000"
    group=$(quota_group_make || true)
    trap 'background_stop; [ -z "$group" ] || rmdir "$group" 2>/dev/null || true' EXIT
    declare -A cores_rates
    for ((run = 0; run < runs; run++)); do
        for p in 0 1; do
            program=${programs[$p]}
            if [ -n "$group" ]; then
                cores_rates[quota|$p]+="$(quota_rate "$group" 0-5 "$program" 1500 "${hd[@]}") "
                cores_rates[two|$p]+="$(taskset -c 0,1 "$program" --frames 1500 "${hd[@]}" |
                    awk '{print $(NF-1)}') "
            fi
            cores_rates[widened|$p]+="$(widened_rate "$program" 8000 "${hd[@]}") "
            cores_rates[six|$p]+="$(taskset -c 0-5 "$program" --frames 8000 "${hd[@]}" |
                awk '{print $(NF-1)}') "
        done
    done
    echo
    echo "the cores a run is given, HD world, 8 workers, frames/s (medians of $runs; load $(load)):"
    for p in 1 0; do
        build=$([ "$p" = 1 ] && echo "this build" || echo "before")
        if [ -n "$group" ]; then
            target "$build, a 2-CPU quota on CPUs 0-5, against CPUs 0,1" \
                "$(median <<<"${cores_rates[quota|$p]}")" "$(median <<<"${cores_rates[two|$p]}")" 0.9
        fi
        target "$build, CPUs 0,1 widened to 0-5, against 0-5" \
            "$(median <<<"${cores_rates[widened|$p]}")" "$(median <<<"${cores_rates[six|$p]}")" 0.9
    done
    [ -n "$group" ] || echo "  the quota: not measured, no cgroup of the CPU controller could be made"
else
    echo
    echo "the cores a run is given: not measured, the machine has fewer than 6 CPUs"
fi
echo
echo "load.sh took $(($(date +%s) - started)) s"
