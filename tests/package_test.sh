#!/usr/bin/env bash
# Builds the Debian package of this build, unpacks it into a scratch folder and checks what a
# user would get: exactly the two programs and their man pages, the pages render without a
# warning, the dependencies name SDL2, and the unpacked programs run.
#   package_test.sh <cpack> <CPackConfig.cmake>
set -euo pipefail

cpack=${1:?usage: package_test.sh <cpack> <CPackConfig.cmake>}
config=${2:?usage: package_test.sh <cpack> <CPackConfig.cmake>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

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
expected=$'./usr/bin/blobule\n./usr/bin/blobule-headless'
expected+=$'\n./usr/share/man/man1/blobule-headless.1.gz\n./usr/share/man/man1/blobule.1.gz'
[[ $files == "$expected" ]] || fail $'the package holds\n'"$files"$'\ninstead of\n'"$expected"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ $depends =~ (^|[ ,])libsdl2-[0-9.]+-[0-9]+([ ,]|$) ]] || fail "Depends names no libsdl2"
[[ $depends =~ (^|[ ,])libc6([ ,]|$) ]] || fail "Depends names no libc6"

# man -l reads the compressed page itself; groff's warnings, all of them on, go to stderr.
for page in blobule blobule-headless; do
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

# The README's example, from the unpacked program.
out=$("$root/usr/bin/blobule-headless" --frames 10 --state "$work/state" \
    800 450 0 0.001 0.01 0.05 0.1 30 4 10) || fail "blobule-headless ended with status $?"
[[ $out =~ ^10\ frames\ in\ [0-9.]+\ s:\ [0-9.]+\ frames/s$ ]] || fail "unexpected output: $out"
[[ $(head -n 1 "$work/state") == "frames 10" ]] || fail "state file does not start as expected"
(($(grep -c '^cell ' "$work/state") == 10)) || fail "state file does not hold 10 cells"
echo "$out"

# The window program loads SDL2 from the package's dependencies and gives up without a display.
status=0
err=$(env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11 timeout 30 \
    "$root/usr/bin/blobule" 800 450 0 0.001 0.01 0.05 0.1 30 4 10 2>&1) || status=$?
[[ $status == 1 && $err == "Graphic mode initialization failed!" ]] ||
    fail "blobule without a display: status $status, output: $err"
echo "package checked"
