#!/usr/bin/env bash
# The explorer end to end, on a virtual X server, driven by xdotool and read by its screenshots
# and its files:
#   explore_test.sh <blobule-explore> <blobule-headless> [wm|no_wm|no_display]
# With a window manager ("wm") and without ("no_wm"): a paused picture stands still; N runs
# exactly one frame; the picture and the saved world of frame N, reached by steps or by pausing
# a run, are the ones blobule-headless --frames N --ppm --save writes, overlay, graph and
# inspector shown or not; a world saved with S goes on in blobule-headless --resume as the
# straight run does, and in the explorer's --resume; a paused run uses next to no CPU, and a
# running one does; resized, and in full screen (F11), the board keeps its proportions; Q,
# Escape and the close button (with a window manager) end the run with status 0; a window
# destroyed, or its X server killed, ends it with one line and status 1, as blobule's does.
# "no_display": no display, the message and status 1, as blobule has; a bad --resume, its
# message and status 2.
set -u

explore=${1:?usage: explore_test.sh <blobule-explore> <blobule-headless> [wm|no_wm|no_display]}
headless=${2:?usage: explore_test.sh <blobule-explore> <blobule-headless> [wm|no_wm|no_display]}
mode=${3:-wm}

source "$(dirname "$0")/xvfb_lib.sh"

# 4:3 on a 16:9 screen; several workers, whose frames are fixed by the arguments as well.
explored=(320 240 3 0.02 0.01 0.05 0.5 30 4 60)
# The arguments of the explorer under test, for blobule-headless to run the same world.
world_args=("${explored[@]}")

# The file the explorer saved at frame $1 with extension $2, copy $3 (1 when not given) of that
# name: its name carries the board, the workers, a hash of the arguments and the seed. Sets saved.
saved_found() {
    local copy=
    ((${3:-1} == 1)) || copy=-$3
    saved=$(find "$saves" -maxdepth 1 -regextype posix-extended \
        -regex ".*/blobule-320x240-w${explored[8]}-[0-9a-f]{8}-seed-3-frame-$1$copy\.$2" | head -n 1)
    [[ -s $saved ]]
}

# The picture the explorer saved at frame $1 holds what blobule-headless draws at that frame.
picture_is_headless() {
    poll 5 saved_found "$1" png || fail "no picture of frame $1 in $saves: $(ls "$saves")"
    local png=$saved
    grep -qF "wrote $png" "$err" || fail "stderr does not name $png: '$(cat "$err")'"
    "$headless" --frames "$1" --ppm "$work/headless.ppm" "${world_args[@]}" >/dev/null ||
        fail "blobule-headless did not run"
    same_pixels "$png" "$work/headless.ppm" ||
        fail "the picture of frame $1 is not blobule-headless's"
}

# The world the explorer saved at frame $1 is the file blobule-headless --save writes at that
# frame, byte for byte.
world_is_headless() {
    poll 5 saved_found "$1" world "${2:-1}" || fail "no world of frame $1 in $saves: $(ls "$saves")"
    grep -qF "wrote $saved" "$err" || fail "stderr does not name $saved: '$(cat "$err")'"
    "$headless" --frames "$1" --save "$work/headless.world" "${world_args[@]}" >/dev/null ||
        fail "blobule-headless did not run"
    cmp -s "$saved" "$work/headless.world" || fail "the world of frame $1 is not blobule-headless's"
}

