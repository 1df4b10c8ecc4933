#!/usr/bin/env bash
# Builds blobule-headless alone (the headless preset, in build-headless/, without SDL2) and runs
# it with the given arguments: its options and the ten arguments of blobule. With
# BLOBULE_HEADLESS set, runs that program instead and builds nothing, as sweep.sh does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/presets.sh
source "$root/scripts/presets.sh"

if [ -n "${BLOBULE_HEADLESS:-}" ]; then
    exec "$BLOBULE_HEADLESS" "$@"
fi

(
    cd "$root"
    bash scripts/deps.sh --preset headless
    preset_configure headless -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
    cmake --build --preset headless
) >&2
exec "$root/build-headless/blobule-headless" "$@"
