# Sourced by the scripts that write files (plot.sh, trace_plot.sh, sweep.sh, scaling.sh,
# docs.sh, memcheck.sh): their outputs keep the promise of blobule-headless's.
#   output_add NAME    an output; checks at once that it can take a file
#   input_add NAME     a file the script reads, which no output may be
#   outputs_check      no output is an input or another output (by device and inode)
#   output_write K F   the content of file F for output K (0, 1, ... in the order added)
#   outputs_commit     every output written in place of its target, one rename each
#   outputs_abandon    removes what is left of uncommitted outputs (from the EXIT trap)
#   input_copy N C S.. a copy C of the input N, read once, refused unless it starts as S does
#   png_complete F     whether F is a whole PNG
# A regular file, or a name for none yet, is replaced: the content goes to a hidden file beside
# it, made as a shell redirect would make it (the umask, the folder's default ACL), given the
# old file's mode, ACL, owner and extended attributes where it had them, checked, synced and
# renamed over it. A device or a pipe, and a name of a descriptor (/dev/fd/N, /dev/stdout,
# /proc/...), is written through. A directory, a socket, a link that leads nowhere and a folder
# that cannot take the file are refused. Checks call the script's fail, which prints its one
# line and exits 2; output_write returns 1 with the reason in output_error, and outputs_commit
# with the whole message there.

output_names=()
output_targets=()  # the file replaced: the name with its links followed
output_hidden=()   # the hidden file beside it; empty for an output written through
output_fds=()      # the descriptor of this shell that the name names, if it names one
input_names=()
output_error=

# The reason an error message of a tool ends with ("...: Permission denied").
output_reason() {
    local said
    said=$(tr '\n' ' ' <"$1")
    said=${said% }
    echo "${said##*: }"
}

# The descriptor of this shell that NAME names (/dev/stdout, /dev/fd/N, /proc/self/fd/N), if
# it names one. Looked at in a command substitution, those names would lead to its pipe.
output_fd() {
    case $1 in
    /dev/stdin) echo 0 ;;
    /dev/stdout) echo 1 ;;
    /dev/stderr) echo 2 ;;
    /dev/fd/* | /proc/self/fd/* | /proc/thread-self/fd/* | "/proc/$$/fd/"*)
        [[ ${1##*/} =~ ^[0-9]+$ ]] || return 1
        echo "${1##*/}"
        ;;
    *) return 1 ;;
    esac
}

# NAME, or for a descriptor of this shell the same file by a name that any process may use.
output_path() {
    local fd
    if fd=$(output_fd "$1"); then
        echo "/proc/$$/fd/$fd"
    else
        echo "$1"
    fi
}

# Device and inode of the file NAME leads to, or nothing when there is none.
output_identity() {
    stat -L -c '%d:%i' -- "$(output_path "$1")" 2>/dev/null || true
}

