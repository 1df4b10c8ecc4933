#!/usr/bin/env bash
# Runs blobule-headless over random valid configurations for the given minutes (default 5),
# each under a watchdog and its state checked, and stops at the first failure with the command
# that repeats it, in build/ (the release preset). A build folder other than build/ (build-asan,
# build-tsan, made by check.sh) soaks under that sanitizer instead:
#   bash scripts/soak.sh [minutes] [build folder]
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/soak.sh [MINUTES] [BUILD_FOLDER]
Runs blobule-headless over random valid worlds, each under a watchdog and its state checked,
and stops at the first failure with the command that repeats it.
  MINUTES               how long (5)
  BUILD_FOLDER          build (the release preset, the default), build-asan or build-tsan
Example:
  bash scripts/soak.sh 2 build-tsan
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/presets.sh
source "$root/scripts/presets.sh"
minutes=${1:-5}
build=$root/${2:-build}

if [[ $build == "$root/build" ]]; then
    bash "$root/scripts/deps.sh" --preset release
    (cd "$root" && preset_configure release -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null)
fi
cmake --build "$build" --target blobule-headless state_check >/dev/null
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:exitcode=86
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:exitcode=66

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A random whole number from $1 to $2, and a random pick of the remaining arguments.
between() { echo $(($1 + (RANDOM * 32768 + RANDOM) % ($2 - $1 + 1))); }
pick() {
    shift $((RANDOM % $#))
    echo "$1"
}

end=$((SECONDS + minutes * 60))
runs_nb=0
while ((SECONDS < end)); do
    width=$(pick "$(between 16 40)" "$(between 16 400)" "$(between 400 1920)")
    height=$(pick "$(between 9 30)" "$(between 9 300)" "$(between 300 1080)" "$(between 1000 50000)")
    ((width * height <= 4000000)) || width=16
    workers=$(pick 1 "$(between 1 8)" "$(between 1 70)")
    cells=$(pick "$workers" "$(between "$workers" 100)" "$(between "$workers" 1500)")
    seed=$(pick 0 -1 -2147483648 4294967295 "$(between 0 1073741823)" "-$(between 1 1073741823)")
    args=("$width" "$height" "$seed"
        "$(pick 0 0.001 0.05 0.5 1)" "$(pick 0.001 0.05 0.5 1)"
        "$(pick 0.001 0.05 0.5 1 100)" "$(pick 0.001 0.05 0.5 1)"
        "$(pick 1 30 2147483647)" "$workers" "$cells")
    frames=$(pick 0 1 "$(between 1 50)" "$(between 50 300)")
    command=("$build/blobule-headless" --frames "$frames" --state "$work/state" "${args[@]}")
    status=0
    timeout 300 "${command[@]}" >"$work/out" 2>"$work/err" || status=$?
    runs_nb=$((runs_nb + 1))
    problem=""
    if ((status == 124)); then
        problem="still running after 300 s"
    elif ((status != 0)) || [[ -s $work/err ]]; then
        problem="status $status: $(head -c 2000 "$work/err")"
    elif ! summary=$("$build/tests/state_check" "$work/state" "$frames" "${args[@]}" 2>&1); then
        problem=$summary
    fi
    if [[ -n $problem ]]; then
        echo "FAIL after $runs_nb runs: $problem"
        echo "repeat with: ${command[*]}"
        exit 1
    fi
done
echo "soak: $runs_nb random configurations in $minutes min, all passed"
