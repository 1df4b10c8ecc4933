#!/usr/bin/env bash
# Runs blobule-headless once for every line of a grid file and gathers one CSV row per line, in
# the grid's order, whatever happens to the runs or to the machines they run on:
#   bash scripts/sweep.sh GRID OUT.csv [JOBS] [OPTIONS OF PARALLEL...]
#   bash scripts/sweep.sh --slurm GRID OUT.csv [TASKS] [OPTIONS OF SBATCH...]
# The first runs the lines with GNU parallel, JOBS at a time here, or over ssh hosts with
# --sshlogin (N/host: N at a time on that host). The second submits them as Slurm array jobs,
# one task per line, at most TASKS at a time, and a last job that gathers the rows. A grid line
# is a frame count and the ten arguments of blobule; blank lines and lines starting with # are
# skipped. OUT.csv is replaced only once every line has its row. Exit status: 0 when every line
# ran to the end with status 0, 1 when one did not (its row and a line on stderr say why), 2 for
# a bad command line or a sweep that could not start, and the signal's when one ended it.
# BLOBULE_HEADLESS names the program (default: build-headless/blobule-headless, built through
# the headless preset); it must lie at that absolute path on every host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

header="frames,width,height,seed,initial_food,prob_change_dir,prob_resurrection,prob_new_food"
header+=",freq,workers,cells,status,frames_per_s,alive,mass_total,mass_max,food,eaten,resurrected"
header+=",food_eaten,food_spawned,message"
# What the sweep's ssh gives a host: no password prompt, and a host that does not answer, at
# connection or later, ends its runs' connections so that they are tried elsewhere. Options in
# PARALLEL_SSH come first, and so win.
ssh_defaults="-o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=5 -o ServerAliveCountMax=3"

fail() {
    echo "sweep.sh: $*" >&2
    exit 2
}

# ---- The pieces that run on the hosts and in the Slurm jobs (they go there by their text) ----

# One grid line, "INDEX FRAMES ARG1 ... ARG10", run by the program $1 on this machine: prints
# "INDEX<tab>STATUS<tab>RATE<tab>FIGURES<tab>MESSAGE". STATUS is the run's exit status, or
# not_found when the program is not here; FIGURES the last row of its --stats; MESSAGE the first
# line of its stderr. Prints nothing when a signal ends it, so that the line counts as lost.
run_line() {
    local headless=$1 fields work status=0 rate='' figures='' message
    set -f
    # shellcheck disable=SC2206
    fields=($2)
    set +f
    if [ ! -f "$headless" ] || [ ! -x "$headless" ]; then
        printf '%s\tnot_found\t\t\tno executable %s on %s\n' "${fields[0]}" "$headless" "$(uname -n)"
        return 0
    fi
    work=$(mktemp -d) || return 75
    # shellcheck disable=SC2064
    trap "rm -rf -- $(printf %q "$work")" EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    "$headless" --frames "${fields[1]}" --stats "$work/stats.csv" "${fields[@]:2}" \
        </dev/null >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -eq 0 ]; then
        rate=$(sed -n 's/.* s: \([0-9.]*\) frames\/s$/\1/p' "$work/out")
        figures=$(tail -n +2 "$work/stats.csv" 2>/dev/null | tail -n 1)
        figures=${figures#*,}
    fi
    message=$(grep -m 1 . "$work/err" | tr -d '\r\n' | tr '[:cntrl:]' ' ' | cut -c 1-300)
    printf '%s\t%s\t%s\t%s\t%s\n' "${fields[0]}" "$status" "$rate" "$figures" "$message"
}

