#!/usr/bin/env bash
# The window program end to end, on a virtual X server:
#   window_test.sh <blobule> [window|no_wm|no_display|ends|ends_no_wm]
# "window", with a window manager: the full-screen window shows the board, ignores other keys and
# a close request, and Escape ends the run with status 0 and no output. "no_wm", on an X server
# with no window manager, where nothing acts on a full-screen request: the window still covers
# the screen, shows the board, and Escape ends the run. "no_display": without a display the run
# fails at once with its one message and status 1. "ends", with a window manager, and
# "ends_no_wm", without: Escape at 1 frame/s ends the run within the man page's bound; a window
# destroyed by another program, and an X server killed under the run, end it in order with one
# line and status 1; a board larger than the renderer's textures fails with the message and a
# second line naming the limit. With no second argument every case runs.
set -u

blobule=${1:?usage: window_test.sh <blobule> [window|no_wm|no_display|ends|ends_no_wm]}
mode=${2:-all}
# 4:3 on a 16:9 screen: a picture that kept its proportions would leave black bars at the sides.
board=(320 240 0 0.01 0.01 0.05 0.1 30 4 10)

source "$(dirname "$0")/xvfb_lib.sh"

# Several runs: the workers are still starting when the display thread gives up, and a run that
# winds them down in the wrong order hangs only now and then. An empty SDL_VIDEODRIVER names no
# driver: it must not let the run fall back to an invisible one.
case_no_display() {
    local slowest=0 driver
    for driver in unset empty; do
        for _ in $(seq 10); do
            no_display_run "$driver"
            ((elapsed > slowest)) && slowest=$elapsed
        done
    done
    echo "no display, SDL_VIDEODRIVER unset and empty: status 1 and the message, 20 runs," \
        "the slowest in ${slowest} ms"
}

no_display_run() {
    local err=$work/no_display.err out=$work/no_display.out start status driver=(-u SDL_VIDEODRIVER)
    [[ $1 == empty ]] && driver=(SDL_VIDEODRIVER=)
    start=$(now_ms)
    env -u DISPLAY -u WAYLAND_DISPLAY "${driver[@]}" \
        timeout 5 "$blobule" "${board[@]}" >"$out" 2>"$err"
    status=$?
    elapsed=$(($(now_ms) - start))
    ((status != 124)) || fail "no display, SDL_VIDEODRIVER $1: still running after 5 s"
    ((status == 1)) || fail "no display, SDL_VIDEODRIVER $1: exit status $status, expected 1"
    printf 'Graphic mode initialization failed!\n' | cmp -s - "$err" ||
        fail "no display, SDL_VIDEODRIVER $1: stderr was '$(cat "$err")'"
    [[ ! -s $out ]] || fail "no display, SDL_VIDEODRIVER $1: stdout was '$(cat "$out")'"
    ((elapsed < 2000)) || fail "no display, SDL_VIDEODRIVER $1: took ${elapsed} ms"
}

find_window() {
    window_named Blobule
}

full_screen() {
    geometry=$(window_geometry "$win")
    [[ $geometry == "${screen_w}x${screen_h}+0+0" ]]
}

