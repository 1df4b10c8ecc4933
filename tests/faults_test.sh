#!/usr/bin/env bash
# Every failure path of set-up and run control, forced through the copies of the programs built
# with fault_inject.cpp:
#   faults_test.sh <blobule-headless-faults> [<blobule-faults>]
# The window copy runs without a display, where a run that gets through set-up ends with the
# graphics failure.
set -euo pipefail

headless=${1:?usage: faults_test.sh <blobule-headless-faults> [<blobule-faults>]}
window=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

# The headless runs replace a state file, which every failure must leave as it was, with no
# temporary beside it.
outputs=$work/outputs
mkdir "$outputs"
kept=$outputs/kept.state
# One worker: the events, and so the number of allocations, are fixed by the arguments.
# The seed is one whose cells eat one another within the five frames.
headless_run=(--frames 5 --state "$kept" 16 9 3 0.5 0.5 0.000001 0.5 30 1 4)
window_world=(64 48 5 0.2 0.5 0.5 0.5 30 4 9)
no_display=(env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11)
graphic_failed=$'Graphic mode initialization failed!\n'

# Runs "$@" under a watchdog, the state file reset first; sets status, out and err (err byte for
# byte, newlines kept).
run() {
    echo kept >"$kept"
    status=0
    timeout 60 "$@" >"$work/out" 2>"$work/err" || status=$?
    ((status != 124)) || fail "still running after 60 s: $*"
    out=$(cat "$work/out")
    err=$(
        cat "$work/err"
        echo .
    )
    err=${err%.}
}

declare -A seen
diagnostic_re=$'^(init: [a-z_]+|queue: (queue_init|batch_push_eats)|output_file: output_file_find): check failed: [^\n]+\n$'
picture_line=$'blobule-headless: no memory for the picture\n'
events_line=$'queue: batch_push_eats: check failed: block != NULL\n'

outputs_untouched() {
    [[ $(cat "$kept") == kept && $(ls -A "$outputs") == kept.state ]] ||
        fail "$1: the outputs were touched: $(ls -A "$outputs")"
}

# Status 1, no stdout, exactly the stderr given and the outputs as they were.
expect_failure() {
    ((status == 1)) || fail "$1: status $status, stderr [$err]"
    [[ -z $out && $err == "$2" ]] || fail "$1: stdout [$out] stderr [$err], expected [$2]"
    outputs_untouched "$1"
}

# Fails allocation k = 1, 2, ... until a run gets through set-up and the frames, then checks that
# every failed run wrote one diagnostic and nothing else: $1 and $2 are the status and stderr of
# a run that got through, the rest the command. Sets allocations_nb.
fail_each_allocation() {
    local through_status=$1 through=$2 k
    shift 2
    for ((k = 1; ; k++)); do
        ((k <= 100000)) || fail "allocation $k still fails a run: $*"
        run env BLOBULE_FAIL_NEW=$k "$@"
        if ((status == through_status)) && [[ $err == "$through" ]]; then
            allocations_nb=$((k - 1))
            return
        fi
        ((status == 1)) || fail "allocation $k: status $status, stderr [$err]: $*"
        [[ -z $out ]] || fail "allocation $k: stdout [$out]"
        outputs_untouched "allocation $k"
        # Without a display the workers still run one frame, so the events may fail while the
        # display thread writes its own line, before or after the diagnostic.
        if [[ $through == "$graphic_failed" && $err == *"$graphic_failed"* &&
            ${err/"$graphic_failed"/} == "$events_line" ]]; then
            err=$events_line
        fi
        # The headless runner's picture is allocated after set-up, with a message of its own.
        [[ $err =~ $diagnostic_re || $err == "$picture_line" ]] ||
            fail "allocation $k: stderr [$err]: $*"
        seen[${err%$'\n'}]=1
    done
}

headless_cmd=("$headless" "${headless_run[@]}")
window_cmd=("${no_display[@]}" "$window" "${window_world[@]}")

fail_each_allocation 0 "" "${headless_cmd[@]}"
echo "headless: $allocations_nb allocations, each failure one diagnostic and status 1"
if [[ -n $window ]]; then
    fail_each_allocation 1 "$graphic_failed" "${window_cmd[@]}"
    echo "window: $allocations_nb allocations, each failure one diagnostic and status 1"
fi