# The rows of a sweep as CSV on stdout, one per entry of $1 (grid_read's), in its order: the
# row that $2 holds for it (run_line's; a line of any other shape is no row), or else "lost"
# with what $3 ("INDEX<tab>what became of it") says. Names on stderr every line that did not
# run to the end with status 0, and returns 1 when there was one.
rows_gather() {
    awk -F '\t' -v header="$header" -v rows="$2" -v fates="$3" '
    function csv(s) {
        if (s ~ /^[-+.0-9A-Za-z_:]*$/)
            return s
        gsub(/"/, "\"\"", s)
        return "\"" s "\""
    }
    function figures_ok(s, n, k, g) {
        if (s == "")
            return 1
        n = split(s, g, ",")
        for (k = 1; k <= n; k++)
            if (g[k] !~ /^-?[0-9]+$/)
                return 0
        return n == 8
    }
    function shown(s) {
        return length(s) > 100 ? substr(s, 1, 100) "..." : s
    }
    BEGIN {
        while ((getline r < rows) > 0) {
            n = split(r, c, "\t")
            if (n == 5 && c[1] ~ /^[0-9]+$/ && c[2] ~ /^([0-9]+|not_found)$/ &&
                c[3] ~ /^([0-9]+([.][0-9]+)?)?$/ && figures_ok(c[4]) && c[5] !~ /[[:cntrl:]]/)
                row[c[1]] = c[2] "\t" c[3] "\t" c[4] "\t" c[5]
        }
        while ((getline r < fates) > 0) {
            i = index(r, "\t")
            fate[substr(r, 1, i - 1)] = substr(r, i + 1)
        }
        print header
    }
    {
        head = csv($5)
        for (k = 6; k <= 15; k++)
            head = head "," csv($k)
        rate = ""
        figures = ""
        if ($2 == "bad_line") {
            status = "bad_line"
            message = $3
        } else if ($1 in row) {
            split(row[$1], c, "\t")
            status = c[1]
            rate = c[2]
            figures = c[3]
            message = c[4]
        } else {
            status = "lost"
            message = "no row came back"
            if ($1 in fate)
                message = message ": " fate[$1]
        }
        print head "," status "," rate "," (figures == "" ? ",,,,,,," : figures) "," csv(message)
        lines_nb++
        if (status != "0") {
            failed_nb++
            said = status ~ /^[0-9]+$/ ? "status " status : status
            printf "sweep.sh: line %s \"%s\": %s: %s\n", $1, shown($4), said, message > "/dev/stderr"
        } else if (message != "") {
            printf "sweep.sh: line %s \"%s\": %s\n", $1, shown($4), message > "/dev/stderr"
        }
    }
    END {
        if (failed_nb > 0)
            printf "sweep.sh: %d of %d lines did not run to the end with status 0\n",
                failed_nb, lines_nb > "/dev/stderr"
        exit (failed_nb > 0 ? 1 : 0)
    }' "$1"
}

