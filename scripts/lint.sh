#!/usr/bin/env bash
# Runs shellcheck over every shell script of the tree (the .shellcheckrc at the root sets it up):
# those of scripts/ and tests/, the libraries they source, and CI's.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/lint.sh
Runs shellcheck over every tracked shell script (scripts/, tests/, CI's). Takes no arguments.
Example:
  bash scripts/lint.sh
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/deps.sh shellcheck
mapfile -t files < <(git ls-files -- '*.sh' .ci/run)
shellcheck "${files[@]}"
echo "lint: ${#files[@]} shell scripts clean"
