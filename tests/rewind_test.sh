#!/usr/bin/env bash
# Going back in the explorer, end to end on a virtual X server, driven by xdotool and read by its
# files:
#   rewind_test.sh <blobule-explore> <blobule-headless> [wm|no_wm]
# At 1 and at 4 workers: B after N steps gives the picture (P) and the saved world (S) of frame
# N - 1, the files of blobule-headless --frames N-1 --ppm --save; N from there runs frame N
# again; digits and J go back that many frames from a run paused at any frame; J past the
# oldest keyframe stops at frame 0 and says so; a value changed in the panel is replayed at its
# frame, going back and on again.
set -u

explore=${1:?usage: rewind_test.sh <blobule-explore> <blobule-headless> [wm|no_wm]}
headless=${2:?usage: rewind_test.sh <blobule-explore> <blobule-headless> [wm|no_wm]}
mode=${3:-wm}

source "$(dirname "$0")/xvfb_lib.sh"

# The last file saved with extension $1, its frame in saved_frame; false while there is none.
last_saved() {
    saved=$(grep -o "wrote $saves/[^ ]*\.$1\$" "$err" | tail -n 1)
    saved=${saved#wrote }
    [[ -s $saved ]] || return 1
    saved_frame=${saved##*-frame-}
    saved_frame=${saved_frame%.*}
    # A second save of a frame is named -2, and so on.
    saved_frame=${saved_frame%%-*}
}

# Whether the explorer has named $1 files written, or more.
writes_at_least() {
    (($(grep -c "wrote " "$err") >= $1))
}

# P and S, then both compared with blobule-headless at frame $1: the picture pixel for pixel,
# the world byte for byte. $2 says how the frame was reached.
frame_is_headless() {
    local before
    before=$(grep -c "wrote " "$err")
    keys p s
    poll 5 writes_at_least $((before + 2)) ||
        fail "$2: P and S wrote nothing; stderr '$(cat "$err")'"
    "$headless" --frames "$1" --ppm "$work/headless.ppm" --save "$work/headless.world" \
        "${world_args[@]}" >/dev/null || fail "blobule-headless did not run"
    last_saved png && ((saved_frame == $1)) || fail "$2: the picture saved is of frame ${saved_frame:-none}, not $1"
    same_pixels "$saved" "$work/headless.ppm" || fail "$2: the picture of frame $1 is not blobule-headless's"
    last_saved world && ((saved_frame == $1)) || fail "$2: the world saved is of frame ${saved_frame:-none}, not $1"
    cmp -s "$saved" "$work/headless.world" || fail "$2: the world of frame $1 is not blobule-headless's"
    echo "$2: the picture and the world of frame $1 are blobule-headless's (${world_args[8]} workers)"
}

case_steps_back() {
    explore_start --paused "${world_args[@]}"
    keys n n n n n n
    keys b
    frame_is_headless 5 "six steps, then B"
    keys b b
    frame_is_headless 3 "B twice more"
    keys n
    frame_is_headless 4 "N after going back"
    keys j
    poll 5 grep -qF "frame -96 is before the oldest keyframe kept, frame 0: back at frame 0" "$err" ||
        fail "J at frame 4: no notice of the oldest keyframe; stderr '$(cat "$err")'"
    frame_is_headless 0 "J at frame 4, past the oldest keyframe"
    explore_quit "steps back"
}

case_jump_from_a_run() {
    explore_start "${world_args[@]}"
    sleep 2
    keys space
    sleep 0.5
    # The frame the run paused at, from a save of it.
    keys s
    poll 5 last_saved world || fail "S while paused wrote nothing"
    local paused_at=$saved_frame
    ((paused_at > 20)) || fail "the run paused at frame $paused_at, before 20"
    keys 1 7 j
    frame_is_headless $((paused_at - 17)) "17 J from frame $paused_at"
    explore_quit "jump from a run"
}

# S now; sets saved to the world it wrote, of frame saved_frame.
world_saved() {
    local before
    before=$(grep -c "wrote " "$err")
    keys s
    poll 5 writes_at_least $((before + 1)) || fail "S wrote nothing; stderr '$(cat "$err")'"
    last_saved world || fail "no world saved"
}

# A value changed in the panel (L) at frame 3 holds from frame 4: going back over the change
# gives the frame that ran with it, before it the frame of the values the world began with,
# and on again past it the same frames again.
case_params_replayed() {
    explore_start --paused "${world_args[@]}"
    keys n n n l
    # prob_change_dir from 0.01 up to 1 on its log scale: every cell turns every frame.
    keys Prior Prior Prior Prior Prior Prior n n n
    world_saved
    ((saved_frame == 6)) || fail "the world saved is of frame $saved_frame, not 6"
    local ran=$work/ran.world
    cp "$saved" "$ran"
    "$headless" --frames 6 --save "$work/headless.world" "${world_args[@]}" >/dev/null ||
        fail "blobule-headless did not run"
    ! cmp -s "$ran" "$work/headless.world" || fail "the change at frame 4 changed nothing"
    keys n n b b
    world_saved
    ((saved_frame == 6)) && cmp -s "$saved" "$ran" ||
        fail "frame 8, B twice: the world of frame $saved_frame is not the one that ran at 6"
    keys 5 j
    frame_is_headless 1 "5 J from frame 6, before the change"
    keys n n n n n
    world_saved
    ((saved_frame == 6)) && cmp -s "$saved" "$ran" ||
        fail "on from frame 1: the world of frame $saved_frame is not the one that ran at 6"
    echo "a value changed at frame 3: going back over it and on again gives the frames that ran" \
        "(${world_args[8]} workers)"
    explore_quit "values replayed"
}

start_x_for "$mode"
for workers in 1 4; do
    world_args=(320 240 3 0.02 0.01 0.05 0.5 30 "$workers" 60)
    case_steps_back
    case_jump_from_a_run
    case_params_replayed
done
echo PASS
