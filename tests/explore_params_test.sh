#!/usr/bin/env bash
# The explorer's live parameters end to end, on a virtual X server, driven by xdotool:
#   explore_params_test.sh <blobule-explore> <blobule-headless> [wm|no_wm]
# L shows and hides the panel. Values changed with the panel's keys at frame K, paused or as the
# world runs, hold from frame K + 1 on, at 1 and at 4 workers: S then saves the world that
# blobule-headless saves at that frame with those values as its arguments, byte for byte, and
# blobule-headless goes on from it to the world the explorer reaches by steps, which the change
# made another.
set -u

usage="usage: explore_params_test.sh <blobule-explore> <blobule-headless> [wm|no_wm]"
explore=${1:?$usage}
headless=${2:?$usage}
mode=${3:-wm}

source "$(dirname "$0")/xvfb_lib.sh"

# The world the explorer saved at frame $1 (any hash of the arguments); sets saved.
saved_found() {
    saved=$(find "$saves" -maxdepth 1 -regextype posix-extended \
        -regex ".*/blobule-320x240-w[0-9]+-[0-9a-f]{8}-seed-3-frame-$1\.world" | head -n 1)
    [[ -s $saved ]]
}

# The values of the one change stderr names, "from frame F: name value (was old), ...", as
# name=value words; sets changed_from to F.
change_read() {
    local line
    line=$(grep "^blobule-explore: from frame " "$err")
    (($(wc -l <<<"$line") == 1)) || fail "not one change on stderr: '$(cat "$err")'"
    [[ $line =~ from\ frame\ ([0-9]+): ]] || fail "no frame in '$line'"
    changed_from=${BASH_REMATCH[1]}
    changes=$(sed 's/^.*from frame [0-9]*: //; s/ (was [^)]*)//g; s/, /\n/g; s/ /=/g' <<<"$line")
}

# L shows the panel over the board, and again hides it.
case_panel() {
    explore_start --paused 320 240 3 0.02 0.01 0.05 0.5 30 1 60
    window_shot "$work/plain.png"
    keys l
    sleep 0.3
    window_shot "$work/panel.png"
    ! same_pixels "$work/plain.png" "$work/panel.png" || fail "L showed no panel"
    keys l
    sleep 0.3
    window_shot "$work/hidden.png"
    same_pixels "$work/plain.png" "$work/hidden.png" || fail "L again did not hide the panel"
    echo "panel: L shows it, and hides it"
    # The mouse: a click on the row of freq, the fourth under the overlay's line and the panel's
    # own (DejaVu Sans Mono at 13 points, 16 pixels a line), picks it; the wheel over it steps it.
    keys l
    sleep 0.3
    xdotool mousemove --window "$win" 60 $((4 + 16 * 5 + 8)) click 1 click 4
    keys n
    poll 5 grep -q "from frame" "$err" || fail "the mouse changed nothing: '$(cat "$err")'"
    grep -qx "blobule-explore: from frame 1: freq 50 (was 30)" "$err" ||
        fail "the mouse did not step freq: '$(cat "$err")'"
    echo "panel: a click picks freq, the wheel steps it to 50"
    explore_quit Q
}

