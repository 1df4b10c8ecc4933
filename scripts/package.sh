#!/usr/bin/env bash
# Builds the programs (the release preset, in build/, without the tests and the benchmarks) and
# their Debian package, build/blobule_<version>_<arch>.deb, and shows what it holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# dpkg-dev and file: dpkg-shlibdeps fills in the package's dependencies.
bash scripts/deps.sh cmake make g++ libsdl2-dev dpkg-dev file
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --preset release -DBLOBULE_TESTS=OFF -DBLOBULE_BENCH=OFF \
    -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
cmake --build --preset release
rm -f build/blobule_*.deb
cpack --preset release >/dev/null
deb=$(ls build/blobule_*.deb)
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
echo "$root/$deb"
