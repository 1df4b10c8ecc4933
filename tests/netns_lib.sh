# What the sweeps over real hosts share, sourced by each: the test scripts' helpers (lib.sh,
# skip among them), root (the source tree) and sweep, test_started (ms), a scratch folder
# (work), and made, the network namespaces the test adds. At the end every process in those is
# ended by PID, then they and the folder go.
# shellcheck source=tests/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck disable=SC2034 # read by the scripts that source this
sweep=$root/scripts/sweep.sh

# Skips unless every tool named after $1 is on the PATH; $1, if not empty, says where they come
# from.
tools_needed() {
    local from=${1:+ $1} tool
    shift
    for tool; do
        command -v "$tool" >/dev/null || skip "no $tool$from"
    done
}

# shellcheck disable=SC2034
test_started=$(date +%s%3N)
work=$(mktemp -d)
made=()

namespace_pids() {
    ip netns pids "$1" 2>/dev/null
}

# Every process in the test's namespaces is one it started: ended by PID, stopped ones too.
cleanup() {
    local ns pid
    for ns in "${made[@]}"; do
        for pid in $(namespace_pids "$ns"); do
            kill -KILL "$pid" 2>/dev/null
        done
    done
    for ns in "${made[@]}"; do
        for _ in $(seq 50); do
            [ -z "$(namespace_pids "$ns")" ] && break
            sleep 0.1
        done
        ip netns del "$ns" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 2' INT TERM HUP
