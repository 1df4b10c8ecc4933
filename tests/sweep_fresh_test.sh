#!/usr/bin/env bash
# A sweep and a plot from a fresh copy of the sources, on a machine without SDL2, GoogleTest
# or Google Benchmark: their headers and CMake packages are hidden under empty tmpfs mounts in a
# mount namespace of the test's own, so that the sweep builds its program through the headless
# preset with only cmake, ninja-build and g++:
#   sweep_fresh_test.sh <source folder> <blobule-headless of this build>
# Needs root and unshare for the mount namespace; says SKIPPED and exits 77 without them.
set -u

source_dir=${1:?usage: sweep_fresh_test.sh <source folder> <blobule-headless>}
headless=${2:?usage: sweep_fresh_test.sh <source folder> <blobule-headless>}
skip_what="a sweep from a fresh copy"
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "not root, and hiding packages takes a mount namespace"
unshare --mount --propagation private true 2>/dev/null || skip "unshare --mount fails here"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 2' INT TERM HUP

copy=$work/blobule
mkdir "$copy"
sources_copy "$source_dir" "$copy" || fail "copy"
[ ! -e "$copy/build-headless" ] || fail "the copy holds a build already"

multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
hidden=()
for dir in /usr/include/SDL2 /usr/include/gtest /usr/include/gmock /usr/include/benchmark \
    "/usr/lib/$multiarch/cmake/SDL2" "/usr/lib/$multiarch/cmake/GTest" \
    "/usr/lib/$multiarch/cmake/benchmark" /usr/src/googletest; do
    [ -d "$dir" ] && hidden+=("$dir")
done

line="200 320 200 4 0.1 0.05 0.2 0.9 30 1 60"
printf '%s\n%s\n' "$line" "${line/ 4 / 5 }" >"$work/grid"
# In the namespace: the packages hidden, the sweep with its default program, a run of that
# program and its plot.
# shellcheck disable=SC2016 # expanded by the shell in the namespace
unshare --mount --propagation private bash -c '
    for dir in "${@:3}"; do
        mount -t tmpfs -o ro,mode=755 tmpfs "$dir" || exit 3
    done
    [ ! -e /usr/include/SDL2/SDL.h ] || exit 3
    cd "$1" || exit 3
    bash scripts/sweep.sh "$2/grid" "$2/out.csv" 2 >"$2/sweep.out" 2>"$2/sweep.err" || exit 4
    build-headless/blobule-headless --frames 60 --stats "$2/run.csv" 320 200 1 0.1 0.05 0.2 0.9 30 1 60 \
        >/dev/null || exit 5
    bash scripts/plot.sh "$2/run.csv" "$2/run.png" >"$2/plot.out" 2>"$2/plot.err" || exit 6
' _ "$copy" "$work" "${hidden[@]}"
status=$?
case $status in
0) ;;
3) fail "could not hide the packages" ;;
4) fail "the sweep from a fresh copy failed: $(tail -n 25 "$work/sweep.err")" ;;
5) fail "the program the sweep built does not run" ;;
6) fail "the plot from a fresh copy failed: $(cat "$work/plot.err")" ;;
*) fail "status $status" ;;
esac

[ -x "$copy/build-headless/blobule-headless" ] || fail "no build-headless/blobule-headless"
[ ! -e "$copy/build" ] || fail "the sweep built more than its own folder"
# The build knew of no window and no tests.
grep -q '^BLOBULE_WINDOW:BOOL=OFF$' "$copy/build-headless/CMakeCache.txt" &&
    grep -q '^BLOBULE_TESTS:BOOL=OFF$' "$copy/build-headless/CMakeCache.txt" ||
    fail "build-headless was not configured by the headless preset"
# Its rows are those of this build's program, line by line.
k=1
for l in "$line" "${line/ 4 / 5 }"; do
    read -r -a fields <<<"$l"
    "$headless" --frames "${fields[0]}" --stats "$work/direct.csv" "${fields[@]:1}" >/dev/null ||
        fail "direct run"
    last=$(tail -n 1 "$work/direct.csv")
    k=$((k + 1))
    row=$(sed -n "${k}p" "$work/out.csv")
    [[ $row =~ ^${l// /,},0,[0-9]+\.[0-9]{3},${last#*,},$ ]] || fail "row $row, figures $last"
done
[ "$(wc -l <"$work/out.csv")" -eq 3 ] || fail "out.csv: $(cat "$work/out.csv")"
[ "$(head -c 8 "$work/run.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "the plot is no PNG"
echo "PASS: a sweep and a plot from a fresh copy, without SDL2, GoogleTest or Google Benchmark"
