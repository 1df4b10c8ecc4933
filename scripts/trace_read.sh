# Sourced by the trace scripts (trace_plot.sh, trace_waits.sh): the one reader of a trace that
# blobule-headless --trace wrote, one event a line.
#   trace_start        what a trace's first bytes are, for input_copy (scripts/output.sh)
#   trace_read FILE    its events as tab-separated lines, in the trace's order:
#     thread <tid> <name>                                  a thread's name
#     slice <tid> <ts> <dur> <frame> <step|wait> <name>    a step or a wait, ts and dur in µs
#   leaving out the slices of the workers' shares within each phase 1.
#   trace_frame_read TEXT    TEXT as a frame number, or status 1
#   trace_frame_awk    frame_before(a, b), for the awk programs that compare frames
# Names come out with their JSON escapes undone and any control character or tab as "?", so that
# no text of the trace can break a line or a field of the scripts that read these. Frames come
# out as their digits, without leading zeros.

# shellcheck disable=SC2034 # read by the scripts that source this
trace_start='{"displayTimeUnit":"ms","traceEvents":['

# The most frames a run counts, and so the largest frame number a trace holds.
trace_frame_max=9223372036854775807

# Frames are compared as digits: awk's numbers hold whole numbers exactly only up to 2^53, and a
# resumed run's frames go on to 2^63 - 1.
# shellcheck disable=SC2034 # read by the scripts that source this
trace_frame_awk='
function frame_before(a, b) {
    return length(a) < length(b) || (length(a) == length(b) && (a "") < (b ""))
}'

# Whether text is a whole number from 0 to trace_frame_max; if so, it is printed without the
# leading zeros that bash would read as octal.
trace_frame_read() {
    local text=$1 digits
    [[ $text =~ ^[0-9]+$ ]] || return 1
    digits=${text#"${text%%[!0]*}"}
    digits=${digits:-0}
    # Digits of one length compare as text, where bash's numbers would overflow.
    # shellcheck disable=SC2071
    ((${#digits} < ${#trace_frame_max})) ||
        [[ ${#digits} -eq ${#trace_frame_max} && ! $digits > $trace_frame_max ]] || return 1
    echo "$digits"
}

trace_read() {
    awk '
    # The value of key in the line: a string with its escapes undone, or a number.
    function field(key,   at, rest, value, k, c) {
        at = index($0, "\"" key "\":")
        if (at == 0)
            return ""
        rest = substr($0, at + length(key) + 3)
        if (substr(rest, 1, 1) != "\"") {
            match(rest, /^-?[0-9.]+/)
            return substr(rest, 1, RLENGTH)
        }
        value = ""
        for (k = 2; k <= length(rest); k++) {
            c = substr(rest, k, 1)
            if (c == "\"")
                break
            if (c == "\\") {
                c = substr(rest, ++k, 1)
                if (c == "u") {
                    c = "?"
                    k += 4
                } else if (c != "\"" && c != "\\" && c != "/") {
                    c = "?"
                }
            }
            value = value c
        }
        gsub(/[[:cntrl:]]/, "?", value)
        return value
    }
    field("ph") == "M" && field("name") == "thread_name" {
        # The name follows the key "name" a second time, inside args.
        tid = field("tid") + 0
        sub(/.*"args":\{/, "")
        printf "thread\t%d\t%s\n", tid, field("name")
        next
    }
    # A worker'"'"'s share within a phase 1: what the thread ran, not a step of its own.
    field("ph") == "X" && field("cat") == "share" {
        next
    }
    field("ph") == "X" {
        ts = field("ts")
        dur = field("dur")
        frame = field("frame")
        if (frame !~ /^[0-9]+$/)
            frame = 0
        sub(/^0+/, "", frame)
        printf "slice\t%d\t%s\t%s\t%s\t%s\t%s\n", field("tid") + 0, ts == "" ? 0 : ts,
            dur == "" ? 0 : dur, frame == "" ? 0 : frame, field("cat") == "wait" ? "wait" : "step",
            field("name")
    }' <"$1"
}