# A hidden file in DIR named after BASE, ".<BASE>.XXXXXX<extension>", cut to fit the folder's
# longest name; made empty by a redirect, so that it gets what a shell would give a new file.
# With a third argument -d, a folder ".<BASE>.XXXXXX" of this user's alone. Prints its path,
# or the reason it could not be made (and returns 1).
output_hidden_make() {
    local LC_ALL=C dir=$1 base=$2 folder=${3:-} max extension kept path k err
    max=$(getconf NAME_MAX "$dir" 2>/dev/null) || max=255
    extension=
    if [[ $base == ?*.* && -z $folder ]]; then
        extension=.${base##*.}
        ((${#extension} <= 16)) || extension=
    fi
    kept=$((max - 8 - ${#extension}))
    err=$(mktemp) || return 1
    for k in 1 2 3 4 5 6 7 8; do
        path=$dir/.${base:0:kept}.$(mktemp -u XXXXXX)$extension
        if if [ -n "$folder" ]; then mkdir -m 700 -- "$path"; else (set -C && : >"$path"); fi 2>"$err"; then
            rm -f -- "$err"
            echo "$path"
            return 0
        fi
        [ -e "$path" ] || break
    done
    output_reason "$err"
    rm -f -- "$err"
    return 1
}

output_add() {
    local name=$1 target dir base err kind hidden='' fd='' LC_ALL=C
    [[ $name != */ ]] || fail "cannot write $name: it names a directory"
    if fd=$(output_fd "$name"); then
        kind=$(stat -L -c %F -- "/proc/$$/fd/$fd" 2>/dev/null) ||
            fail "cannot write $name: no descriptor $fd is open"
        [ "$kind" != directory ] || fail "cannot write $name: it is a directory"
        target=
    else
        fd=
        if ! target=$(readlink -f -- "$name" 2>/dev/null); then
            if [ -L "$name" ]; then
                err=$(stat -L -- "$name" 2>&1 >/dev/null) || true
                fail "cannot write $name: ${err##*: }"
            fi
            fail "cannot write $name: no directory $(dirname -- "$name")"
        fi
        kind=$(stat -L -c %F -- "$target" 2>/dev/null) || kind=
        case $kind in
        directory) fail "cannot write $name: it is a directory" ;;
        socket) fail "cannot write $name: it is a socket" ;;
        "character special file" | "block special file" | fifo) ;;
        *)
            dir=$(dirname -- "$target")
            base=$(basename -- "$target")
            ((${#base} <= $(getconf NAME_MAX "$dir" 2>/dev/null || echo 255))) ||
                fail "cannot write $name: File name too long"
            hidden=$(output_hidden_make "$dir" "$base") || fail "cannot write $name: $hidden"
            ;;
        esac
    fi
    output_names+=("$name")
    output_targets+=("$target")
    output_hidden+=("$hidden")
    output_fds+=("$fd")
}

input_add() {
    input_names+=("$1")
}

# Whether two names lead to one file: the same inode, or for files not made yet the same path.
# /dev/null takes any number of outputs.
output_same() {
    local a b
    a=$(output_identity "$1")
    b=$(output_identity "$2")
    if [ -n "$a" ] && [ -n "$b" ]; then
        [ "$a" = "$b" ] &&
            [ "$(stat -L -c %F:%t:%T -- "$(output_path "$1")")" != "character special file:1:3" ]
    else
        [ -z "$a" ] && [ -z "$b" ] && [ "$(readlink -f -- "$1")" = "$(readlink -f -- "$2")" ]
    fi
}

outputs_check() {
    local k j input
    for k in "${!output_names[@]}"; do
        for input in ${input_names[@]+"${input_names[@]}"}; do
            [ -z "$(output_identity "$input")" ] || ! output_same "${output_names[$k]}" "$input" ||
                fail "${output_names[$k]} is $input itself, which is read: name another file"
        done
        for ((j = 0; j < k; j++)); do
            ! output_same "${output_names[$k]}" "${output_names[$j]}" ||
                fail "${output_names[$j]} and ${output_names[$k]} are one file: name two files"
        done
    done
}

output_write() {
    local k=$1 file=$2 hidden=${output_hidden[$1]} target=${output_targets[$1]} err
    err=$(mktemp) || {
        output_error="no temporary file"
        return 1
    }
    if [ -n "${output_fds[$k]}" ] || [ -z "$hidden" ]; then
        # A descriptor is written through itself, as its holder opened it (3>>log appends).
        if [ -n "${output_fds[$k]}" ]; then
            cat -- "$file" 2>"$err" 1>&"${output_fds[$k]}"
        else
            cat -- "$file" 2>"$err" >"${output_names[$k]}"
        fi || {
            output_error=$(output_reason "$err")
            rm -f -- "$err"
            return 1
        }
        rm -f -- "$err"
        return 0
    fi
    # Checked against what it was made from, so that a short write on a full disk is seen.
    if ! cat -- "$file" 2>"$err" >"$hidden" || ! cmp -s -- "$file" "$hidden"; then
        output_error=$(output_reason "$err")
        [ -n "$output_error" ] || output_error="a short write (is the disk full?)"
        rm -f -- "$err"
        return 1
    fi
    rm -f -- "$err"
    if [ -e "$target" ]; then
        cp --attributes-only --preserve=mode,ownership,xattr -- "$target" "$hidden" 2>/dev/null ||
            chmod --reference="$target" -- "$hidden" 2>/dev/null || {
            output_error="cannot give it the permissions of $target"
            return 1
        }
    fi
    sync -- "$hidden" 2>/dev/null || true
}

outputs_commit() {
    local k kind
    # Each target again, just before the renames: one turned into a directory or a device in the
    # meantime is not replaced.
    for k in "${!output_names[@]}"; do
        [ -n "${output_hidden[$k]}" ] || continue
        kind=$(stat -c %F -- "${output_targets[$k]}" 2>/dev/null) || continue
        [[ $kind == regular* ]] || {
            output_error="cannot write ${output_names[$k]}: it is now a $kind"
            return 1
        }
    done
    for k in "${!output_names[@]}"; do
        [ -n "${output_hidden[$k]}" ] || continue
        mv -f -T -- "${output_hidden[$k]}" "${output_targets[$k]}" 2>/dev/null || {
            output_error="cannot write ${output_names[$k]}: the rename over it failed"
            return 1
        }
        output_hidden[$k]=
        sync -- "$(dirname -- "${output_targets[$k]}")" 2>/dev/null || true
    done
}

outputs_abandon() {
    local hidden
    for hidden in ${output_hidden[@]+"${output_hidden[@]}"}; do
        [ -z "$hidden" ] || rm -f -- "$hidden"
    done
}

# Whether FILE is a whole PNG: the signature, IHDR first, then chunk after chunk up to IEND,
# which ends the file. gnuplot ends with status 0 after a short write, so its word is not enough.
png_complete() {
    od -An -v -tu1 -- "$1" | awk '
    BEGIN { split("137 80 78 71 13 10 26 10", signature, " ") }
    {
        for (i = 1; i <= NF; i++) {
            at++
            if (at <= 8) {
                if ($i != signature[at])
                    bad = 1
                continue
            }
            if (skip > 0) {
                skip--
                continue
            }
            # Past IEND, or past a wrong signature, nothing more may come.
            if (ended || bad) {
                bad = 1
                exit
            }
            head[++got] = $i
            if (got < 8)
                continue
            got = 0
            length_of = ((head[1] * 256 + head[2]) * 256 + head[3]) * 256 + head[4]
            type = sprintf("%c%c%c%c", head[5], head[6], head[7], head[8])
            if (chunks++ == 0 && type != "IHDR")
                bad = 1
            ended = type == "IEND"
            skip = length_of + 4
        }
    }
    END { exit bad || !(ended && skip == 0 && got == 0) }'
}

# Copies the input NAME to the file COPY, reading it once (so that a pipe serves as a file does),
# and no further than its first bytes unless they begin as one of the STARTs do. Returns 1 when
# it cannot be read (the reason in output_error) and 3 when it begins as none of them.
input_copy() {
    local name=$1 copy=$2 err status=3 start longest=0 LC_ALL=C
    shift 2
    for start in "$@"; do
        ((${#start} <= longest)) || longest=${#start}
    done
    err=$(mktemp) || return 1
    {
        if head -c "$longest" >"$copy"; then
            for start in "$@"; do
                if cmp -s -n "${#start}" -- "$copy" <(printf %s "$start"); then
                    status=0
                    cat >>"$copy" || status=1
                    break
                fi
            done
        else
            status=1
        fi
    } 2>"$err" <"$name" || status=1
    [ "$status" -ne 1 ] || output_error=$(output_reason "$err")
    rm -f -- "$err"
    return "$status"
}
