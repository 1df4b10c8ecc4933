#!/usr/bin/env bash
# The explorer's recordings (V) end to end, on a virtual X server, driven by xdotool and read by
# decoding the videos:
#   record_test.sh <blobule-explore> <blobule-headless> [wm|no_wm]
# A lossless recording decodes to the frames shown, each the picture blobule-headless draws at
# that frame, whatever the overlay, the panels and the window's colours: by steps (a paused
# explorer records nothing new; B ends a recording), while running, and when the explorer quits
# while recording; the default .mp4 holds the frames recorded; a recording that cannot be
# written (its folder gone, no ffmpeg, a file size limit that its encoder reaches) says why and
# the explorer goes on; a signal while recording leaves no file at all.
set -u

explore=${1:?usage: record_test.sh <blobule-explore> <blobule-headless> [wm|no_wm]}
headless=${2:?usage: record_test.sh <blobule-explore> <blobule-headless> [wm|no_wm]}
mode=${3:-wm}

source "$(dirname "$0")/xvfb_lib.sh"

explored=(320 240 3 0.02 0.01 0.05 0.5 30 4 60)
frame_bytes=$((320 * 240 * 3))
# Starts the explorer on the world explored with "$@" before it (and the command in launch
# before the explorer), and waits for its window; its stderr, and so the count of recordings
# written, start anew.
record_start() {
    written_nb=0
    explore_start "$@" "${explored[@]}"
}

# Q, then at most 40 s for the recording under way to be completed.
record_quit() {
    explore_quit "$1" 40
}

said() {
    grep -qE "$1" "$err"
}

# The lines that say a recording was written, and whether there are more than $1.
written_lines() {
    grep -E "^blobule-explore: wrote $saves/[^ ]*, frames [0-9]+ to [0-9]+\$" "$err"
}
written_more() {
    (($(written_lines | wc -l) > $1))
}

# Waits for a line more that says a recording was written, the explorer's stderr having
# started anew with record_start; sets video, first and last.
video_written() {
    poll 20 written_more "$written_nb" || fail "$1: no recording written; stderr '$(cat "$err")'"
    written_nb=$((written_nb + 1))
    local line
    line=$(written_lines | sed -n "${written_nb}p")
    [[ $line =~ wrote\ ([^ ]*),\ frames\ ([0-9]+)\ to\ ([0-9]+)$ ]] || fail "$1: '$line'"
    video=${BASH_REMATCH[1]}
    first=${BASH_REMATCH[2]}
    last=${BASH_REMATCH[3]}
    [[ -s $video ]] || fail "$1: $video is not there"
}

# The file named $1 decoded to 8-bit RGB frames in $2.
decoded() {
    ffmpeg -nostdin -v error -i "$1" -f rawvideo -pix_fmt rgb24 -y "$2" ||
        fail "$1 does not decode"
}

# The recording $video, of frames $first to $last, holds the pictures that blobule-headless
# draws at those frames, and nothing else.
video_is_headless() {
    decoded "$video" "$work/explored.rgb"
    local size frames
    size=$(stat -c %s "$work/explored.rgb")
    frames=$((size / frame_bytes))
    ((size == frames * frame_bytes && frames == last - first + 1)) ||
        fail "$1: $video decodes to $size bytes, not the $((last - first + 1)) frames $first to $last"
    local reference=$work/reference.rgb skip=$(((first - 1) * frame_bytes))
    # blobule-headless's video holds frames 1 to N; frame 0 is its picture of no frame run.
    if ((first == 0)); then
        "$headless" --frames 0 --ppm "$work/frame0.ppm" "${explored[@]}" >/dev/null ||
            fail "blobule-headless did not run"
        decoded "$work/frame0.ppm" "$reference"
        if ((last > 0)); then
            "$headless" --frames "$last" --video "$work/reference.mkv" "${explored[@]}" \
                >/dev/null || fail "blobule-headless did not run"
            decoded "$work/reference.mkv" "$work/rest.rgb"
            cat "$work/rest.rgb" >>"$reference"
        fi
        skip=0
    else
        "$headless" --frames "$last" --video "$work/reference.mkv" "${explored[@]}" >/dev/null ||
            fail "blobule-headless did not run"
        decoded "$work/reference.mkv" "$reference"
    fi
    local i
    for ((i = 0; i < frames; i++)); do
        cmp -s -i "$((i * frame_bytes)):$((skip + i * frame_bytes))" -n "$frame_bytes" \
            "$work/explored.rgb" "$reference" ||
            fail "$1: frame $((first + i)) of $video is not blobule-headless's"
    done
    echo "$1: $frames frames, $first to $last, each blobule-headless's"
}

# Nothing in the save folder but the files named, hidden ones included.
saves_hold() {
    local there
    there=$(cd "$saves" && ls -A)
    [[ $there == "$*" ]] || fail "the save folder holds '$there', expected '$*'"
}

saves_clear() {
    rm -rf "$saves"
    mkdir "$saves"
}