# Sets target, the file that OUT ($1) names (links followed), and in_place when it is no
# regular file (a device, a pipe, or a name for one, as /dev/stdout), which is written
# directly; fails when it cannot be written.
out_target() {
    local dir probe
    target=$1
    in_place=false
    if [ -e "$1" ] && { [ ! -f "$1" ] || [[ $1 == /dev/* || $1 == /proc/* ]]; }; then
        [ ! -d "$1" ] && [ -w "$1" ] || fail "cannot write $1"
        in_place=true
        return 0
    fi
    if [ -L "$1" ]; then
        target=$(readlink -f -- "$1") || fail "cannot write $1"
    fi
    [ ! -e "$target" ] || [ -w "$target" ] || fail "cannot write $1"
    dir=$(dirname -- "$target")
    probe=$(mktemp "$dir/.$(basename -- "$target").XXXXXX" 2>/dev/null) || fail "cannot write $1"
    rm -f -- "$probe"
}

# Replaces the target with the file $1: written to a hidden temporary beside it, given the
# target's permissions (or those of a new file) and renamed over it in one step.
out_replace() {
    if $in_place; then
        cat -- "$1" >"$target"
        return
    fi
    out_tmp=$(mktemp "$(dirname -- "$target")/.$(basename -- "$target").XXXXXX") || return 1
    if cat -- "$1" >"$out_tmp" && if [ -e "$target" ]; then
        chmod --reference="$target" -- "$out_tmp"
    else
        chmod "$(printf %o $((0666 & ~0$(umask))))" -- "$out_tmp"
    fi && mv -f -- "$out_tmp" "$target"; then
        out_tmp=
        return 0
    fi
    rm -f -- "$out_tmp"
    out_tmp=
    return 1
}

# ---- The sweep ----

# The grid's entries into $2/entries, "INDEX<tab>run|bad_line<tab>MESSAGE<tab>LINE<tab>FIELD
# 1...11", and the lines to run into $2/runs, "INDEX FRAMES ARG1 ... ARG10". INDEX is the line's
# number; a CR ends a line as LF does, and a byte-order mark at the start is no part of the
# first line. Characters that no CSV field should hold show as "?".
grid_read() {
    tr '\000' '\001' <"$1" | sed '1s/^\xef\xbb\xbf//; s/\r$//' | tr '\r' '\n' |
        awk -v entries="$2/entries" -v runs="$2/runs" '
    BEGIN {
        split("frames width height seed initial_food prob_change_dir prob_resurrection " \
              "prob_new_food freq workers cells", names, " ")
        number = "^[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$"
    }
    {
        text = $0
        sub(/^[[:space:]]+/, "", text)
        sub(/[[:space:]]+$/, "", text)
        if (text == "" || text ~ /^#/)
            next
        n = split(text, f, /[[:space:]]+/)
        why = ""
        if (n != 11)
            why = n " fields"
        else if (f[1] !~ /^[0-9]+$/)
            why = "frames " f[1]
        else
            for (k = 2; k <= 11 && why == ""; k++)
                if (f[k] !~ number)
                    why = names[k] " " f[k]
        message = why == "" ? "" : "not a frame count and ten numbers (" why ")"
        shown = text
        gsub(/[[:space:]]/, " ", shown)
        record = NR "\t" (why == "" ? "run" : "bad_line") "\t" message "\t" shown
        for (k = 1; k <= 11; k++)
            record = record "\t" (k <= n ? f[k] : "")
        gsub(/[^\t[:print:]]/, "?", record)
        print record > entries
        if (why == "") {
            line = NR
            for (k = 1; k <= 11; k++)
                line = line " " f[k]
            print line > runs
        }
    }'
    touch "$2/entries" "$2/runs"
}

# The program of this clone, built through the headless preset with only what that needs; one
# build at a time in the folder.
program_build() {
    bash "$root/scripts/deps.sh" --preset headless >&2
    mkdir -p "$root/build-headless"
    # shellcheck disable=SC2016
    child_run flock "$root/build-headless" bash -c 'cd "$1" &&
        { [ -f build-headless/CMakeCache.txt ] || cmake --preset headless; } &&
        cmake --build --preset headless -j "$(nproc)"' _ "$root" >"$work/build.log" 2>&1 || {
        tail -n 20 "$work/build.log" >&2
        fail "cannot build blobule-headless (cmake --preset headless)"
    }
}

# The program's absolute path: BLOBULE_HEADLESS made absolute (a bare name is looked up on
# PATH), or this clone's build.
program_find() {
    if [ -z "${BLOBULE_HEADLESS:-}" ]; then
        program_build
        headless=$root/build-headless/blobule-headless
        return
    fi
    headless=$BLOBULE_HEADLESS
    case $headless in
    /*) ;;
    */*) headless=$PWD/$headless ;;
    *) headless=$(type -P -- "$headless") || fail "BLOBULE_HEADLESS: no $BLOBULE_HEADLESS on PATH" ;;
    esac
}

# Runs "$@" in a session of its own, so that a signal to the sweep can end it and everything
# it started; returns its status.
child_run() {
    local status=0
    setsid "$@" <&0 &
    child=$!
    wait "$child" || status=$?
    child=
    return "$status"
}

# Ends the child's session: TERM, then KILL for what is left after 10 s.
child_end() {
    [ -n "${child:-}" ] || return 0
    kill -TERM -- "-$child" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 -- "-$child" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
    child=
}

on_signal() {
    trap '' INT TERM HUP
    child_end
    if [ ${#slurm_jobs[@]} -gt 0 ]; then
        slurm_cancel
    fi
    exit "$1"
}

cleanup() {
    [ -z "${out_tmp:-}" ] || rm -f -- "$out_tmp"
    [ -z "${work:-}" ] || rm -rf -- "$work"
    [ -z "${sweep:-}" ] || rm -rf -- "$sweep"
}

# ---- GNU parallel, here and over ssh ----

# Reads the options for parallel into parallel_opts: ":" (this machine) without a count gets
# JOBS. Counts the hosts into hosts_nb and notes whether there are any (remote) and whether a
# file is sent to them (basefile).
parallel_opts_read() {
    local a v login logins
    while [ $# -gt 0 ]; do
        a=$1
        shift
        case $a in
        -S | --sshlogin | --slf | --sshloginfile)
            [ $# -gt 0 ] || fail "$a needs a value"
            v=$1
            shift
            ;;
        -S?*) v=${a#-S} a=-S ;;
        --sshlogin=* | --slf=* | --sshloginfile=*) v=${a#*=} a=${a%%=*} ;;
        *)
            case $a in --basefile | --bf | --basefile=* | --bf=*) basefile=true ;; esac
            parallel_opts+=("$a")
            continue
            ;;
        esac
        remote=true
        case $a in
        --slf | --sshloginfile)
            [ ! -f "$v" ] ||
                hosts_nb=$((hosts_nb + $(grep -c -v -E '^[[:space:]]*(#|$)' "$v" || true)))
            ;;
        *)
            IFS=, read -r -a logins <<<"$v"
            v=
            for login in "${logins[@]}"; do
                [ "$login" != : ] || login=$jobs/:
                v+=${v:+,}$login
                hosts_nb=$((hosts_nb + 1))
            done
            ;;
        esac
        parallel_opts+=("$a" "$v")
    done
}

