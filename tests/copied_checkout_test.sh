#!/usr/bin/env bash
# A checkout copied, then moved, with its ignored build folder, whose cache names the old place:
# scripts/headless.sh in the copy, and scripts/sweep.sh in the moved one, configure the folder
# afresh, saying so in one line, and build the checkout's own sources and run them.
#   copied_checkout_test.sh <source folder>
set -u

source_dir=${1:?usage: copied_checkout_test.sh <source folder>}
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 2' INT TERM HUP
# The test holds one core of the suite's: its builds take two.
export CMAKE_BUILD_PARALLEL_LEVEL=2

old=$work/old
mkdir "$old"
sources_copy "$source_dir" "$old" || fail "copy"
(cd "$old" && cmake --preset headless >/dev/null && cmake --build --preset headless >/dev/null) ||
    fail "the first build"

world=(--frames 0 16 9 0 0 1 1 1 1 1 1)
for how in copied moved; do
    new=$work/$how
    if [ "$how" = copied ]; then
        cp -a "$old" "$new" || fail "cp -a"
    else
        mv "$old" "$new" || fail "mv"
    fi
    if [ "$how" = copied ]; then
        bash "$new/scripts/headless.sh" "${world[@]}" >"$work/out" 2>"$work/err" ||
            fail "$how: status $?: $(tail -n 5 "$work/err")"
        grep -q '^0 frames in ' "$work/out" || fail "$how: $(cat "$work/out")"
    else
        echo "5 40 30 1 0.1 0.5 0.5 0.5 30 1 6" >"$work/grid"
        bash "$new/scripts/sweep.sh" "$work/grid" "$work/out.csv" 1 >"$work/out" 2>"$work/err" ||
            fail "$how: the sweep's status $?: $(tail -n 5 "$work/err")"
        grep -q '^5,40,30,1,0.1,0.5,0.5,0.5,30,1,6,0,' "$work/out.csv" ||
            fail "$how: $(cat "$work/out.csv")"
    fi
    said="build-headless/ was made for $old: configuring it afresh"
    [ "$(grep -c -F -x "$said" "$work/err")" -eq 1 ] || fail "$how: not one line [$said]: $(cat "$work/err")"
    grep -q -F -x "CMAKE_HOME_DIRECTORY:INTERNAL=$new" "$new/build-headless/CMakeCache.txt" ||
        fail "$how: the cache names another folder"
    # Built from the copy's sources, not the old ones that the copy's build files named.
    ! grep -q -F "$old/" "$new/build-headless/compile_commands.json" ||
        fail "$how: the build still names $old"
    # Configured for its place now: the next run says nothing of it.
    bash "$new/scripts/headless.sh" "${world[@]}" >"$work/out" 2>"$work/err" ||
        fail "$how, again: status $?: $(tail -n 5 "$work/err")"
    ! grep -q -F "afresh" "$work/err" || fail "$how, again: configured afresh once more"
done
echo "PASS: a copied and a moved checkout configure their build folder afresh"
