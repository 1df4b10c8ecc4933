# What the real-window tests share, sourced by each: the test scripts' helpers (lib.sh), a
# scratch folder and the helper processes, both cleaned up at the end, and a virtual X server
# (Xvfb, 1280 x 720) with or without a window manager (openbox). Sets work, pids, screen_w and
# screen_h; start_x sets DISPLAY and xvfb. For the explorer's tests, which set explore to the
# program: a save folder (saves), its start, its keys and its end.
# shellcheck source=tests/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

screen_w=1280
screen_h=720
work=$(mktemp -d)
pids=()

cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 2' INT TERM HUP

running() {
    kill -0 "$1" 2>/dev/null
}

ended() {
    ! running "$1"
}

# Runs "$@" in the background as a helper of the test; sets helper to its pid.
start_helper() {
    "$@" &
    helper=$!
    pids+=("$helper")
}

# The display number arrives, with its newline, once the server accepts clients.
x_ready() {
    grep -qs '^[0-9][0-9]*$' "$work/displayfd"
}

wm_ready() {
    [[ -e $work/openbox.ready ]]
}

# Polls for $1 for at most 10 s, giving up early if the helper ends.
helper_ready() {
    poll 10 eval "$1 || ! running $helper"
    running "$helper" && "$1"
}

# Starts Xvfb, and openbox on it unless $1 is "bare".
start_x() {
    : >"$work/displayfd"
    start_helper Xvfb -displayfd 3 -screen 0 "${screen_w}x${screen_h}x24" -nolisten tcp \
        3>"$work/displayfd" >"$work/xvfb.log" 2>&1
    # shellcheck disable=SC2034 # read by the scripts that source this
    xvfb=$helper
    if ! helper_ready x_ready; then
        cat "$work/xvfb.log" >&2
        fail "Xvfb did not start"
    fi
    DISPLAY=:$(cat "$work/displayfd")
    export DISPLAY
    unset WAYLAND_DISPLAY SDL_VIDEODRIVER
    [[ ${1:-} != bare ]] || return 0

    # Homes of its own, so that openbox runs with its stock key bindings (Alt-F4 closes).
    export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
    start_helper openbox --sm-disable --startup "touch '$work/openbox.ready'" \
        >"$work/openbox.log" 2>&1
    if ! helper_ready wm_ready; then
        cat "$work/openbox.log" >&2
        fail "openbox did not start"
    fi
}

# Starts the X server for the test's mode $1: "wm" with openbox, "no_wm" without.
start_x_for() {
    case $1 in
    wm) start_x ;;
    no_wm) start_x bare ;;
    *) fail "unknown case '$1'" ;;
    esac
}

# The visible window whose whole name is $1; sets win.
window_named() {
    win=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
    [[ -n $win ]]
}

# The visible window named $1 once it has stayed the same window for half a second; sets win.
# SDL2 may replace its first window by another as the renderer starts, and under load the
# first one found can be gone a moment later.
window_settled() {
    local first
    window_named "$1" || return 1
    first=$win
    sleep 0.5
    window_named "$1" && [[ $win == "$first" ]]
}

# Waits for the explorer, writing its stderr to $1, to show its window, and gives it the focus;
# sets win.
explorer_window_wait() {
    poll 10 window_settled "Blobule explorer" ||
        fail "no window named Blobule explorer that stays; stderr: '$(cat "$1")'"
    window_focus "$win"
}

# The geometry of window $1 on the screen, as WxH+X+Y.
window_geometry() {
    xwininfo -id "$1" |
        awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
             /Width:/ { w = $NF } /Height:/ { h = $NF } END { print w "x" h "+" x "+" y }'
}

# Gives window $1 the focus, which the keys go to; fails unless it has it.
window_focus() {
    local focus
    timeout 5 xdotool windowfocus --sync "$1" 2>/dev/null
    focus=$(xdotool getwindowfocus 2>&1)
    [[ $focus == "$1" ]] || fail "the window does not have the focus: $focus"
}

# shellcheck disable=SC2034 # read by the scripts that source this
saves=$work/saves
mkdir "$saves"
# A command to start the explorer under (env, a shell with limits), or none.
launch=()

# Starts the explorer with "$@" and waits for its window; sets prog, err and win.
explore_start() {
    err=$work/explore.err
    # shellcheck disable=SC2154 # explore: set by the explorer's tests before they source this
    "${launch[@]}" "$explore" --save-dir "$saves" "$@" >"$work/explore.out" 2>"$err" &
    prog=$!
    pids+=("$prog")
    explorer_window_wait "$err"
}

keys() {
    xdotool key --delay 80 "$@"
}

# Waits at most $2 s (5 when not given) for the explorer to end after $1, and checks that it
# ended with status 0.
explore_ended_well() {
    local seconds=${2:-5}
    poll "$seconds" ended "$prog" || fail "$1: still running $seconds s later"
    wait "$prog"
    local status=$?
    ((status == 0)) || fail "$1: exit status $status, expected 0; stderr '$(cat "$err")'"
    echo "$1: the run ended with status 0"
}

# Q, then explore_ended_well "$@".
explore_quit() {
    keys q
    explore_ended_well "$@"
}

# The window's picture, as the screen shows it, in $1.
window_shot() {
    import -window "$win" "$1" 2>/dev/null || fail "no screenshot of the window"
}

# Whether two pictures (any formats ImageMagick reads) hold the same pixels.
same_pixels() {
    convert "$1" rgb:"$work/a.rgb" && convert "$2" rgb:"$work/b.rgb" &&
        cmp -s "$work/a.rgb" "$work/b.rgb"
}

# The saved world $1 with the fields named after it set to the values given, as name=value
# (four of the arguments, and the frames done), and its checksum made again: what
# blobule-headless would have saved had it run with those values.
world_patch() {
    python3 - "$@" <<'PYTHON' || fail "the world $1 could not be patched"
import struct, sys
path = sys.argv[1]
# After the magic line: width, height, seed, the four doubles, freq, workers and cells, then the
# frames done, a little-endian int64.
fields = {"prob_change_dir": (36, "<d"), "prob_resurrection": (44, "<d"),
          "prob_new_food": (52, "<d"), "freq": (60, "<i"), "frames": (72, "<q")}
with open(path, "rb") as f:
    data = bytearray(f.read()[:-8])
for change in sys.argv[2:]:
    name, value = change.split("=")
    at, kind = fields[name]
    size = struct.calcsize(kind)
    data[at:at + size] = struct.pack(kind, (float if kind == "<d" else int)(value))
h = 0xCBF29CE484222325
for b in data:
    h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
with open(path, "wb") as f:
    f.write(bytes(data) + struct.pack("<Q", h))
PYTHON
}
