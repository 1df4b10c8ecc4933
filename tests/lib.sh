# Sourced by the test scripts: the helpers that several of them share.
#   fail MESSAGE...           "FAIL: MESSAGE" on stderr, and status 1
#   now_ms                    the time in milliseconds
#   poll SECONDS COMMAND...   COMMAND every 100 ms until it succeeds, for at most SECONDS
#   literal TEXT              TEXT with what a bash pattern (=~) would read as more escaped
#   sweep_header              the header of a sweep's OUT.csv for a grid of no branch
#   on_pty PROGRAM ARGS...    PROGRAM run with its stdout and stderr on a pty of its own, which
#                             is copied to stdout; its exit status
#   skip REASON...            "SKIPPED: $skip_what: REASON" on stderr, and status 77, which
#                             ctest counts as skipped; skip_what says what the script tests
#   sources_copy FROM TO      the sources of the checkout FROM as a clone has them, into the
#                             folder TO: the files git tracks, or all but the build folders

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

now_ms() {
    echo $(($(date +%s%N) / 1000000))
}

poll() {
    local deadline=$(($(now_ms) + $1 * 1000))
    shift
    until "$@"; do
        (($(now_ms) < deadline)) || return 1
        sleep 0.1
    done
}

skip() {
    # shellcheck disable=SC2154 # set by the scripts that skip
    echo "SKIPPED: $skip_what: $*" >&2
    exit 77
}

sources_copy() {
    local to
    to=$(cd "$2" && pwd) || return 1
    if git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$1" && git ls-files -z | xargs -0 cp --parents -t "$to")
    else
        tar -C "$1" --exclude='./build*' -cf - . | tar -C "$to" -xf -
    fi
}

on_pty() {
    python3 -c 'import os, pty, sys; sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:])))' \
        "$@" </dev/null
}

literal() {
    printf '%s' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g'
}

# shellcheck disable=SC2034 # read by the scripts that source this
sweep_header=frames,width,height,seed,initial_food,prob_change_dir,prob_resurrection,prob_new_food,freq,workers,cells,status,frames_per_s,alive,mass_total,mass_max,food,eaten,resurrected,food_eaten,food_spawned,message
