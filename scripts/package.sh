#!/usr/bin/env bash
# Builds the programs (the package preset, in build-package/) and their Debian package,
# build-package/blobule_<version>_<arch>.deb, and shows what it holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/deps.sh --preset package
cmake --preset package -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
cmake --build --preset package
rm -f build-package/blobule_*.deb
cpack --preset package >/dev/null
deb=$(ls build-package/blobule_*.deb)
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
echo "$root/$deb"
