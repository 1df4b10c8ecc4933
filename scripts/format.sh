#!/usr/bin/env bash
# Fails when a C++ source of src/, tests/ or bench/ is not formatted as .clang-format says,
# showing where; with --fix, formats them in place instead.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/format.sh [--fix]
Fails, showing where, when a C++ source of src/, tests/ or bench/ is not formatted as
.clang-format says.
  --fix                 format them in place instead
Example:
  bash scripts/format.sh --fix
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/deps.sh clang-format
mapfile -t sources < <(find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
if [[ ${1:-} == --fix ]]; then
    clang-format -i "${sources[@]}"
    exit 0
fi
clang-format --dry-run --Werror "${sources[@]}" || {
    echo "Not formatted: run bash scripts/format.sh --fix" >&2
    exit 1
}
echo "format: ${#sources[@]} C++ sources formatted"
