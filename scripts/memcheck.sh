#!/usr/bin/env bash
# Runs a program under valgrind's memcheck, where any leak or invalid access fails, and fails as
# well unless the program itself ended as expected: with the exit status given (not killed),
# and, when a file of it is given, with exactly that on its stderr.
#   memcheck.sh LOG STATUS [--stderr FILE] PROGRAM [ARGUMENTS...]
# valgrind's log is written as blobule-headless writes its outputs (scripts/output.sh); a LOG
# that cannot take it is one "memcheck:" line and status 2, before anything runs.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/memcheck.sh LOG STATUS [--stderr FILE] PROGRAM [ARGUMENTS...]
Runs PROGRAM under valgrind's memcheck: any leak or invalid access fails, and so does an end
other than exit status STATUS.
  LOG                   where valgrind's log goes
  STATUS                the exit status the program must end with
  --stderr FILE         the program's stderr must be exactly FILE's text
  PROGRAM ARGUMENTS     the run, a path for the program
Example:
  bash scripts/memcheck.sh build/valgrind.log 0 build/blobule-headless --frames 10
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/output.sh
source "$root/scripts/output.sh"
log=${1:?usage: memcheck.sh LOG STATUS [--stderr FILE] PROGRAM [ARGUMENTS...]}
expected=${2:?usage: memcheck.sh LOG STATUS [--stderr FILE] PROGRAM [ARGUMENTS...]}
shift 2
expected_err=
if [[ ${1:-} == --stderr ]]; then
    expected_err=$2
    shift 2
fi
program=${1:?usage: memcheck.sh LOG STATUS [--stderr FILE] PROGRAM [ARGUMENTS...]}
# A status no program here ends with, so that valgrind's own verdict is told apart.
found_errors=99
fail() {
    echo "memcheck: $*" >&2
    exit 2
}
work=
trap 'outputs_abandon; [ -z "$work" ] || rm -rf -- "$work"' EXIT
output_add "$log"
[ -z "$expected_err" ] || input_add "$expected_err"
input_add "$program"
outputs_check
work=$(mktemp -d)
err=$work/err

# Through a descriptor: valgrind reads %p and %q{VAR} in a --log-file name as patterns.
status=0
valgrind --error-exitcode=$found_errors --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --log-fd=3 "$@" 3>"$work/log" 2>"$err" || status=$?
output_write 0 "$work/log" || fail "cannot write $log: $output_error"
outputs_commit || fail "$output_error"
grep -E 'in use at exit|lost:|reachable:|All heap blocks|ERROR SUMMARY' "$work/log" |
    sed 's/^==[0-9]*== /  /' || true
if ((status == found_errors)); then
    cat "$work/log"
    echo "memcheck: valgrind found errors in $program" >&2
    exit 1
fi
if grep -q 'Process terminating with default action of signal' "$work/log"; then
    cat "$err" >&2
    echo "memcheck: $program was killed: $(grep -m1 'default action of signal' "$work/log" | sed 's/^==[0-9]*== //')" >&2
    exit 1
fi
if ((status != expected)); then
    cat "$err" >&2
    echo "memcheck: $program ended with status $status, not $expected" >&2
    exit 1
fi
if [[ -n $expected_err ]] && ! cmp -s "$err" "$expected_err"; then
    echo "memcheck: $program wrote on stderr [$(cat "$err")], not [$(cat "$expected_err")]" >&2
    exit 1
fi
cat "$err" >&2
