#!/usr/bin/env bash
# Builds everything (the release preset, in build/) and runs the whole test suite, the
# real-window tests under Xvfb and the Debian package's check included. BLOBULE_WERROR=ON makes
# warnings errors, as CI has it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# dpkg-dev (dpkg-shlibdeps), file, man-db, lintian and devscripts (hardening-check) for the
# package test; ffmpeg, gnuplot-nox and parallel for the tests of the video, the plot and the
# sweep.
bash scripts/deps.sh cmake make g++ libsdl2-dev libgtest-dev libbenchmark-dev \
    xvfb openbox xdotool imagemagick x11-utils dpkg-dev file man-db lintian devscripts \
    ffmpeg gnuplot-nox parallel
# Every core unless the caller sets CMake's and CTest's own variables.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
cmake --preset release -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
cmake --build --preset release
ctest --preset release