# The bounding box of what is not the black bars, in the window's screenshot: sets box_w, box_h.
board_box() {
    window_shot "$work/box.png"
    local box
    box=$(convert "$work/box.png" -bordercolor black -border 1 -format '%@' info:)
    box_w=${box%%x*}
    box=${box#*x}
    box_h=${box%%+*}
}

# The board shows with its proportions, 4:3 to a pixel, touching two sides of the window.
proportions_kept() {
    local geometry w h
    geometry=$(window_geometry "$win")
    w=${geometry%%x*}
    h=${geometry#*x}
    h=${h%%+*}
    board_box
    ((box_w * 3 - box_h * 4 <= 4 && box_h * 4 - box_w * 3 <= 4)) ||
        fail "$1: the board shows as ${box_w}x${box_h} in a ${w}x${h} window"
    ((box_w >= w - 1 || box_h >= h - 1)) ||
        fail "$1: the board, ${box_w}x${box_h}, fills neither side of the ${w}x${h} window"
    echo "$1: the board shows as ${box_w}x${box_h} in a ${w}x${h} window"
}

# Clicks the live cell of the highest id at frame $1, whose centre no other disc covers, in a
# window that shows board pixel x at $3 + x * $2; sets top_cell.
top_cell_click() {
    "$headless" --frames "$1" --state "$work/state" "${explored[@]}" >/dev/null ||
        fail "blobule-headless did not run"
    local cell
    cell=$(awk '$1 == "cell" && $3 == 1 && $4 >= 0 && $4 < 320 && $5 >= 0 && $5 < 240 {
                top = $2 " " $4 " " $5 } END { print top }' "$work/state")
    [[ -n $cell ]] || fail "no live cell on the board at frame $1"
    read -r top_cell x y <<<"$cell"
    xdotool mousemove --window "$win" "$(awk -v x="$x" -v s="$2" -v o="$3" \
        'BEGIN { printf "%d", o + (x + 0.5) * s }')" "$(awk -v y="$y" -v s="$2" \
        'BEGIN { printf "%d", (y + 0.5) * s }')" click 1
}

case_steps() {
    explore_start --paused "${explored[@]}"
    window_shot "$work/frame0.png"
    keys n
    sleep 0.5
    window_shot "$work/frame1.png"
    ! same_pixels "$work/frame0.png" "$work/frame1.png" || fail "N did not change the picture"
    # Two more steps, with the graph shown and a cell inspected; then the picture.
    keys g n n
    sleep 0.3
    window_shot "$work/unselected.png"
    top_cell_click 3 2.4 0
    sleep 0.3
    window_shot "$work/selected.png"
    ! same_pixels "$work/unselected.png" "$work/selected.png" ||
        fail "a click on cell $top_cell changed nothing in the window"
    keys p s
    picture_is_headless 3
    world_is_headless 3
    # Saved again, the same frame takes the next name, and the first stays as it was.
    local world=$saved
    keys s
    world_is_headless 3 2
    world_is_headless 3
    echo "steps: N ran one frame each time, and the picture and the world of frame 3 are" \
        "blobule-headless's, the picture without the overlay, the graph or the inspector of cell" \
        "$top_cell"
    # The saved world goes on in blobule-headless as the straight run does.
    "$headless" --resume "$world" --frames 40 --state "$work/resumed.state" >/dev/null &&
        "$headless" --frames 43 --state "$work/straight.state" "${explored[@]}" >/dev/null ||
        fail "blobule-headless did not run"
    cmp -s "$work/resumed.state" "$work/straight.state" ||
        fail "the world saved at frame 3 and resumed for 40 frames is not the run of 43"
    echo "S: the world saved at frame 3, resumed by blobule-headless for 40 frames, is the run of 43"

    keys h g
    sleep 0.3
    proportions_kept "the window as opened"
    xdotool windowsize "$win" 900 400
    sleep 1
    proportions_kept "resized to 900x400"
    # A click beside the board lets the inspected cell go: its ring goes with it.
    window_shot "$work/selected.png"
    xdotool mousemove --window "$win" 50 200 click 1
    sleep 0.3
    window_shot "$work/let_go.png"
    ! same_pixels "$work/selected.png" "$work/let_go.png" || fail "a click beside the board let nothing go"
    top_cell_click 3 "$(awk 'BEGIN { print 400 / 240 }')" "$(awk 'BEGIN { print (900 - 400 * 4 / 3) / 2 }')"
    sleep 0.3
    window_shot "$work/again.png"
    same_pixels "$work/selected.png" "$work/again.png" ||
        fail "cell $top_cell, clicked again, is not inspected as before"
    xdotool windowsize "$win" 300 500
    sleep 1
    proportions_kept "resized to 300x500"
    # Without a window manager the explorer moves the window over the screen itself.
    keys F11
    sleep 1.5
    [[ $(window_geometry "$win") == "${screen_w}x${screen_h}+0+0" ]] ||
        fail "F11: the window is at $(window_geometry "$win"), not over the screen"
    proportions_kept "F11"
    keys F11
    sleep 1.5
    proportions_kept "F11 again"
    # R: the world as set up again.
    keys r p
    picture_is_headless 0
    echo "R: the picture of frame 0 is blobule-headless's of the world as set up"
    explore_quit Q

    # The explorer goes on from the world it saved: two steps from frame 3 are frame 5.
    explore_start --paused --resume "$world"
    keys n n p
    picture_is_headless 5
    keys Escape
    echo "--resume: the picture of frame 5, two steps on from the saved frame 3, is blobule-headless's"
    explore_ended_well Escape
}

# Whether stderr names at least $1 pictures written.
pictures_named() {
    (($(grep -c "wrote .*frame-[0-9]*\.png" "$err") >= $1))
}

case_running() {
    local fast=("${explored[@]}")
    fast[7]=1000
    world_args=("${fast[@]}")
    explore_start "${fast[@]}"
    window_shot "$work/run1.png"
    sleep 0.3
    window_shot "$work/run2.png"
    ! same_pixels "$work/run1.png" "$work/run2.png" || fail "the running picture stood still"
    # P and S as it runs each save the frame under way at their key.
    keys p s
    poll 5 pictures_named 1 || fail "no picture named on stderr"
    poll 5 grep -q "wrote .*frame-[0-9]*\.world" "$err" || fail "no world named on stderr"
    local frame world_frame
    frame=$(sed -n 's/.*frame-\([0-9]*\)\.png$/\1/p' "$err" | tail -n 1)
    world_frame=$(sed -n 's/.*frame-\([0-9]*\)\.world$/\1/p' "$err" | tail -n 1)
    picture_is_headless "$frame"
    world_is_headless "$world_frame"
    echo "running: the picture of frame $frame and the world of frame $world_frame, saved as it" \
        "ran, are blobule-headless's"
    keys space
    sleep 0.5
    window_shot "$work/paused1.png"
    sleep 1
    window_shot "$work/paused2.png"
    same_pixels "$work/paused1.png" "$work/paused2.png" || fail "the paused picture changed"
    echo "pause: the picture stands still"
    local ran=$frame
    keys p
    poll 5 pictures_named 2 || fail "no second picture named on stderr"
    frame=$(sed -n 's/.*frame-\([0-9]*\)\.png$/\1/p' "$err" | tail -n 1)
    ((frame > ran)) || fail "paused at frame $frame, after the picture of frame $ran"
    picture_is_headless "$frame"
    echo "pause: the picture of frame $frame, paused as it ran, is blobule-headless's"
    if [[ $mode == wm ]]; then
        # openbox's stock binding: the window manager asks the window to close.
        keys alt+F4
        explore_ended_well "the close button"
    else
        keys Escape
        explore_ended_well Escape
    fi
}

# S and P pressed together as it runs, at 1 and at 30 frames/s: both files hold one frame, the
# one under way at the keys, shown at once; it is the frame blobule-headless draws and saves. At
# 1 frame/s the window still shows it, the next frame a second away.
case_saves_running() {
    local rate frame world_frame
    for rate in 1 30; do
        rm -f "$saves"/*
        local paced=("${explored[@]}")
        paced[7]=$rate
        world_args=("${paced[@]}")
        explore_start "${paced[@]}"
        # A board pixel a screen pixel: the window shows the picture as saved.
        xdotool windowsize "$win" 320 240
        keys h
        sleep 2.2
        xdotool key --delay 0 p s
        poll 5 pictures_named 1 || fail "$rate frames/s: no picture named on stderr"
        poll 5 grep -q "wrote .*frame-[0-9]*\.world" "$err" ||
            fail "$rate frames/s: no world named on stderr"
        ((rate > 1)) || window_shot "$work/shown.png"
        frame=$(sed -n 's/.*frame-\([0-9]*\)\.png$/\1/p' "$err" | tail -n 1)
        world_frame=$(sed -n 's/.*frame-\([0-9]*\)\.world$/\1/p' "$err" | tail -n 1)
        ((frame == world_frame)) ||
            fail "$rate frames/s: S and P together saved the world of frame $world_frame and" \
                "the picture of frame $frame"
        picture_is_headless "$frame"
        local png=$saved
        world_is_headless "$frame"
        if ((rate == 1)); then
            same_pixels "$work/shown.png" "$png" ||
                fail "1 frame/s: the window does not show the frame saved, $frame"
        fi
        echo "$rate frames/s: S and P together saved frame $frame, blobule-headless's" \
            "picture and world$( ((rate > 1)) || echo ", the frame the window shows")"
        keys Escape
        explore_ended_well Escape
    done
    world_args=("${explored[@]}")
}

# Resumed two frames before the last the frame counter holds: N runs to it and no further, with
# a notice, and S saves under names of their own, which blobule-headless goes on from.
case_last_frame() {
    "$headless" --frames 2 --save "$work/late.world" "${explored[@]}" >/dev/null ||
        fail "blobule-headless did not run"
    # 2^63 - 2 frames done.
    world_patch "$work/late.world" frames=9223372036854775806
    rm -f "$saves"/*
    explore_start --paused --resume "$work/late.world"
    keys n s n s n s
    local last=9223372036854775807 copy
    for copy in 1 2 3; do
        poll 5 saved_found "$last" world "$copy" ||
            fail "no world $copy of frame $last in $saves: $(ls "$saves")"
    done
    grep -q "frame $last is the last the counter holds" "$err" ||
        fail "no notice of the last frame: '$(cat "$err")'"
    (($(find "$saves" -mindepth 1 | wc -l) == 3)) ||
        fail "saves other than three of frame $last: $(ls "$saves")"
    saved_found "$last" world 1
    "$headless" --resume "$saved" --frames 0 --state "$work/last.state" >/dev/null ||
        fail "blobule-headless does not go on from the world of frame $last"
    grep -qx "frames $last" "$work/last.state" ||
        fail "the world resumed is not at frame $last: $(grep frames "$work/last.state")"
    echo "last frame: N stopped at frame $last with a notice, and its three saves have names" \
        "of their own"
    explore_quit Q
}

# The "wrote" notice goes after its five seconds, though the explorer is paused and nothing
# else asks for the window to be drawn.
case_notice() {
    explore_start --paused "${explored[@]}"
    window_shot "$work/before.png"
    keys s
    poll 5 grep -q "wrote " "$err" || fail "no world named on stderr"
    sleep 0.5
    window_shot "$work/noticed.png"
    ! same_pixels "$work/before.png" "$work/noticed.png" || fail "the notice did not show"
    sleep 5
    window_shot "$work/after.png"
    same_pixels "$work/before.png" "$work/after.png" ||
        fail "paused, the notice stayed past its five seconds"
    echo "notice: shown, then gone after five seconds while paused"
    explore_quit Q
}

# C colours the cells in the window by worker: the window then shows the background, the food
# and the four workers' colours (hues a golden angle apart) alone, more than one of them; two
# more C, by mass and back to their own, show the picture as it was. P still saves the cells'
# own colours.
case_colours() {
    explore_start --paused "${explored[@]}"
    xdotool windowsize "$win" 320 240
    keys h n
    sleep 0.5
    window_shot "$work/own.png"
    keys c
    sleep 0.5
    window_shot "$work/by_worker.png"
    local colours colour workers_seen=0
    colours=$(convert "$work/by_worker.png" -unique-colors -depth 8 txt:- |
        sed -n 's/.*#\([0-9A-F]\{6\}\).*/\1/p')
    for colour in $colours; do
        case $colour in
        FFFFFF | FF0000) ;;
        FF2626 | 26FF65 | A526FF | FFE426) workers_seen=$((workers_seen + 1)) ;;
        *) fail "by worker, the window shows $colour, which is no worker's colour" ;;
        esac
    done
    ((workers_seen > 1)) || fail "by worker, the window shows $workers_seen worker's colours"
    keys p
    picture_is_headless 1
    keys c c
    sleep 0.5
    window_shot "$work/own_again.png"
    same_pixels "$work/own.png" "$work/own_again.png" ||
        fail "C three times did not give the cells their own colours back"
    echo "colours: by worker, the cells in $workers_seen workers' colours and no other; P saved" \
        "their own; back to their own"
    # T shows the threads panel of the frames run, over the board, and hides it again.
    keys h t
    sleep 0.5
    window_shot "$work/threads.png"
    ! same_pixels "$work/own.png" "$work/threads.png" || fail "T showed no panel"
    keys t h
    sleep 0.5
    window_shot "$work/no_threads.png"
    same_pixels "$work/own.png" "$work/no_threads.png" || fail "T again did not hide the panel"
    echo "threads: T shows the panel, and hides it"
    explore_quit Q
}