# The world as the screen shows it: mostly white background, some red food, discs in other
# colours, and no black, which no cell has: black is a picture not shown, or not scaled to fill
# the screen.
shows_world() {
    local shot=$work/shot.png total white red black other
    import -window root "$shot" 2>/dev/null || return 1
    read -r total white red black other < <(
        convert "$shot" -format %c histogram:info:- | awk '
            {
                # "  661984: (255,255,255) #FFFFFF white": the count, then the hex colour.
                c = ""
                for (i = 2; i <= NF; i++)
                    if ($i ~ /^#/) { c = toupper(substr($i, 2, 6)); break }
                if (c == "") next
                n = $1 + 0; total += n
                if (c == "FFFFFF") white += n
                else if (c == "FF0000") red += n
                else if (c == "000000") black += n
                else other += n
            }
            END { printf "%d %d %d %d %d\n", total, white, red, black, other }')
    picture="white $white, red $red, black $black, other $other of $total pixels"
    ((total == screen_w * screen_h && white * 2 > total && red > 0 && black == 0 &&
        other * 100 > total))
}

# Starts blobule on the X server, on the board given or the test's own, and waits until its
# window covers the screen and shows the world; sets prog, err, out and win.
window_start() {
    local world=("${board[@]}")
    (($# == 0)) || world=("$@")
    err=$work/window.err out=$work/window.out win="" geometry="" picture=""
    "$blobule" "${world[@]}" >"$out" 2>"$err" &
    prog=$!
    pids+=("$prog")

    poll 10 find_window || {
        xwininfo -root -tree >&2
        echo "Xvfb's log:" >&2
        cat "$work/xvfb.log" >&2
        running "$prog" && echo "blobule is running" >&2
        fail "no visible window named Blobule; stderr: '$(cat "$err")'"
    }
    # SDL2 may replace its first window by another as the renderer starts: once the screen shows
    # the world, the window that shows it is the one to look at.
    poll 5 shows_world || fail "the screen does not show the world: $picture"
    find_window || fail "the window went away as the world was shown"
    poll 5 full_screen || fail "window geometry $geometry, expected ${screen_w}x${screen_h}+0+0"
    echo "window $win at $geometry; screen: $picture"

    # Keys go to the focused window: make sure it is ours, or the keys below prove nothing.
    window_focus "$win"
}

window_escape() {
    local start status
    start=$(now_ms)
    xdotool key Escape
    poll 5 ended "$prog" || fail "still running 5 s after Escape"
    echo "Escape: the run ended after $(($(now_ms) - start)) ms"
    wait "$prog"
    status=$?
    ((status == 0)) || fail "exit status $status after Escape, expected 0"
    [[ ! -s $err ]] || fail "stderr after Escape: '$(cat "$err")'"
    [[ ! -s $out ]] || fail "stdout after Escape: '$(cat "$out")'"
    echo "Escape: status 0, no output"
}

case_window() {
    start_x
    window_start

    # Another key, then a close request from the window manager: both are ignored. The escape
    # watcher looks every half second, so 1.5 s gives it three looks at each.
    xdotool key a
    sleep 1.5
    running "$prog" || fail "the run ended after the key a"
    xdotool key alt+F4
    sleep 1.5
    running "$prog" || fail "the run ended after a close request"
    find_window || fail "the window went away after a close request"
    poll 5 shows_world || fail "the screen no longer shows the world: $picture"

    window_escape
}

case_no_wm() {
    start_x bare
    window_start
    window_escape
}

# Waits up to $2 s for the run to end, then checks that it ended with status 1 and exactly the
# stderr given, after $1.
run_failed_with() {
    local what=$1 limit=$2 expected=$3 start status
    start=$(now_ms)
    poll "$limit" ended "$prog" || fail "$what: still running after $limit s"
    wait "$prog"
    status=$?
    ((status == 1)) || fail "$what: exit status $status, expected 1; stderr '$(cat "$err")'"
    printf '%s\n' "$expected" | cmp -s - "$err" ||
        fail "$what: stderr was '$(cat "$err")', expected '$expected'"
    [[ ! -s $out ]] || fail "$what: stdout was '$(cat "$out")'"
    echo "$what: status 1 and one line, after $(($(now_ms) - start)) ms"
}

# The escape watcher looks every half second and then rests half a second, and the display
# thread looks once a frame: at 1 frame/s the run ends within 1.5 s of the key (it took 2 to 3 s
# while the window's events were taken only once a frame, and looked at before the frame's
# sleep). Three presses, at different points of a frame.
escape_slow_frames() {
    local slow=(320 240 0 0.01 0.01 0.05 0.1 1 4 10) press start took slowest=0
    for press in 0.1 0.45 0.8; do
        window_start "${slow[@]}"
        sleep "$press"
        start=$(now_ms)
        xdotool key Escape
        poll 5 ended "$prog" || fail "freq 1: still running 5 s after Escape"
        took=$(($(now_ms) - start))
        wait "$prog" || fail "freq 1: exit status $? after Escape, expected 0"
        ((took < 1800)) || fail "freq 1: the run ended $took ms after Escape, past 1.5 s"
        ((took > slowest)) && slowest=$took
    done
    echo "freq 1: Escape ended the run within $slowest ms, 3 presses"
}

case_ends() {
    start_x "$@"
    escape_slow_frames

    window_start
    xdotool windowclose "$win" 2>/dev/null || fail "xdotool could not destroy the window"
    run_failed_with "window destroyed" 5 "Graphic mode lost: the window was destroyed by another program"

    # The limit is the renderer's own: 16384 for Mesa's, whose textures the X server's GL has.
    err=$work/limit.err out=$work/limit.out
    "$blobule" 16385 9 0 0.01 0.01 0.05 0.1 30 4 10 >"$out" 2>"$err" &
    prog=$!
    pids+=("$prog")
    poll 10 ended "$prog" || fail "a board of 16385 x 9: still running after 10 s"
    wait "$prog"
    local status=$? limit_re
    limit_re='^Graphic mode initialization failed!'$'\n''The board, 16385 x 9 pixels, is larger '
    limit_re+='than the largest texture of the renderer \([a-z0-9_]+\), ([0-9]+) x [0-9]+ pixels$'
    ((status == 1)) && [[ $(cat "$err") =~ $limit_re ]] && ((BASH_REMATCH[1] < 16385)) ||
        fail "a board of 16385 x 9: status $status, stderr '$(cat "$err")'"
    echo "a board of 16385 x 9: status 1, the message and the renderer's limit"

    # Last, as it takes the X server (and the window manager with it) away.
    window_start
    local display=$DISPLAY
    kill "$xvfb"
    run_failed_with "X server killed" 5 "Graphic mode lost: the connection to the X server $display broke"
}

case $mode in
window) case_window ;;
no_wm) case_no_wm ;;
no_display) case_no_display ;;
ends) case_ends ;;
ends_no_wm) case_ends bare ;;
all)
    case_no_display
    case_no_wm
    case_window
    ;;
*) fail "unknown case '$mode'" ;;
esac
echo PASS
