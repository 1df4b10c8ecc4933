#!/usr/bin/env bash
# Builds the three programs (the run preset, in build-run/) and runs blobule, on the README's
# example unless other arguments are given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/presets.sh
source "$root/scripts/presets.sh"
cd "$root"

bash scripts/deps.sh --preset run
preset_configure run -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
cmake --build --preset run

if [ $# -eq 0 ]; then
    set -- 800 450 0 0.001 0.01 0.05 0.1 30 4 10
fi
exec "$root/build-run/blobule" "$@"