# Set-up calls other than allocations: which call fails, and the one line expected. The barriers
# are the program's own and cannot fail for a valid count, so only the semaphore is forced.
set_up_cases=(
    "BLOBULE_FAIL_SEM_INIT=1|init: sync_init: check failed: sem_init(&(sync->sem_escape), 0, 0) == 0"
)
for c in "${set_up_cases[@]}"; do
    variable=${c%%|*} line=${c#*|}
    run env "$variable" "${headless_cmd[@]}"
    expect_failure "headless $variable" "$line"$'\n'
    if [[ -n $window ]]; then
        run env "$variable" "${window_cmd[@]}"
        expect_failure "window $variable" "$line"$'\n'
    fi
    seen[$line]=1
done
echo "sem_init: one diagnostic, status 1"

required=(
    "init: board_alloc: check failed: board != NULL"
    "init: board_alloc: check failed: board->foods != NULL"
    "init: board_alloc: check failed: board->foods[i] != NULL"
    "init: board_alloc: check failed: board->cells != NULL"
    "init: sync_init: check failed: sync != NULL"
    "init: workers_init: check failed: workers != NULL"
    "init: workers_init: check failed: queue != NULL"
    "init: workers_init: check failed: workers[i].seed != NULL"
    "init: workers_init: check failed: workers[i].assigned_cells != NULL"
    "queue: batch_push_eats: check failed: block != NULL"
    "output_file: output_file_find: check failed: f != nullptr"
)
for line in "${required[@]}"; do
    [[ -n ${seen[$line]:-} ]] || fail "never seen: $line"
done
echo "diagnostics seen:"
printf '  %s\n' "${!seen[@]}" | sort

# Thread start and join failures, 4 workers: which call fails, and the stderr expected. The
# window copy has no display, so its display thread writes its own line as it starts; a join
# that fails has waited for its thread, which ends after that line.
headless_threads=("$headless" --frames 20 --state "$kept" "${window_world[@]}")
# A start refused as by a limit of the machine names the worker; none is reached here.
refused() {
    echo "pthread_create workers failed!"
    echo -n "the thread of worker $1 of 4 could not be started (Resource temporarily unavailable),"
    echo -n " though no limit of the machine on threads is reached"
}
thread_cases=(
    "headless|BLOBULE_FAIL_CREATE=1|$(refused 0)"
    "headless|BLOBULE_FAIL_CREATE=3|$(refused 2)"
    "headless|BLOBULE_FAIL_JOIN=1|pthread_join workers failed!"
    "headless|BLOBULE_FAIL_JOIN=4|pthread_join workers failed!"
    "window|BLOBULE_FAIL_CREATE=1|$(refused 0)"
    "window|BLOBULE_FAIL_CREATE=3|$(refused 2)"
    "window|BLOBULE_FAIL_CREATE=5|pthread_create display failed!"
    "window|BLOBULE_FAIL_JOIN=1|${graphic_failed}pthread_join stop failed!"
    "window|BLOBULE_FAIL_JOIN=2|${graphic_failed}pthread_join workers failed!"
    "window|BLOBULE_FAIL_JOIN=5|${graphic_failed}pthread_join workers failed!"
    "window|BLOBULE_FAIL_JOIN=6|${graphic_failed}pthread_join display failed!"
)
for c in "${thread_cases[@]}"; do
    program=${c%%|*} rest=${c#*|}
    variable=${rest%%|*} expected=${rest#*|}
    if [[ $program == headless ]]; then
        run env "$variable" "${headless_threads[@]}"
    elif [[ -n $window ]]; then
        run env "$variable" "${window_cmd[@]}"
    else
        continue
    fi
    expect_failure "$program $variable" "$expected"$'\n'
done

# The escape watcher is started after the display thread, whose line may or may not be written
# by the time the process ends, before or after the failure's.
if [[ -n $window ]]; then
    stop_failed=$'pthread_create stop failed!\n'
    for _ in $(seq 10); do
        run env BLOBULE_FAIL_CREATE=6 "${window_cmd[@]}"
        ((status == 1)) || fail "BLOBULE_FAIL_CREATE=6: status $status"
        [[ -z $out ]] || fail "BLOBULE_FAIL_CREATE=6: stdout [$out]"
        [[ $err == "$stop_failed" || $err == "$graphic_failed$stop_failed" ||
            $err == "$stop_failed$graphic_failed" ]] || fail "BLOBULE_FAIL_CREATE=6: stderr [$err]"
    done
fi
echo "thread start and join failures: their message and status 1"

# Every allocation from the first of the run on fails: 64 workers, each with victims in the
# first frame, fail at once, and one line alone is written. The first of the run is the first
# that, failing onwards, lets set-up through: from there the run fails in its events, and from
# some later one, once the workers' event storage is all made, it completes.
crowd=("$headless" --frames 3 --state "$kept" 16 9 0 0.5 0.5 0.5 0.5 30 64 640)
first=1 last=100000
while ((first < last)); do
    middle=$(((first + last) / 2))
    run env BLOBULE_FAIL_NEW=$middle+ "${crowd[@]}"
    if [[ $err == *"$events_line"* ]] || ((status == 0)); then
        last=$middle
    else
        first=$((middle + 1))
    fi
done
for _ in $(seq 20); do
    run env BLOBULE_FAIL_NEW=$first+ "${crowd[@]}"
    expect_failure "BLOBULE_FAIL_NEW=$first+, 64 workers" "$events_line"
done
echo "64 workers failing at once from allocation $first: one line, status 1, 20 runs"
echo PASS
