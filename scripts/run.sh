#!/usr/bin/env bash
# Builds blobule and runs it, on the README's example unless other arguments are given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

bash "$root/scripts/deps.sh" cmake make g++ libsdl2-dev
cmake -S "$root" -B "$root/build" -DBLOBULE_TESTS=OFF -DBLOBULE_BENCH=OFF >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target blobule

if [ $# -eq 0 ]; then
    set -- 800 450 0 0.001 0.01 0.05 0.1 30 4 10
fi
exec "$root/build/blobule" "$@"