# CPU time, in clock ticks, that process $1 used in $2 seconds.
cpu_ticks() {
    local before after
    before=$(awk '{ print $14 + $15 }' "/proc/$1/stat")
    sleep "$2"
    after=$(awk '{ print $14 + $15 }' "/proc/$1/stat")
    echo $((after - before))
}

case_cpu() {
    explore_start --paused 1920 1080 5 0.02 0.01 0.05 0.5 30 4 2000
    local paused busy
    paused=$(cpu_ticks "$prog" 3)
    keys space
    sleep 0.5
    busy=$(cpu_ticks "$prog" 3)
    keys space
    sleep 0.5
    local again
    again=$(cpu_ticks "$prog" 3)
    echo "CPU: paused $paused ticks in 3 s, running $busy, paused again $again" \
        "($(getconf CLK_TCK) a second)"
    ((paused <= 3 && again <= 3)) || fail "a paused run used $paused and $again ticks in 3 s"
    ((busy >= 10 * (paused + again + 1))) || fail "running used only $busy ticks in 3 s"
    keys Escape
    explore_ended_well Escape
}

# Waits for the explorer to end after $1 with status 1 and exactly the line $2 on stderr.
explore_ended_with() {
    poll 5 ended "$prog" || fail "$1: still running 5 s later"
    wait "$prog"
    local status=$?
    ((status == 1)) || fail "$1: exit status $status, expected 1; stderr '$(cat "$err")'"
    printf '%s\n' "$2" | cmp -s - "$err" || fail "$1: stderr was '$(cat "$err")', expected '$2'"
    echo "$1: status 1 and one line"
}

