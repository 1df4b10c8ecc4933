#!/usr/bin/env bash
# Builds the programs (the package preset, in build-package/) and their Debian package,
# build-package/blobule_<version>_<arch>.deb, and shows what it holds.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/package.sh
Builds the programs (build-package/) and their Debian package, shows what it holds and prints
its path. Takes no arguments.
  BLOBULE_WERROR=ON     warnings are errors
Example:
  bash scripts/package.sh
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/presets.sh
source "$root/scripts/presets.sh"
cd "$root"

bash scripts/deps.sh --preset package
preset_configure package -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
cmake --build --preset package
rm -f build-package/blobule_*.deb
cpack --preset package >/dev/null
deb=$(ls build-package/blobule_*.deb)
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
echo "$root/$deb"
