#!/usr/bin/env bash
# Builds blobule-headless alone (the headless preset, in build-headless/, without SDL2) and runs
# it with the given arguments: its options and the ten arguments of blobule. With
# BLOBULE_HEADLESS set, runs that program instead and builds nothing, as sweep.sh does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/presets.sh
source "$root/scripts/presets.sh"
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/headless.sh [OPTIONS] [the ten arguments, or --NAME VALUE]...
Builds blobule-headless (build-headless/, without SDL2) and runs it with the arguments given.
  BLOBULE_HEADLESS=PATH runs that program instead and builds nothing
  BLOBULE_WERROR=ON     warnings are errors
EOF
    program=${BLOBULE_HEADLESS:-$root/build-headless/blobule-headless}
    if [ -x "$program" ] && "$program" --help 2>/dev/null; then
        exit 0
    fi
    echo "Its options: blobule-headless --help, once built."
    parameters_help "$program"
    cat <<'EOF'
Example:
  bash scripts/headless.sh --frames 500 --stats run.csv --seed 3 --prob_resurrection 0.2
EOF
    exit 0
fi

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