parallel_sweep() {
    local jobs_opt=$jobs retries
    parallel_opts=() hosts_nb=0 remote=false basefile=false
    parallel_opts_read "$@"
    # GNU parallel compresses long commands with bzip2, which a minimal system lacks.
    bash "$root/scripts/deps.sh" parallel bzip2 >&2
    if $basefile; then
        bash "$root/scripts/deps.sh" rsync >&2
    fi
    # With hosts, each runs the jobs its N/ gives, or one per core.
    if $remote; then
        jobs_opt=100%
    fi
    retries=$((hosts_nb + 1 > 3 ? hosts_nb + 1 : 3))
    export -f run_line
    local status=0
    child_run parallel --will-cite --jobs "$jobs_opt" --retries "$retries" \
        --joblog "$work/joblog" --ssh "${PARALLEL_SSH:-ssh} $ssh_defaults" --env run_line \
        "${parallel_opts[@]}" run_line "$headless" {} <"$work/runs" >"$work/rows" || status=$?
    # 1 to 101: that many lines came back without a row, which their rows say.
    if [ "$status" -gt 101 ]; then
        fail "GNU parallel failed (status $status); $out left as it was"
    fi
    # What became of the lines without a row: the last try of each, from the joblog.
    awk -F '\t' 'NR == FNR { index_of[FNR] = $1; next }
        FNR > 1 && ($1 in index_of) {
            host = $2 == ":" ? "this machine" : $2
            how = $8 != 0 ? "signal " $8 : "status " $7
            print index_of[$1] "\tits last try, on " host ", ended with " how
        }' <(cut -d ' ' -f 1 "$work/runs") "$work/joblog" >"$work/fates" 2>/dev/null || true
    local gathered=0
    rows_gather "$work/entries" "$work/rows" "$work/fates" >"$work/out.csv" || gathered=$?
    [ "$gathered" -le 1 ] || fail "cannot gather the rows; $out left as it was"
    out_replace "$work/out.csv" || fail "cannot write $out"
    return "$gathered"
}

# ---- Slurm ----

slurm_jobs=()

slurm_cancel() {
    local ids
    ids=$(
        IFS=,
        echo "${slurm_jobs[*]}"
    )
    scancel "${slurm_jobs[@]}" 2>/dev/null || true
    # The runs end on TERM; wait for them, so that the folder they write to can go.
    for _ in $(seq 120); do
        [ -n "$(squeue -h -j "$ids" 2>/dev/null)" ] || break
        sleep 0.5
    done
}

