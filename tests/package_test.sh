#!/usr/bin/env bash
# Builds the Debian package of this build, unpacks it into a scratch folder and checks what a
# user would get: exactly the three programs, their man pages, the licence and the changelog; no
# error or warning from lintian; every program hardened; the pages render without a warning;
# the dependencies name SDL2, SDL2_ttf, libpng and the explorer's font, and man-db is
# recommended; the unpacked programs run. With --without-shlibdeps, a case of its own: without
# dpkg-shlibdeps, which finds the dependencies, no package is made (exit 77, skipped, where no
# mount namespace can hide it).
#   package_test.sh <cpack> <CPackConfig.cmake> <source directory> [--without-shlibdeps]
set -euo pipefail

usage="usage: package_test.sh <cpack> <CPackConfig.cmake> <source directory> [--without-shlibdeps]"
cpack=${1:?$usage}
config=${2:?$usage}
source_dir=${3:?$usage}
case=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

# Without dpkg-shlibdeps, seen as missing in a mount namespace of this test's own, no package
# is made: one without its dependencies would install and then fail to run.
if [ "$case" = --without-shlibdeps ]; then
    if ! unshare -m true 2>/dev/null; then
        echo "SKIPPED: no mount namespace here, so a missing dpkg-shlibdeps is not tried" >&2
        exit 77
    fi
    status=0
    # shellcheck disable=SC2016 # expanded by the shell in the namespace
    unshare -m sh -c 'mount --bind /dev/null "$(command -v dpkg-shlibdeps)" &&
        exec "$0" -G DEB --config "$1" -B "$2"' "$cpack" "$config" "$work/without" \
        >"$work/without.log" 2>&1 || status=$?
    ((status != 0)) || fail "cpack made a package without dpkg-shlibdeps"
    ! compgen -G "$work/without/*.deb" >/dev/null || fail "a package was left without dependencies"
    grep -q "needs dpkg-shlibdeps" "$work/without.log" || fail "no reason given: $(cat "$work/without.log")"
    echo "without dpkg-shlibdeps: no package, and the reason"
    exit 0
fi
[ -z "$case" ] || fail "$usage"

