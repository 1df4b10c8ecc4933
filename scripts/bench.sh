#!/usr/bin/env bash
# Builds the benchmarks in Release and prints the frame table: the plain loops, the product with
# one worker and with several, phase by phase. Arguments go to the table (--frames-scale F to
# shorten it, --workers N).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

bash "$root/scripts/deps.sh" cmake make g++ libbenchmark-dev
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBLOBULE_WINDOW=OFF \
    -DBLOBULE_TESTS=OFF -DBLOBULE_BENCH=ON >/dev/null
cmake --build "$root/build-bench" -j "$(nproc)" --target blobule_frame_table
"$root/build-bench/bench/blobule_frame_table" "$@"
