#!/usr/bin/env bash
# Builds the three programs (the run preset, in build-run/) and runs blobule, on the README's
# example unless other arguments are given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/presets.sh
source "$root/scripts/presets.sh"
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/run.sh [WIDTH HEIGHT SEED INITIAL_FOOD PROB_CHANGE_DIR PROB_RESURRECTION
                       PROB_NEW_FOOD FREQ WORKERS CELLS]
Builds the three programs (build-run/) and runs blobule in a window on the ten arguments, by
position, or on the README's example world when none is given.
  BLOBULE_WERROR=ON     warnings are errors
EOF
    parameters_help "$root/build-run/blobule-headless"
    cat <<'EOF'
Example:
  bash scripts/run.sh 800 450 3 0.001 0.01 0.05 0.1 30 4 10
EOF
    exit 0
fi
cd "$root"

bash scripts/deps.sh --preset run
preset_configure run -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
cmake --build --preset run

if [ $# -eq 0 ]; then
    set -- 800 450 0 0.001 0.01 0.05 0.1 30 4 10
fi
exec "$root/build-run/blobule" "$@"