"$cpack" -G DEB --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"
    fail "cpack could not make the package"
}
debs=("$work"/out/*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

root=$work/root
dpkg-deb -x "$deb" "$root"
files=$(cd "$root" && find . -type f | sort)
expected=$'./usr/bin/blobule\n./usr/bin/blobule-explore\n./usr/bin/blobule-headless'
expected+=$'\n./usr/share/doc/blobule/changelog.gz\n./usr/share/doc/blobule/copyright'
expected+=$'\n./usr/share/man/man1/blobule-explore.1.gz\n./usr/share/man/man1/blobule-headless.1.gz'
expected+=$'\n./usr/share/man/man1/blobule.1.gz'
[[ $files == "$expected" ]] || fail $'the package holds\n'"$files"$'\ninstead of\n'"$expected"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ $depends =~ (^|[ ,])libsdl2-[0-9.]+-[0-9]+([ ,]|$) ]] || fail "Depends names no libsdl2"
[[ $depends =~ (^|[ ,])libc6([ ,]|$) ]] || fail "Depends names no libc6"
[[ $depends =~ (^|[ ,])libsdl2-ttf-[0-9.]+-[0-9]+([ ,]|$) ]] || fail "Depends names no libsdl2-ttf"
[[ $depends =~ (^|[ ,])libpng16-16([ ,]|$) ]] || fail "Depends names no libpng16-16"
[[ $depends =~ (^|[ ,])fonts-dejavu-core([ ,]|$) ]] || fail "Depends names no fonts-dejavu-core"
# man itself, which a minimal system lacks, comes with the package unless apt is told otherwise.
[[ $(dpkg-deb -f "$deb" Recommends) == man-db ]] || fail "the package does not recommend man-db"

# The licence, word for word, in the copyright file.
words() { tr -s '[:space:]' ' ' | sed 's/^ //; s/ $//'; }
licence=$(sed -n '/^Permission/,$p' "$source_dir/LICENSE" | words)
copyright=$(sed -n '/^ Permission/,$p' "$root/usr/share/doc/blobule/copyright" | sed 's/^ \.$//' |
    words)
[[ $licence == "$copyright" ]] || fail "the copyright file does not hold the licence of LICENSE"
grep -q '^License: Expat$' "$root/usr/share/doc/blobule/copyright" ||
    fail "the copyright file does not name the licence"
version=$(dpkg-deb -f "$deb" Version)
[[ $(zcat "$root/usr/share/doc/blobule/changelog.gz" | head -n 1) == "blobule ($version) "* ]] ||
    fail "the changelog does not start with version $version"

# What Debian would say of it: no error, no warning.
lintian "$deb" >"$work/lintian.txt" 2>&1 || true
! grep -E '^[EW]: ' "$work/lintian.txt" || fail "lintian finds errors or warnings"
echo "lintian: no error, no warning"
# Debian 12's C start files carry no control-flow marker, so no program linked there has one:
# the instructions are in, the check of the marker is left out.
hardening-check --nocfprotection "$root/usr/bin/blobule" "$root/usr/bin/blobule-headless" \
    "$root/usr/bin/blobule-explore" || fail "the programs are not built hardened"

# man -l reads the compressed page itself; groff's warnings, all of them on, go to stderr.
for page in blobule blobule-headless blobule-explore; do
    MANWIDTH=80 MANPAGER=cat PAGER=cat man --warnings=w -l "$root/usr/share/man/man1/$page.1.gz" \
        >"$work/$page.txt" 2>"$work/$page.err" || fail "man -l $page.1.gz failed"
    [[ ! -s $work/$page.err ]] || fail "man -l $page.1.gz warns: $(cat "$work/$page.err")"
    for section in NAME SYNOPSIS ARGUMENTS OPTIONS "EXIT STATUS" FILES; do
        grep -q "^$section\$" "$work/$page.txt" || fail "$page.1 has no $section section"
    done
    grep -Eq "^ +$page +- " "$work/$page.txt" || fail "$page.1 does not name $page"
done
for option in --frames --state --ppm --stats --video; do
    grep -q -- "^       $option " "$work/blobule-headless.txt" ||
        fail "blobule-headless.1 does not describe $option"
done
grep -q '^KEYS$' "$work/blobule-explore.txt" || fail "blobule-explore.1 has no KEYS section"

# The README's example, from the unpacked program.
out=$("$root/usr/bin/blobule-headless" --frames 10 --state "$work/state" \
    800 450 0 0.001 0.01 0.05 0.1 30 4 10) || fail "blobule-headless ended with status $?"
[[ $out =~ ^10\ frames\ in\ [0-9.]+\ s:\ [0-9.]+\ frames/s$ ]] || fail "unexpected output: $out"
[[ $(head -n 1 "$work/state") == "frames 10" ]] || fail "state file does not start as expected"
(($(grep -c '^cell ' "$work/state") == 10)) || fail "state file does not hold 10 cells"
echo "$out"

# The window programs load their libraries from the package's dependencies and give up without a
# display.
status=0
err=$(env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11 timeout 30 \
    "$root/usr/bin/blobule" 800 450 0 0.001 0.01 0.05 0.1 30 4 10 2>&1) || status=$?
[[ $status == 1 && $err == "Graphic mode initialization failed!" ]] ||
    fail "blobule without a display: status $status, output: $err"
status=0
err=$(env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11 timeout 30 \
    "$root/usr/bin/blobule-explore" 800 450 0 0.001 0.01 0.05 0.1 30 4 10 2>&1) || status=$?
[[ $status == 1 && $err == "Graphic mode initialization failed!" ]] ||
    fail "blobule-explore without a display: status $status, output: $err"
echo "package checked"
