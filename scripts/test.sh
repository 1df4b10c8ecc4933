#!/usr/bin/env bash
# Builds everything (the release preset, in build/) and runs the whole test suite, the
# real-window tests under Xvfb and the Debian package's check included, on every core
# (CTEST_PARALLEL_LEVEL=N: N tests at once instead). BLOBULE_WERROR=ON makes warnings errors, as
# CI has it.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/test.sh
Builds everything (build/) and runs the whole test suite. Takes no arguments.
  CTEST_PARALLEL_LEVEL=N   N tests at once (default every core)
  BLOBULE_WERROR=ON        warnings are errors, as CI has it
Example:
  CTEST_PARALLEL_LEVEL=6 bash scripts/test.sh
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/presets.sh
source "$root/scripts/presets.sh"
cd "$root"

bash scripts/deps.sh --preset release
preset_configure release -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
cmake --build --preset release
ctest --preset release ${CTEST_PARALLEL_LEVEL:+-j "$CTEST_PARALLEL_LEVEL"}