# An array task: runs line $SLURM_ARRAY_TASK_ID of the list $1 and leaves its row in $rows,
# named by the line's index; a task run again replaces it.
# shellcheck disable=SC2154
slurm_task() {
    local line row index
    line=$(sed -n "${SLURM_ARRAY_TASK_ID}p" "$1")
    row=$(run_line "$headless" "$line") || return 1
    index=${line%% *}
    printf '%s\n' "$row" >"$rows/.$index.$SLURM_JOB_ID" &&
        mv -f -- "$rows/.$index.$SLURM_JOB_ID" "$rows/$index" || return 1
    [ "$(printf '%s' "$row" | cut -f 2)" = 0 ]
}

# What became of the tasks of array job $1, whose lines are in the list $2: "INDEX<tab>what".
slurm_fates() {
    scontrol show job -o "$1" 2>/dev/null | awk -v list="$2" '
    BEGIN {
        while ((getline l < list) > 0)
            index_of[++n] = substr(l, 1, index(l, " ") - 1)
    }
    {
        task = ""
        restarts = 0
        for (k = 1; k <= NF; k++) {
            i = index($k, "=")
            v[substr($k, 1, i - 1)] = substr($k, i + 1)
        }
        task = v["ArrayTaskId"]
        if (task ~ /^[0-9]+$/ && (task in index_of))
            print index_of[task] "\ttask " v["ArrayJobId"] "_" task " ended " v["JobState"] \
                " (exit code " v["ExitCode"] ") on " v["NodeList"] \
                (v["Restarts"] > 0 ? " after " v["Restarts"] " restarts" : "")
    }'
}

# The gathering job: what became of every task, then the rows into OUT; leaves its status and
# its messages in the sweep's folder for the sweep to pass on.
slurm_gather() {
    local job list status=0
    trap '[ -z "$out_tmp" ] || rm -f -- "$out_tmp"; exit 143' TERM INT HUP
    while IFS=$'\t' read -r job list; do
        slurm_fates "$job" "$list"
    done <"$sweep/arrays" >"$sweep/fates"
    find "$sweep/rows" -name '[0-9]*' -exec cat -- {} + >"$sweep/rows.all"
    rows_gather "$sweep/entries" "$sweep/rows.all" "$sweep/fates" >"$sweep/out.csv" \
        2>"$sweep/gather.err" || status=$?
    if [ "$status" -gt 1 ] || ! out_replace "$sweep/out.csv"; then
        echo "sweep.sh: cannot write $out" >>"$sweep/gather.err"
        status=2
    fi
    echo "$status" >"$sweep/gather.status"
    return "$status"
}

# A job script: the functions named, the variables that they need, and the call "$@".
slurm_script() {
    local call=$1 name
    shift
    echo '#!/usr/bin/env bash'
    echo "# A job of scripts/sweep.sh --slurm for $out."
    echo 'set -u'
    declare -f "$@"
    for name in header headless out target in_place sweep; do
        printf '%s=%q\n' "$name" "${!name}"
    done
    printf 'rows=%q\nout_tmp=\n%s\n' "$sweep/rows" "$call"
}

# Waits for the gathering job $1, passes its messages on and returns its status.
slurm_wait() {
    local pause=1 state unseen=0
    while [ ! -s "$sweep/gather.status" ]; do
        state=$(scontrol show job -o "$1" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p')
        case $state in
        "") unseen=$((unseen + 1)) ;;
        PENDING | RUNNING | CONFIGURING | COMPLETING | REQUEUED | REQUEUE_HOLD | REQUEUE_FED | \
            SUSPENDED | RESIZING | SIGNALING | STAGE_OUT) unseen=0 ;;
        # Ended: its status may take a moment to show on a shared file system.
        *) unseen=$((unseen + 5)) ;;
        esac
        [ "$unseen" -lt 30 ] || break
        # A child of its own, so that a signal is seen at once.
        child_run sleep "$pause"
        pause=$((pause < 10 ? pause + 1 : 10))
    done
    slurm_jobs=()
    if [ ! -s "$sweep/gather.status" ]; then
        local kept=$sweep
        sweep=
        fail "the gathering job $1 ended ${state:-out of sight} without gathering; see $kept"
    fi
    cat -- "$sweep/gather.err" >&2
    return "$(cat -- "$sweep/gather.status")"
}