# Paused at frame 5, three values changed (two of them twice, one a whole number); S, ten steps,
# S again.
case_paused() {
    local workers=$1 world=(320 240 3 0.02 0.01 0.05 0.5 30 "$1" 60)
    rm -f "$saves"/*
    explore_start --paused "${world[@]}"
    keys n n n n n l Page_Up Page_Up Down Page_Up Down Down bracketright s
    poll 5 saved_found 5 || fail "$workers workers: no world of frame 5 in $saves: $(ls "$saves")"
    local at5=$saved
    keys n n n n n n n n n n s
    poll 5 saved_found 15 || fail "$workers workers: no world of frame 15 in $saves: $(ls "$saves")"
    local at15=$saved
    explore_quit Q
    change_read
    [[ $changed_from == 6 && $changes == $'prob_change_dir=0.05\nprob_resurrection=0.1\nfreq=31' ]] ||
        fail "$workers workers: the change was '$(grep "from frame" "$err")'"

    "$headless" --frames 5 --save "$work/headless5.world" "${world[@]}" >/dev/null ||
        fail "blobule-headless did not run"
    # shellcheck disable=SC2086 # a word a value
    world_patch "$work/headless5.world" $changes
    cmp -s "$at5" "$work/headless5.world" ||
        fail "$workers workers: S at frame 5 did not save the world with the values in force"
    "$headless" --resume "$at5" --frames 10 --save "$work/resumed15.world" \
        --state "$work/resumed15.state" >/dev/null || fail "blobule-headless did not resume"
    "$headless" --resume "$at15" --frames 0 --state "$work/explored15.state" >/dev/null ||
        fail "blobule-headless did not resume"
    cmp -s "$at15" "$work/resumed15.world" && cmp -s "$work/explored15.state" "$work/resumed15.state" ||
        fail "$workers workers: resumed from frame 5, blobule-headless is not at the explorer's frame 15"
    "$headless" --frames 15 --save "$work/straight15.world" "${world[@]}" >/dev/null ||
        fail "blobule-headless did not run"
    # shellcheck disable=SC2086
    world_patch "$work/straight15.world" $changes
    ! cmp -s "$at15" "$work/straight15.world" ||
        fail "$workers workers: the values changed at frame 5 changed nothing by frame 15"
    echo "paused, $workers workers: S at frame 5 saved the values in force, and blobule-headless" \
        "goes on from it to the explorer's frame 15, which the change made another"

    # The explorer goes on from it with them as well.
    cp "$at5" "$work/at5.world"
    cp "$at15" "$work/at15.world"
    rm -f "$saves"/*
    explore_start --paused --resume "$work/at5.world"
    keys n n n n n n n n n n s
    poll 5 saved_found 15 || fail "$workers workers: no world of frame 15 in $saves: $(ls "$saves")"
    cmp -s "$saved" "$work/at15.world" ||
        fail "$workers workers: resumed in the explorer, frame 15 is not the one it reached before"
    explore_quit Q
    echo "paused, $workers workers: resumed in the explorer too, frame 15 is the same world"
}

# As the world runs, a value changed at the frame the key came in: the world saved once paused
# is blobule-headless's run to that frame, then on with the new value.
case_running() {
    local world=(320 240 3 0.02 0.5 0.05 0.5 30 4 60)
    rm -f "$saves"/*
    explore_start "${world[@]}"
    keys l
    sleep 0.7
    keys Page_Up
    sleep 0.7
    keys space
    sleep 0.3
    keys s
    poll 5 grep -q "wrote .*\.world" "$err" || fail "running: no world named on stderr"
    local frame
    frame=$(sed -n 's/.*frame-\([0-9]*\)\.world$/\1/p' "$err" | tail -n 1)
    saved_found "$frame" || fail "running: no world of frame $frame"
    local at=$saved
    explore_quit Q
    change_read
    [[ $changes == prob_change_dir=1 ]] || fail "running: the change was '$(grep "from frame" "$err")'"
    ((changed_from > 1 && changed_from <= frame)) ||
        fail "running: changed from frame $changed_from, saved at $frame"
    "$headless" --frames $((changed_from - 1)) --save "$work/before.world" "${world[@]}" >/dev/null ||
        fail "blobule-headless did not run"
    # shellcheck disable=SC2086
    world_patch "$work/before.world" $changes
    "$headless" --resume "$work/before.world" --frames $((frame - changed_from + 1)) \
        --save "$work/after.world" >/dev/null || fail "blobule-headless did not resume"
    cmp -s "$at" "$work/after.world" ||
        fail "running: the world of frame $frame is not blobule-headless's with prob_change_dir 1" \
            "from frame $changed_from"
    echo "running, 4 workers: prob_change_dir 1 from frame $changed_from, and the world saved at" \
        "frame $frame is blobule-headless's run with it from there"
}

start_x_for "$mode"
case_panel
case_paused 1
case_paused 4
case_running
echo PASS
