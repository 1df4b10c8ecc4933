#!/usr/bin/env bash
# Builds the benchmarks (the bench preset, in build-bench/) and prints the frame table: the plain
# loops, the product with one worker and with several, phase by phase. Arguments go to the table
# (--frames-scale F to shorten it, --workers N).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/deps.sh cmake make g++ libbenchmark-dev
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --preset bench -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
cmake --build --preset bench --target blobule_frame_table
"$root/build-bench/bench/blobule_frame_table" "$@"
