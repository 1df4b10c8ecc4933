#!/usr/bin/env bash
# Installs the Debian packages named as arguments that are not installed yet, through sudo when
# not run as root. Meant to be run by the other scripts. The one list of the packages each preset
# needs: the scripts, CI and the documentation all ask it.
#   bash scripts/deps.sh PACKAGE...
#   bash scripts/deps.sh --preset NAME... [PACKAGE...]  what the presets need to build and test
#   bash scripts/deps.sh --list NAME                    prints those packages, one a line
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/deps.sh [--preset NAME]... [PACKAGE...]
       scripts/deps.sh --list NAME
Installs the Debian packages named that are not installed yet (through sudo unless root).
  --preset NAME         the packages preset NAME needs to build and test (run, headless,
                        package, release, asan, tsan, fuzz, bench)
  --list NAME           print those packages, one a line, and install nothing
  PACKAGE               a Debian package besides
Example:
  bash scripts/deps.sh --preset release gnuplot-nox
EOF
    exit 0
fi

# The packages a preset of CMakePresets.json needs to configure, build and run its tests.
preset_packages() {
    local build=(cmake ninja-build g++)
    local window=(libsdl2-dev libx11-dev libsdl2-ttf-dev libpng-dev fonts-dejavu-core)
    case $1 in
    # The window programs: blobule takes Xlib's error handlers over (libx11-dev, which SDL2's
    # pulls in too); blobule-explore draws its text with SDL2_ttf in DejaVu Sans Mono and
    # writes its pictures with libpng.
    run) echo "${build[@]}" "${window[@]}" ;;
    headless) echo "${build[@]}" ;;
    # dpkg-shlibdeps (dpkg-dev) fills in the dependencies, from what file finds to be ELF.
    package) echo "${build[@]}" "${window[@]}" dpkg-dev file ;;
    # The real-window tests need the X server, the window manager, the key presses, the
    # screenshots and xwininfo; the package test dpkg-dev, file, man, lintian and
    # hardening-check (devscripts); the tests of the video, the plot and the sweep ffmpeg,
    # gnuplot and GNU parallel; the tests of outputs a case-folding FUSE folder (libfuse3-dev,
    # with pkg-config to find it), ACLs and attributes (acl, attr) and an immutable folder
    # (e2fsprogs' chattr); the tests of the documentation python3.
    release)
        echo "${build[@]}" "${window[@]}" libgtest-dev libbenchmark-dev xvfb openbox xdotool \
            imagemagick x11-utils dpkg-dev file man-db lintian devscripts ffmpeg gnuplot-nox \
            parallel libfuse3-dev pkg-config acl attr e2fsprogs python3
        ;;
    asan | tsan)
        echo "${build[@]}" "${window[@]}" libgtest-dev ffmpeg gnuplot-nox parallel \
            libfuse3-dev pkg-config acl attr e2fsprogs python3
        ;;
    # libclang-rt-14-dev holds libFuzzer and clang's sanitizers.
    fuzz) echo "${build[@]}" clang libclang-rt-14-dev ;;
    bench) echo "${build[@]}" libbenchmark-dev ;;
    *)
        echo "deps.sh: no preset named '$1'" >&2
        exit 2
        ;;
    esac
}

if [ "${1:-}" = --list ]; then
    list=$(preset_packages "${2:?usage: deps.sh --list PRESET}")
    tr ' ' '\n' <<<"$list"
    exit 0
fi
packages=()
while [ "${1:-}" = --preset ]; do
    list=$(preset_packages "${2:?usage: deps.sh --preset PRESET... [PACKAGE...]}")
    read -ra preset <<<"$list"
    packages+=("${preset[@]}")
    shift 2
done
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
# Through env: sudo would drop the variable, and debconf would then ask its questions.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