slurm_sweep() {
    local a
    for a in "$@"; do
        case $a in -W | --wait | --wait=*) fail "$a: the sweep waits for its jobs itself" ;; esac
    done
    command -v sbatch >/dev/null && command -v scontrol >/dev/null ||
        fail "--slurm needs Slurm's commands (sbatch, scontrol, squeue, scancel) on PATH"
    # The folder that the jobs share with this machine: beside OUT, which the nodes must see.
    sweep=$(mktemp -d "$(dirname -- "$target")/.$(basename -- "$target").sweep.XXXXXX") ||
        fail "cannot make a folder beside $out"
    mkdir "$sweep/rows" "$sweep/logs"
    cp -- "$work/entries" "$sweep/entries"
    slurm_script 'slurm_task "$1"' run_line slurm_task >"$sweep/task.sh"
    slurm_script slurm_gather rows_gather out_replace slurm_fates slurm_gather >"$sweep/gather.sh"
    : >"$sweep/arrays"
    # One array job per worker count, each task asking for as many CPUs as its run has workers.
    local workers cpus list n submitted ids=() dependency=()
    for workers in $(cut -d ' ' -f 11 "$work/runs" | sort -u); do
        cpus=${workers#+}
        cpus=${cpus%%[.eE]*}
        [[ $cpus =~ ^[0-9]+$ ]] && [ "$cpus" -ge 1 ] || cpus=1
        list=$sweep/lines.$workers
        awk -v w="$workers" '$11 "" == w ""' "$work/runs" >"$list"
        n=$(wc -l <"$list")
        submitted=$(sbatch --parsable --job-name=blobule-sweep "$@" --array="1-$n${jobs:+%$jobs}" \
            --ntasks=1 --cpus-per-task="$cpus" --requeue --output="$sweep/logs/%A_%a.out" \
            "$sweep/task.sh" "$list" 2>&1) ||
            slurm_refused "the lines of $workers workers" "$submitted"
        slurm_jobs+=("${submitted%%;*}")
        ids+=("${submitted%%;*}")
        printf '%s\t%s\n' "${submitted%%;*}" "$list" >>"$sweep/arrays"
        echo "sweep.sh: Slurm array job ${submitted%%;*} runs the $n lines with workers $workers" >&2
    done
    [ ${#ids[@]} -eq 0 ] || dependency=(--dependency=afterany:"$(
        IFS=:
        echo "${ids[*]}"
    )")
    submitted=$(sbatch --parsable --job-name=blobule-sweep-gather "$@" "${dependency[@]}" \
        --kill-on-invalid-dep=yes --ntasks=1 --cpus-per-task=1 --requeue \
        --output="$sweep/logs/gather.out" "$sweep/gather.sh" 2>&1) ||
        slurm_refused "the gathering job" "$submitted"
    slurm_jobs+=("${submitted%%;*}")
    echo "sweep.sh: Slurm job ${submitted%%;*} gathers the rows into $out" >&2
    local status=0
    slurm_wait "${submitted%%;*}" || status=$?
    rm -rf -- "$sweep"
    sweep=
    return "$status"
}

slurm_refused() {
    [ ${#slurm_jobs[@]} -eq 0 ] || slurm_cancel
    slurm_jobs=()
    fail "sbatch refused $1: $(echo "$2" | tail -n 1)"
}

# ---- The command line ----

slurm=false
if [ "${1:-}" = --slurm ]; then
    slurm=true
    shift
fi
count_name=JOBS
! $slurm || count_name=TASKS
[ $# -ge 2 ] || fail "usage: scripts/sweep.sh [--slurm] GRID OUT.csv [$count_name] [OPTIONS...]"
grid=$1
out=$2
shift 2
jobs=
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
    jobs=$1
    shift
    [[ $jobs =~ ^[1-9][0-9]*$ ]] || fail "$count_name is a whole number above 0, not $jobs"
fi
$slurm || jobs=${jobs:-$(nproc)}
[ -r "$grid" ] && [ ! -d "$grid" ] || fail "cannot read $grid"
out_target "$out"

work=
out_tmp=
child=
sweep=
trap cleanup EXIT
trap 'on_signal 129' HUP
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
work=$(mktemp -d)
grid_read "$grid" "$work"
program_find
if $slurm; then
    slurm_sweep "$@"
else
    parallel_sweep "$@"
fi