# Steps while paused, with the graph, the threads panel and the colours by worker shown: the
# recording holds the frame shown when V started it and each frame stepped, no more.
case_steps() {
    record_start --paused --record-format mkv
    keys g t c n n
    sleep 0.3
    keys v
    poll 5 said "recording $saves/" || fail "steps: V did not start a recording: '$(cat "$err")'"
    # Paused, nothing new is recorded.
    sleep 1
    keys n n n
    sleep 0.5
    keys v
    video_written steps
    ((first == 2 && last == 5)) || fail "steps: frames $first to $last, expected 2 to 5"
    [[ ${video##*/} =~ ^blobule-320x240-w4-[0-9a-f]{8}-seed-3-frame-2\.mkv$ ]] ||
        fail "steps: named $video"
    grep -qF "recording $video" "$err" ||
        fail "steps: the recording's name was not said as it started: '$(cat "$err")'"
    video_is_headless steps
    saves_hold "${video##*/}"
    # A name taken gives way to the next, the file there left as it was.
    local taken=${video%-frame-2.mkv}-frame-0.mkv
    echo taken >"$taken"
    keys r
    sleep 0.3
    keys v n v
    video_written "name taken"
    [[ $video == "${taken%.mkv}-2.mkv" ]] && ((first == 0 && last == 1)) ||
        fail "name taken: wrote $video, frames $first to $last"
    [[ $(cat "$taken") == taken ]] || fail "name taken: $taken was replaced"
    video_is_headless "name taken"
    # Going back ends a recording, which holds frames that ran one after another.
    keys v n n b
    video_written back
    ((first == 1 && last == 3)) || fail "back: frames $first to $last, expected 1 to 3"
    video_is_headless back
    record_quit steps
    saves_clear
}

# While running, from V to V: consecutive frames, each the one that ran.
case_running() {
    record_start --record-format mkv
    sleep 0.7
    keys v
    sleep 1
    keys v
    video_written running
    ((first > 0 && last - first >= 5)) || fail "running: frames $first to $last"
    video_is_headless running
    record_quit running
    saves_clear
}

# Q while recording completes the recording, and ends with status 0.
case_quit() {
    record_start --record-format mkv
    keys v
    sleep 1
    record_quit quit
    video_written quit
    video_is_headless quit
    saves_hold "${video##*/}"
    saves_clear
}

# The default, an .mp4, holds every frame recorded.
case_mp4() {
    record_start --paused
    keys v n n
    sleep 0.3
    keys v
    video_written mp4
    [[ $video == *-frame-0.mp4 ]] && ((first == 0 && last == 2)) ||
        fail "mp4: $video, frames $first to $last"
    local frames
    frames=$(ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries stream=nb_read_frames,codec_name -of csv=p=0 "$video")
    [[ $frames == h264,3 ]] || fail "mp4: ffprobe says '$frames', expected h264 and 3 frames"
    echo "mp4: an H.264 .mp4 of the 3 frames recorded"
    record_quit mp4
    saves_clear
}

# A signal while recording ends the explorer as it would, leaving no file behind.
case_signal() {
    record_start --record-format mkv
    keys v
    sleep 1
    kill -TERM "$prog"
    poll 10 ended "$prog" || fail "signal: still running"
    wait "$prog"
    local status=$?
    ((status == 128 + 15)) || fail "signal: status $status, expected $((128 + 15))"
    saves_hold ""
    echo "signal: SIGTERM while recording leaves nothing in the save folder"
}

# The explorer still runs frames after a recording failed: N moves the frame on.
still_going() {
    keys n
    sleep 0.3
    running "$prog" || fail "$1: the explorer ended: '$(cat "$err")'"
    keys v n n v
    poll 20 said "wrote $saves/" || fail "$1: no recording after the failure: '$(cat "$err")'"
}

case_cannot() {
    # The folder gone: said at once; back, the next recording is written.
    record_start --paused --record-format mkv
    rm -rf "$saves"
    keys v
    poll 5 said "^blobule-explore: cannot record $saves/[^ ]*\.mkv: .*No such file or directory" ||
        fail "folder gone: '$(cat "$err")'"
    mkdir "$saves"
    still_going "folder gone"
    record_quit "folder gone"
    echo "folder gone: said why, and the explorer went on recording once it was back"
    saves_clear

    # No ffmpeg on the PATH.
    launch=(env PATH=/nonexistent)
    record_start --paused --record-format mkv
    launch=()
    keys v
    poll 5 said "^blobule-explore: cannot record $saves/[^ ]*: cannot start ffmpeg .*: No such file" ||
        fail "no ffmpeg: '$(cat "$err")'"
    keys n
    sleep 0.3
    running "$prog" || fail "no ffmpeg: the explorer ended"
    record_quit "no ffmpeg"
    saves_hold ""
    echo "no ffmpeg: said why, and the explorer went on"

    # A file size limit that the encoder reaches, as a full disk would stop it.
    # shellcheck disable=SC2016 # for the inner shell
    launch=(bash -c 'ulimit -f 16; exec "$0" "$@"')
    record_start --record-format mkv
    launch=()
    keys v
    poll 20 said "^blobule-explore: stopped recording $saves/[^ ]*\.mkv: ffmpeg .*" ||
        fail "file size limit: '$(cat "$err")'"
    sleep 0.5
    running "$prog" || fail "file size limit: the explorer ended"
    saves_hold ""
    record_quit "file size limit"
    echo "file size limit: said why, left nothing, and the explorer went on"
}

start_x_for "$mode"
case_steps
case_running
case_quit
case_mp4
case_signal
case_cannot
echo PASS