# As blobule's: last, since the X server goes.
case_lost() {
    explore_start "${explored[@]}"
    xdotool windowclose "$win" 2>/dev/null || fail "xdotool could not destroy the window"
    explore_ended_with "window destroyed" "Graphic mode lost: the window was destroyed by another program"
    explore_start --paused "${explored[@]}"
    kill "$xvfb"
    explore_ended_with "X server killed" "Graphic mode lost: the connection to the X server $DISPLAY broke"
}

case_no_display() {
    local status=0
    # A saved world that is none, and one whose arguments are not those given, are refused
    # before any window is asked for.
    echo "not a world" >"$work/bad.world"
    "$explore" --resume "$work/bad.world" >"$work/out" 2>"$work/err" || status=$?
    ((status == 2)) && grep -q "^blobule-explore: --resume $work/bad.world: " "$work/err" ||
        fail "a bad saved world: status $status, stderr '$(cat "$work/err")'"
    "$headless" --frames 2 --save "$work/good.world" "${explored[@]}" >/dev/null ||
        fail "blobule-headless did not run"
    local other=("${explored[@]}")
    other[2]=4
    status=0
    "$explore" --resume "$work/good.world" "${other[@]}" >"$work/out" 2>"$work/err" || status=$?
    ((status == 2)) && [[ $(cat "$work/err") == "blobule-explore: --resume $work/good.world: seed is 4 here but 3 in the saved world" ]] ||
        fail "arguments not the saved ones: status $status, stderr '$(cat "$work/err")'"
    echo "--resume: a bad saved world, and arguments not the saved ones, status 2 and the reason"
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER timeout 5 "$explore" "${explored[@]}" \
        >"$work/out" 2>"$work/err" || status=$?
    ((status == 1)) || fail "no display: exit status $status, expected 1"
    printf 'Graphic mode initialization failed!\n' | cmp -s - "$work/err" ||
        fail "no display: stderr was '$(cat "$work/err")'"
    echo "no display: status 1 and the message"
}

if [[ $mode == no_display ]]; then
    case_no_display
else
    start_x_for "$mode"
    case_steps
    case_running
    case_saves_running
    case_last_frame
    case_notice
    case_colours
    case_cpu
    case_lost
fi
echo PASS
