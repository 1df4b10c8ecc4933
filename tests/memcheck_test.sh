#!/usr/bin/env bash
# scripts/memcheck.sh, as check.sh runs it, on programs that end well and badly: a program that
# is clean for valgrind but fails, crashes or says the wrong thing fails the check.
#   memcheck_test.sh <memcheck.sh>
set -euo pipefail
memcheck=${1:?usage: memcheck_test.sh <memcheck.sh>}
if ! command -v valgrind >/dev/null; then
    echo "skipped: valgrind is not installed (bash scripts/check.sh installs it)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "the message" >"$work/said"

# expect WANT STATUS [--stderr FILE] PROGRAM...: memcheck.sh, told to expect STATUS, ends with
# WANT (0 passed, 1 failed).
expect() {
    local want=$1 got=0
    shift
    bash "$memcheck" "$work/log" "$@" >"$work/out" 2>&1 || got=$?
    if ((got != want)); then
        echo "FAIL: memcheck.sh $* ended with $got, not $want:" >&2
        cat "$work/out" >&2
        exit 1
    fi
    echo "memcheck.sh $*: $got, as it should"
}

expect 0 0 true
expect 1 0 false
expect 0 1 false
expect 1 0 sh -c 'kill -SEGV $$'
expect 1 0 sh -c 'kill -TERM $$'
expect 0 3 --stderr "$work/said" sh -c 'echo the message >&2; exit 3'
expect 1 3 --stderr "$work/said" sh -c 'echo another message >&2; exit 3'
echo PASS
