#!/usr/bin/env bash
# Builds everything and runs the whole test suite, the real-window tests under Xvfb included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# ffmpeg, gnuplot-nox and parallel: the tests of the video, the plot and the sweep.
bash "$root/scripts/deps.sh" cmake make g++ libsdl2-dev libgtest-dev libbenchmark-dev \
    xvfb openbox xdotool imagemagick x11-utils ffmpeg gnuplot-nox parallel
cmake -S "$root" -B "$root/build" -DBLOBULE_TESTS=ON -DBLOBULE_BENCH=ON >/dev/null
cmake --build "$root/build" -j "$(nproc)"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"
