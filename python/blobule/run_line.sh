# shellcheck shell=bash
# The pieces of a sweep that run on the hosts and in the Slurm jobs: they go there as text, so
# that a host needs only bash (and perl, for GNU parallel), never Python.

# One run, "KEY FRAMES ARG1 ... ARG10" or "KEY FRAMES resume WORLD RESEED", by the program $1 on
# this machine. Prints "R<tab>KEY<tab>STATUS<tab>RATE<tab>FIGURES<tab>MESSAGE", last: STATUS is
# the run's exit status, or not_found when the program or the saved world is not here; FIGURES
# the last row of its --stats; MESSAGE the first line of its stderr. With $2 true, every row of its --stats before that, as "S<tab>KEY<tab>ROW".
# Prints nothing when a signal ends it, so that the run counts as lost.
run_line() {
    local headless=$1 series=$2 fields work status=0 rate='' figures='' message run
    set -f
    # shellcheck disable=SC2206
    fields=($3)
    set +f
    if [ ! -f "$headless" ] || [ ! -x "$headless" ]; then
        printf 'R\t%s\tnot_found\t\t\tno executable %s on %s\n' "${fields[0]}" "$headless" "$(uname -n)"
        return 0
    fi
    if [ "${fields[2]}" = resume ]; then
        if [ ! -f "${fields[3]}" ] || [ ! -r "${fields[3]}" ]; then
            printf 'R\t%s\tnot_found\t\t\tno saved world %s on %s\n' "${fields[0]}" "${fields[3]}" "$(uname -n)"
            return 0
        fi
        run=(--resume "${fields[3]}" --reseed "${fields[4]}")
    else
        run=("${fields[@]:2}")
    fi
    work=$(mktemp -d) || return 75
    # shellcheck disable=SC2064
    trap "rm -rf -- $(printf %q "$work")" EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    "$headless" --frames "${fields[1]}" --stats "$work/stats.csv" "${run[@]}" \
        </dev/null >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -eq 0 ]; then
        rate=$(sed -n 's/.* s: \([0-9.]*\) frames\/s$/\1/p' "$work/out")
        figures=$(tail -n +2 "$work/stats.csv" 2>/dev/null | tail -n 1)
        figures=${figures#*,}
        if $series; then
            tail -n +2 "$work/stats.csv" | sed "s/^/S\t${fields[0]}\t/"
        fi
    fi
    message=$(grep -m 1 . "$work/err" | tr -d '\r\n' | tr '[:cntrl:]' ' ' | cut -c 1-300)
    printf 'R\t%s\t%s\t%s\t%s\t%s\n' "${fields[0]}" "$status" "$rate" "$figures" "$message"
}

# An array task: runs line $SLURM_ARRAY_TASK_ID of the list $1 and leaves its row in rows/ of the
# sweep's folder $sweep, and its series in series/, named by the run's key, the series first; a
# task run again replaces them. The job script sets headless, series_kept and sweep.
# shellcheck disable=SC2154
slurm_task() {
    local line key said
    line=$(sed -n "${SLURM_ARRAY_TASK_ID}p" "$1")
    key=${line%% *}
    said=$sweep/rows/.$key.$SLURM_JOB_ID
    # In a subshell: run_line's traps are its own, and a task that Slurm ends by a signal is
    # seen to end by it.
    (run_line "$headless" "$series_kept" "$line") >"$said" || return 1
    if $series_kept; then
        grep $'^S\t' "$said" >"$sweep/series/.$key.$SLURM_JOB_ID"
        mv -f -- "$sweep/series/.$key.$SLURM_JOB_ID" "$sweep/series/$key" || return 1
    fi
    grep $'^R\t' "$said" >"$said.row" && mv -f -- "$said.row" "$sweep/rows/$key" || return 1
    rm -f -- "$said"
    [ "$(cut -f 3 "$sweep/rows/$key")" = 0 ]
}
