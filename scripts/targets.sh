#!/usr/bin/env bash
# The speed targets of the frame's threads, this build beside another (the build before the work,
# say): blobule-headless on a 4K world for 300 and for its first 30 frames and on an HD world for
# 300, for 1, 8, 12, 14 and 15 workers, quiet and with two CPU hogs (yes >/dev/null) running.
# Every run of one program alternates with the same run of the other; each figure is the median
# of RUNS runs (7), with the load average over its runs. Then each target, its figures and
# whether this build meets it.
#   bash scripts/targets.sh BASELINE_HEADLESS [HEADLESS] [RUNS]
# HEADLESS defaults to build-bench/blobule-headless (built when missing). BLOBULE_TARGET_WORKERS
# gives other worker counts. With BLOBULE_WINDOW_BASELINE naming the other build's blobule, also
# the CPU time of a paced window run of each (the HD world, 8 workers, 20 s, under Xvfb),
# against build/blobule or BLOBULE_WINDOW.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/targets.sh BASELINE_HEADLESS [HEADLESS] [RUNS]
The speed targets of the frame's threads, this build beside another: 4K and HD worlds at 1,
8, 12, 14 and 15 workers, quiet and beside two CPU hogs, then each target and whether it is met.
  BASELINE_HEADLESS     the other build's blobule-headless
  HEADLESS              this build's (default build-bench/blobule-headless, built when missing)
  RUNS                  runs per figure, the median taken (7)
  BLOBULE_TARGET_WORKERS="1 8"  other worker counts
  BLOBULE_WINDOW_BASELINE=PATH  the other build's blobule: also a paced window run of each
  BLOBULE_WINDOW=PATH           this build's blobule for it (default build/blobule)
Example:
  bash scripts/targets.sh ../before/build-bench/blobule-headless "" 3
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "targets.sh: $*" >&2
    exit 2
}
# shellcheck source=scripts/rates.sh
source "$root/scripts/rates.sh"
speed_arguments targets.sh 7 "$@"
read -ra workers_list <<<"${BLOBULE_TARGET_WORKERS:-1 8 12 14 15}"

# name | frames | the ten arguments, W standing for the workers
worlds=(
    "4K 300|300|3840 2160 11 0.01 0.01 1 0.5 30 W 20000"
    "4K 30|30|3840 2160 11 0.01 0.01 1 0.5 30 W 20000"
    "HD 300|300|1920 1080 7 0.01 0.01 1 0.5 30 W 5000"
)
programs=("$baseline" "$headless")

trap background_stop EXIT
trap 'exit 2' INT TERM HUP

declare -A rates loads
for hog_nb in 0 2; do
    for ((i = 0; i < hog_nb; i++)); do
        yes >/dev/null &
        background+=($!)
    done
    for ((run = 0; run < runs; run++)); do
        for entry in "${worlds[@]}"; do
            IFS='|' read -r name frames world <<<"$entry"
            read -ra args <<<"$world"
            for workers in "${workers_list[@]}"; do
                key="$name|$hog_nb|$workers"
                loads[$key]+="$(load) "
                for p in 0 1; do
                    rates[$key|$p]+="$(rate "${programs[$p]}" "$frames" "$workers" "${args[@]}") "
                done
            done
        done
    done
    background_stop
done

printf '%-7s %4s %7s %10s %10s %7s %17s\n' world hogs workers "before" "this" ratio "load (min-max)"
declare -A fps
for entry in "${worlds[@]}"; do
    name=${entry%%|*}
    for hog_nb in 0 2; do
        for workers in "${workers_list[@]}"; do
            key="$name|$hog_nb|$workers"
            before=$(median <<<"${rates[$key|0]}")
            this=$(median <<<"${rates[$key|1]}")
            fps[$key|0]=$before
            fps[$key|1]=$this
            range=$(load_range <<<"${loads[$key]}")
            printf '%-7s %4s %7s %10.1f %10.1f %6.2fx %17s\n' "$name" "$hog_nb" "$workers" \
                "$before" "$this" "$(awk -v a="$this" -v b="$before" 'BEGIN {print a / b}')" "$range"
        done
    done
done

echo
echo "targets (frames/s, this build unless named):"
target "4K 300, 8 workers against the build before" "${fps[4K 300|0|8|1]:-}" "${fps[4K 300|0|8|0]:-}" 1.6
target "4K 300, 8 workers against 1" "${fps[4K 300|0|8|1]:-}" "${fps[4K 300|0|1|1]:-}" 4
target "4K 30, 8 workers against the build before" "${fps[4K 30|0|8|1]:-}" "${fps[4K 30|0|8|0]:-}" 1.4
target "HD 300, 8 workers against the build before" "${fps[HD 300|0|8|1]:-}" "${fps[HD 300|0|8|0]:-}" 1.5
target "4K 300, 14 workers against 8" "${fps[4K 300|0|14|1]:-}" "${fps[4K 300|0|8|1]:-}" 1
target "HD 300, 14 workers against 8" "${fps[HD 300|0|14|1]:-}" "${fps[HD 300|0|8|1]:-}" 1
target "4K 300, two hogs, 8 workers against 1" "${fps[4K 300|2|8|1]:-}" "${fps[4K 300|2|1|1]:-}" 1
target "HD 300, two hogs, 8 workers against 1" "${fps[HD 300|2|8|1]:-}" "${fps[HD 300|2|1|1]:-}" 1
for entry in "${worlds[@]}"; do
    name=${entry%%|*}
    target "$name, 1 worker against the build before" "${fps[$name|0|1|1]:-}" \
        "${fps[$name|0|1|0]:-}" 0.95
done

[ -n "${BLOBULE_WINDOW_BASELINE:-}" ] || exit 0
window_programs
echo
window_cpu_target "$BLOBULE_WINDOW_BASELINE" "$window" 1.1
