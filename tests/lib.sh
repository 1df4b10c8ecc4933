# Sourced by the test scripts: the helpers that several of them share.
#   fail MESSAGE...           "FAIL: MESSAGE" on stderr, and status 1
#   now_ms                    the time in milliseconds
#   poll SECONDS COMMAND...   COMMAND every 100 ms until it succeeds, for at most SECONDS
#   literal TEXT              TEXT with what a bash pattern (=~) would read as more escaped
#   sweep_header              the header of a sweep's OUT.csv for a grid of no branch
#   on_pty PROGRAM ARGS...    PROGRAM run with its stdout and stderr on a pty of its own, which
#                             is copied to stdout; its exit status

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

on_pty() {
    python3 -c 'import os, pty, sys; sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:])))' \
        "$@" </dev/null
}

literal() {
    printf '%s' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g'
}

# shellcheck disable=SC2034 # read by the scripts that source this
sweep_header=frames,width,height,seed,initial_food,prob_change_dir,prob_resurrection,prob_new_food,freq,workers,cells,status,frames_per_s,alive,mass_total,mass_max,food,eaten,resurrected,food_eaten,food_spawned,message
