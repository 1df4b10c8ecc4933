#!/usr/bin/env bash
# Builds blobule-headless alone (the headless preset, in build-headless/, without SDL2) and runs
# it with the given arguments: its options and the ten arguments of blobule.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

(
    cd "$root"
    bash scripts/deps.sh --preset headless
    cmake --preset headless -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
    cmake --build --preset headless
) >&2
exec "$root/build-headless/blobule-headless" "$@"
