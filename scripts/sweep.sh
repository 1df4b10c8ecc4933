#!/usr/bin/env bash
# Runs blobule-headless once for every line of a grid file and gathers one CSV row per line, in
# the grid's order, whatever happens to the runs or to the machines they run on:
#   bash scripts/sweep.sh [--series SERIES.csv] GRID OUT.csv [JOBS] [OPTIONS OF PARALLEL...]
#   bash scripts/sweep.sh --slurm [--series SERIES.csv] GRID OUT.csv [TASKS] [OPTIONS OF SBATCH...]
# The first runs the lines with GNU parallel, JOBS at a time here, or over ssh hosts with
# --sshlogin (N/host: N at a time on that host). The second submits them as Slurm array jobs,
# one task per line, at most TASKS at a time, and a last job that gathers the rows. A grid line
# is a frame count and the ten arguments of blobule, whose seed may be a range A..B (a run, and
# a row, for each seed), or a frame count, "resume", a saved world and a reseed value (or
# range): a branch of that world. Blank lines and lines starting with # are skipped. SERIES.csv
# keeps every frame of every run. OUT.csv and SERIES.csv are written as scripts/output.sh
# writes, once every line has its row. Exit status: 0 when every line ran to the end with
# status 0, 1 when one did not (its row and a line on stderr say why), 2 for a bad command line
# or a sweep that could not start, and the signal's when one ended it. BLOBULE_HEADLESS names
# the program (default: build-headless/blobule-headless, built through the headless preset); it
# must lie at that absolute path on every host.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/sweep.sh [--series SERIES.csv] [--summary SUMMARY.csv] GRID OUT.csv [JOBS] [OPTIONS OF PARALLEL...]
       scripts/sweep.sh --slurm [--series SERIES.csv] [--summary SUMMARY.csv] GRID OUT.csv [TASKS] [OPTIONS OF SBATCH...]
Runs blobule-headless once for every run of GRID and gathers one CSV row per run, in order.
GRID is a grid file (a frame count and the ten arguments a line, or a frame count, "resume",
a saved world and a reseed value) or an experiment file of named values (docs/sweeps.md).
  --series SERIES.csv   keep every frame of every run
  --summary SUMMARY.csv per grid point, the good runs and each figure's mean, sd, min, max
  --slurm               submit the runs as Slurm array jobs instead of GNU parallel
  JOBS                  runs at a time here (one per core), or --sshlogin N/host,... after it
  TASKS                 with --slurm, array tasks at a time
  BLOBULE_HEADLESS=PATH the program (default build-headless/blobule-headless, built)
The ten parameters and their ranges: blobule-headless --help.
Example:
  bash scripts/sweep.sh --summary summary.csv experiment.toml out.csv 8
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
# The package lies beside the script itself, wherever a link to it or to scripts/ stands.
python_package=$(cd "$(dirname "$(readlink -f -- "$0")")/../python" && pwd)
# shellcheck source=scripts/output.sh
source "$root/scripts/output.sh"

header_base="frames,width,height,seed,initial_food,prob_change_dir,prob_resurrection"
header_base+=",prob_new_food,freq,workers,cells,status,frames_per_s"
# The figures of a row, comma-separated, as the program lists them (python/blobule/figures.py).
figures=
# What the sweep's ssh gives a host: no password prompt, and a host that does not answer, at
# connection or later, ends its runs' connections so that they are tried elsewhere. Options in
# PARALLEL_SSH come first, and so win.
ssh_defaults="-o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=5 -o ServerAliveCountMax=3"

fail() {
    echo "sweep.sh: $*" >&2
    exit 2
}

# ---- The pieces that run on the hosts and in the Slurm jobs (they go there by their text) ----

# One run, "KEY FRAMES ARG1 ... ARG10" or "KEY FRAMES resume WORLD RESEED", by the program $1 on
# this machine. Prints "R<tab>KEY<tab>STATUS<tab>RATE<tab>FIGURES<tab>MESSAGE", last: STATUS is
# the run's exit status, or not_found when the program or the saved world is not here; FIGURES
# the last row of its --stats; MESSAGE the first line of its stderr. With $2 true, every row of
# its --stats before that, as "S<tab>KEY<tab>ROW". Prints nothing when a signal ends it, so
# that the run counts as lost.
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

# The rows of a sweep as CSV on stdout, one per entry of $1 (grid_read's), in its order: the
# row that $2 holds for it (run_line's R lines; a line of any other shape is no row), or else
# "lost" with what $3 ("KEY<tab>what became of it") says. Names on stderr every run that did
# not end with status 0, and returns 1 when there was one.
rows_gather() {
    awk -F '\t' -v header="$header" -v branches="$branches" -v experiment="$experiment" \
        -v rows="$2" -v fates="$3" -v figures="$figures" '
    # Quoted only when it holds a comma, a quote or a blank.
    function csv(s) {
        if (s !~ /[," \t]/)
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
        return n == figures_nb
    }
    # s cut to about 100 bytes, never inside a character of UTF-8.
    function shown(s,   k) {
        if (length(s) <= 100)
            return s
        for (k = 100; k > 0 && substr(s, k + 1, 1) ~ /[\200-\277]/; k--)
            ;
        return substr(s, 1, k) "..."
    }
    # s with every "from" in it made "to": the staged copy of a saved world named as the grid
    # names it.
    function replaced(s, from, to,   at, out) {
        if (from == "")
            return s
        out = ""
        while ((at = index(s, from)) > 0) {
            out = out substr(s, 1, at - 1) to
            s = substr(s, at + length(from))
        }
        return out s
    }
    BEGIN {
        figures_nb = split(figures, names, ",")
        while ((getline r < rows) > 0) {
            n = split(r, c, "\t")
            if (n == 6 && c[1] == "R" && c[2] ~ /^[0-9]+$/ && c[3] ~ /^([0-9]+|not_found)$/ &&
                c[4] ~ /^([0-9]+([.][0-9]+)?)?$/ && figures_ok(c[5]) && c[6] !~ /[[:cntrl:]]/)
                row[c[2]] = c[3] "\t" c[4] "\t" c[5] "\t" c[6]
        }
        while ((getline r < fates) > 0) {
            i = index(r, "\t")
            fate[substr(r, 1, i - 1)] = substr(r, i + 1)
        }
        print header
    }
    {
        head = (experiment ? $22 "," : "") csv($8)
        for (k = 9; k <= 18; k++)
            head = head "," csv($k)
        rate = ""
        figures = ""
        if ($3 == "bad_line") {
            status = "bad_line"
            message = $4
        } else if ($1 in row) {
            split(row[$1], c, "\t")
            status = c[1]
            rate = c[2]
            figures = c[3]
            message = replaced(c[4], $21, $19)
        } else {
            status = "lost"
            message = "no row came back"
            if ($1 in fate)
                message = message ": " fate[$1]
        }
        print head "," status "," rate "," (figures == "" ? ",,,,,,," : figures) "," csv(message) \
            (branches ? "," csv($19) "," csv($20) : "")
        runs_nb++
        # More runs than grid lines means seed ranges, and the count is of runs.
        if (!($2 in lines)) {
            lines[$2] = 1
            lines_nb++
        }
        if (status != "0") {
            failed_nb++
            said = status ~ /^[0-9]+$/ ? "status " status : status
            printf "sweep.sh: %s \"%s\": %s: %s\n", $5, shown($6), said, message > "/dev/stderr"
        } else if (message != "") {
            printf "sweep.sh: %s \"%s\": %s\n", $5, shown($6), message > "/dev/stderr"
        }
    }
    END {
        if (failed_nb > 0)
            printf "sweep.sh: %d of %d %s did not run to the end with status 0\n", failed_nb,
                runs_nb, (experiment || runs_nb > lines_nb ? "runs" : "lines") > "/dev/stderr"
        exit (failed_nb > 0 ? 1 : 0)
    }' "$1"
}

# The series as CSV on stdout: for every run of the entries $1 whose row in $2 has status 0, in
# the entries' order, each row of its --stats from the S lines on stdin, after its grid line's
# number and its seed (a branch's reseed value); in an experiment, after its grid point and its
# ten arguments (and a branch's reseed value).
series_gather() {
    LC_ALL=C sort -s -t "$(printf '\t')" -k 2,2n | awk -F '\t' -v entries="$1" -v rows="$2" \
        -v experiment="$experiment" -v branches="$branches" -v figures="frame,$figures" '
    # Quoted only when it holds a comma, a quote or a blank.
    function csv(s) {
        if (s !~ /[," \t]/)
            return s
        gsub(/"/, "\"\"", s)
        return "\"" s "\""
    }
    BEGIN {
        while ((getline r < rows) > 0) {
            split(r, c, "\t")
            if (c[1] == "R" && c[3] == "0")
                complete[c[2]] = 1
        }
        while ((getline r < entries) > 0) {
            split(r, e, "\t")
            if (!experiment) {
                prefix[e[1]] = csv(e[2]) "," csv(e[7])
                continue
            }
            prefix[e[1]] = e[22]
            for (k = 9; k <= 18; k++)
                prefix[e[1]] = prefix[e[1]] "," csv(e[k])
            if (branches)
                prefix[e[1]] = prefix[e[1]] "," csv(e[20])
        }
        columns_nb = split(figures, names, ",")
        if (!experiment)
            print "line,seed," figures
        else
            print "point,width,height,seed,initial_food,prob_change_dir,prob_resurrection," \
                "prob_new_food,freq,workers,cells," (branches ? "reseed," : "") figures
    }
    # mawk knows no {n}: a row is a whole number a column.
    $1 == "S" && ($2 in complete) && ($2 in prefix) && split($3, g, ",") == columns_nb &&
        $3 ~ /^[0-9]+(,-?[0-9]+)*$/ {
        print prefix[$2] "," $3
    }'
}

# ---- The sweep ----

grid_bytes_most=$((64 << 20))

# The grid into $2/entries, a line for each run of a grid line (each seed of a seed range) and
# one for each line that is none, "KEY<tab>LINE<tab>run|branch|bad_line<tab>MESSAGE<tab>LABEL
# <tab>TEXT<tab>SEED<tab>FIELD 1...11<tab>WORLD<tab>RESEED<tab>STAGED<tab>POINT", and its runs
# into $2/runs, "KEY FRAMES ARG1 ... ARG10" or "KEY FRAMES resume WORLD RESEED". KEY counts the
# entries from 1; LINE is the line's number; LABEL names the run in messages; SEED is the seed
# its series rows show; POINT the line's grid point, from the "LINE<tab>POINT" lines of $3 (an
# experiment's). A CR ends a line as LF does, and a byte-order mark at the start is no part of
# the first line. Characters that no CSV field should hold show as "?". $2/branches holds 1
# when a line starts from a saved world.
grid_read() {
    # Read once, and no further than a grid can be: /dev/zero or a file of one endless line
    # would otherwise fill the memory of the tools below.
    head -c $((grid_bytes_most + 1)) <"$1" >"$2/grid" || fail "cannot read $1"
    [ "$(stat -c %s "$2/grid")" -le $grid_bytes_most ] ||
        fail "$1 holds more than $grid_bytes_most bytes, more than any grid"
    tr '\000' '\001' <"$2/grid" | sed '1s/^\xef\xbb\xbf//; s/\r$//' | tr '\r' '\n' |
        awk -v entries="$2/entries" -v runs="$2/runs" -v branches="$2/branches" -v points="${3:-}" '
    BEGIN {
        split("frames width height seed initial_food prob_change_dir prob_resurrection " \
              "prob_new_food freq workers cells", names, " ")
        number = "^[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$"
        seeds_most = 1000000
        # An experiment names its lines by their grid points.
        while (points != "" && (getline p < points) > 0) {
            split(p, pair, "\t")
            point[pair[1]] = pair[2]
        }
    }
    # s as the seed that the program reads from it, when it is a whole number from 0 to
    # 4294967295 (leading zeros dropped); "" otherwise. Past that the program would keep the
    # low 32 bits, and so run another seed than the row shows.
    function seed_read(s) {
        if (s !~ /^[0-9]+$/)
            return ""
        sub(/^0+/, "", s)
        if (s == "")
            return "0"
        if (length(s) > 10 || (length(s) == 10 && s > "4294967295"))
            return ""
        return s
    }
    # Why r, the seed or reseed value (what) of a line, is neither a seed nor a range of them,
    # or "" when it is one; sets low and high.
    function seeds_wrong(r, what,   ends) {
        if (index(r, "..") == 0) {
            low = high = seed_read(r)
            if (low == "")
                return "a " what " is a whole number from 0 to 4294967295, or a range A..B of " \
                    "them, not " r
            return ""
        }
        if (split(r, ends, /[.][.]/) != 2 || seed_read(ends[1]) == "" || seed_read(ends[2]) == "")
            return "the ends of a " what " range are whole numbers from 0 to 4294967295, not " r
        low = seed_read(ends[1]) + 0
        high = seed_read(ends[2]) + 0
        if (high < low)
            return "a " what " range runs from the smaller to the larger, not " r
        if (high - low + 1 > seeds_most)
            return "a " what " range holds at most " seeds_most " values, not " r
        return ""
    }
    function entry(kind, message, label, seed, world, reseed,   record, k) {
        record = ++key "\t" NR "\t" kind "\t" message "\t" label "\t" shown "\t" seed
        for (k = 1; k <= 11; k++)
            record = record "\t" field[k]
        record = record "\t" world "\t" reseed
        # Control characters only: a name in UTF-8 is shown as it is.
        gsub(/[\001-\010\013-\037\177]/, "?", record)
        print record "\t\t" (NR in point ? point[NR] : "") > entries
    }
    function run_add(label,   line, k) {
        entry("run", "", label, field[4], "", "")
        line = key
        for (k = 1; k <= 11; k++)
            line = line " " field[k]
        print line > runs
    }
    # A line of the branch form that is none: its frame count, world and reseed value in the
    # columns meant for them, and no word in an argument column.
    function branch_refused(message,   world, k) {
        for (k = 2; k <= 11; k++)
            field[k] = ""
        world = n >= 3 ? f[3] : ""
        for (k = 4; k < n; k++)
            world = world " " f[k]
        entry("bad_line", message, where, "", world, n >= 4 ? f[n] : "")
    }
    {
        text = $0
        where = NR in point ? "point " point[NR] : "line " NR
        sub(/^[[:space:]]+/, "", text)
        sub(/[[:space:]]+$/, "", text)
        if (text == "" || text ~ /^#/)
            next
        n = split(text, f, /[[:space:]]+/)
        shown = text
        gsub(/[[:space:]]/, " ", shown)
        for (k = 1; k <= 11; k++)
            field[k] = k <= n ? f[k] : ""
        why = ""
        message = ""
        if (n >= 2 && f[2] == "resume") {
            found_branch = 1
            if (n != 4)
                why = n " fields"
            else if (f[1] !~ /^[0-9]+$/)
                why = "frames " f[1]
            if (why != "")
                message = "not a frame count, resume, a saved world and a reseed value (" why ")"
            else
                message = seeds_wrong(f[4], "reseed")
            if (message != "") {
                branch_refused(message)
                next
            }
            for (k = 2; k <= 11; k++)
                field[k] = ""
            if (index(f[4], "..") == 0) {
                entry("branch", "", NR in point ? where ", reseed " low : where, low, f[3], low)
                print key " " f[1] " resume " f[3] " " low > runs
                next
            }
            for (seed = low; seed <= high; seed++) {
                reseed = sprintf("%.0f", seed)
                entry("branch", "", where ", reseed " reseed, reseed, f[3], reseed)
                print key " " f[1] " resume " f[3] " " reseed > runs
            }
            next
        }
        if (n != 11)
            why = n " fields"
        else if (f[1] !~ /^[0-9]+$/)
            why = "frames " f[1]
        else
            for (k = 2; k <= 11 && why == ""; k++)
                if (k != 4 && f[k] !~ number)
                    why = names[k] " " f[k]
        if (why != "")
            message = "not a frame count and ten numbers (" why ")"
        else
            message = seeds_wrong(f[4], "seed")
        if (message != "") {
            entry("bad_line", message, where, "", "", "")
            next
        }
        if (index(f[4], "..") == 0) {
            field[4] = low
            run_add(NR in point ? where ", seed " low : where)
            next
        }
        for (seed = low; seed <= high; seed++) {
            field[4] = sprintf("%.0f", seed)
            run_add(where ", seed " field[4])
        }
    }
    END {
        print (found_branch ? 1 : 0) > branches
    }'
    touch "$2/entries" "$2/runs"
}

# The ten arguments of the saved world $1, "WIDTH HEIGHT SEED ... CELLS", as the program tells
# them (the first line of --describe), so that the sweep reads no byte of the file itself.
world_arguments() {
    local described
    described=$("$headless" --resume "$1" --describe 2>/dev/null) || return 1
    echo "${described%%$'\n'*}"
}

# The saved worlds of the runs, each copied once into the folder $2 (a shared one, for Slurm),
# so that a world the user writes again while the sweep runs does not change its runs: the
# runs of $1/runs name the copies, each entry names its copy and shows the world's arguments,
# and $1/worlds.map holds "WORLD<tab>COPY<tab>ARGUMENTS" (COPY "!reason" for one that cannot
# be read). A world that cannot be read gives its runs bad_line rows.
worlds_stage() {
    local world k=0 said status
    mkdir -p "$2"
    : >"$1/worlds.map"
    while IFS= read -r world; do
        k=$((k + 1))
        # Only a regular file, judged by the descriptor it is copied from: a device, a FIFO or
        # a directory would fill the disk, hang or fail halfway.
        status=0
        said=$(python_run blobule.files copy "$world" "$2/$k.world") || status=$?
        case $status in
        0) printf '%s\t%s\t%s\n' "$world" "$2/$k.world" "$(world_arguments "$2/$k.world" || true)" ;;
        3) printf '%s\t!%s\t\n' "$world" "$said" ;;
        *) fail "cannot copy the saved world $world into $2: ${said:-status $status}" ;;
        esac
    done < <(awk '$3 == "resume" { print $4 }' "$1/runs" | sort -u) >"$1/worlds.map"
    # Each run of a world: its copy in the runs, the entry's STAGED field and the world's
    # arguments, or a bad_line entry.
    awk -F '\t' -v worlds="$1/worlds.map" -v runs="$1/runs" -v runs_out="$1/runs.staged" '
    BEGIN {
        while ((getline w < worlds) > 0) {
            split(w, m, "\t")
            copy[m[1]] = m[2]
            arguments[m[1]] = m[3]
        }
        while ((getline r < runs) > 0) {
            n = split(r, f, " ")
            if (f[3] == "resume") {
                world_of[f[1]] = f[4]
                if (substr(copy[f[4]], 1, 1) == "!")
                    continue
                r = f[1] " " f[2] " resume " copy[f[4]] " " f[5]
            }
            print r > runs_out
        }
    }
    {
        if (!($1 in world_of)) {
            print
            next
        }
        world = world_of[$1]
        if (substr(copy[world], 1, 1) == "!") {
            $3 = "bad_line"
            $4 = "cannot read the saved world " $19 ": " substr(copy[world], 2)
            $21 = ""
        } else {
            $21 = copy[world]
            if (split(arguments[world], a, " ") == 10)
                for (k = 1; k <= 10; k++)
                    $(8 + k) = a[k]
        }
        print
    }' OFS='\t' "$1/entries" >"$1/entries.staged"
    touch "$1/runs.staged"
    mv -f -- "$1/entries.staged" "$1/entries"
    mv -f -- "$1/runs.staged" "$1/runs"
}

# A module of this clone's Python package, run with the arguments given.
python_run() {
    PYTHONPATH=$python_package${PYTHONPATH:+:$PYTHONPATH} python3 -m "$@"
}

# The program of this clone, built through the headless preset with only what that needs; one
# build at a time in the folder.
program_build() {
    bash "$root/scripts/deps.sh" --preset headless >&2
    mkdir -p "$root/build-headless"
    # shellcheck disable=SC2016
    child_run flock "$root/build-headless" bash -c 'cd "$1" && source scripts/presets.sh &&
        { { [ -f build-headless/CMakeCache.txt ] && ! preset_made_elsewhere headless; } ||
            preset_configure headless; } &&
        cmake --build --preset headless -j "$(nproc)"' _ "$root" >"$work/build.log" 2>&1 || {
        tail -n 20 "$work/build.log" >&2
        fail "cannot build blobule-headless (cmake --preset headless)"
    }
    grep -F ": configuring it afresh" "$work/build.log" >&2 || true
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
    progress_stop
    child_end
    if [ ${#slurm_jobs[@]} -gt 0 ]; then
        slurm_cancel
    fi
    exit "$1"
}

cleanup() {
    progress_stop
    outputs_abandon
    ! $worlds_sent || worlds_unsend
    [ -z "${work:-}" ] || rm -rf -- "$work"
    [ -z "${sweep:-}" ] || rm -rf -- "$sweep"
}

# ---- What the sweep says on a terminal ----

progress=
sweep_started=$EPOCHREALTIME

# One line kept up to date on a terminal while the runs run, their rows arriving at $1 (a file
# of run_line's lines, or a folder of one a run); nothing off a terminal.
progress_start() {
    [ -t 2 ] || return 0
    # The program itself in the background, not a subshell around it, so that its id is the
    # one to end.
    PYTHONPATH=$python_package python3 -m blobule.progress running "$(wc -l <"$work/runs")" "$1" &
    progress=$!
}

progress_stop() {
    [ -n "${progress:-}" ] || return 0
    kill -TERM "$progress" 2>/dev/null || true
    wait "$progress" 2>/dev/null || true
    progress=
}

# On a terminal, the closing line: the runs of the rows $1, how many went well, the time taken
# and where each output went.
closing_say() {
    [ -t 2 ] || return 0
    local where=("rows in $out")
    [ -z "$series" ] || where+=("series in $series")
    [ -z "$summary" ] || where+=("summary in $summary")
    python_run blobule.progress closing "$1" \
        "$(awk -v a="$sweep_started" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')" "${where[@]}" ||
        true
}

# ---- GNU parallel, here and over ssh ----

# $1 in single quotes, as any POSIX shell reads it back.
shell_quoted() {
    printf "'%s'" "${1//\'/\'\\\'\'}"
}

# Reads the options for parallel into parallel_opts, and those that name hosts into logins_opts
# too: ":" (this machine) without a count gets JOBS. Counts the hosts into hosts_nb and notes
# whether there are any (remote) and whether a file is sent to them (basefile).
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
        logins_opts+=("$a" "$v")
    done
}

# The copies of the saved worlds, sent to the hosts beside the runs: removed from every host.
worlds_unsend() {
    worlds_sent=false
    timeout 60 parallel --will-cite --nonall --ssh "${PARALLEL_SSH:-ssh} $ssh_defaults" \
        "${logins_opts[@]}" "rm -rf -- $(shell_quoted "$work/worlds"); rmdir -- $(shell_quoted "$work")" \
        </dev/null >/dev/null 2>&1 || true
}

parallel_sweep() {
    local jobs_opt=$jobs retries world worlds=()
    parallel_opts=() logins_opts=() hosts_nb=0 remote=false basefile=false
    parallel_opts_read "$@"
    worlds_stage "$work" "$work/worlds"
    # Each host gets the copies of the saved worlds at the same path as here, as --basefile
    # sends the program.
    while IFS=$'\t' read -r _ world _; do
        [[ $world == !* ]] || worlds+=(--basefile "$world")
    done <"$work/worlds.map"
    # GNU parallel compresses long commands with bzip2, which a minimal system lacks.
    bash "$root/scripts/deps.sh" parallel bzip2 >&2
    if $basefile || { $remote && [ ${#worlds[@]} -gt 0 ]; }; then
        bash "$root/scripts/deps.sh" rsync >&2
    fi
    # With hosts, each runs the jobs its N/ gives, or one per core.
    if $remote; then
        jobs_opt=100%
        worlds_sent=$([ ${#worlds[@]} -gt 0 ] && echo true || echo false)
    else
        worlds=()
    fi
    retries=$((hosts_nb + 1 > 3 ? hosts_nb + 1 : 3))
    export -f run_line
    local status=0
    # GNU parallel hands its command to a shell as text: the program's path goes in quotes, so
    # that it reaches run_line as one word whatever it holds (its -q would quote what
    # --filter-hosts sends as well).
    progress_start "$work/rows"
    child_run parallel --will-cite --jobs "$jobs_opt" --retries "$retries" \
        --joblog "$work/joblog" --ssh "${PARALLEL_SSH:-ssh} $ssh_defaults" --env run_line \
        ${worlds[@]+"${worlds[@]}"} "${parallel_opts[@]}" run_line "$(shell_quoted "$headless")" \
        "$series_kept" {} <"$work/runs" >"$work/rows" || status=$?
    progress_stop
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
    ! $worlds_sent || worlds_unsend
    local gathered=0
    rows_gather "$work/entries" "$work/rows" "$work/fates" >"$work/out.csv" || gathered=$?
    [ "$gathered" -le 1 ] || fail "cannot gather the rows; $out left as it was"
    output_write 0 "$work/out.csv" || fail "cannot write $out: $output_error"
    if $series_kept; then
        # shellcheck disable=SC2094 # rows is read twice, and series.csv written
        series_gather "$work/entries" "$work/rows" <"$work/rows" >"$work/series.csv" ||
            fail "cannot gather the series; $out left as it was"
        output_write 1 "$work/series.csv" || fail "cannot write $series: $output_error"
    fi
    if [ -n "$summary" ]; then
        summary_make "$work" || fail "$summary_error; $out left as it was"
        output_write $((${#output_names[@]} - 1)) "$work/summary.csv" ||
            fail "cannot write $summary: $output_error"
    fi
    outputs_commit || fail "$output_error"
    closing_say "$work/out.csv"
    return "$gathered"
}

# The summary of the rows $1/out.csv into $1/summary.csv; false with the reason in
# summary_error when it cannot be made.
summary_make() {
    local said
    said=$(python_run blobule.summary "$1/out.csv" "$1/summary.csv" 2>&1) && return 0
    summary_error="cannot sum up the rows: $(tail -n 1 <<<"$said")"
    return 1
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

# An array task: runs line $SLURM_ARRAY_TASK_ID of the list $1 and leaves its row in rows/ of the
# sweep's folder, and its series in series/, named by the run's key, the series first; a task
# run again replaces them.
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

# The gathering job: what became of every task, then the rows into OUT and the series into
# SERIES, those that are files (the sweep itself writes a device or a pipe, once this job has
# ended); leaves its status and its messages in the sweep's folder for the sweep to pass on.
slurm_gather() {
    local job list status=0 k
    trap 'outputs_abandon; exit 143' TERM INT HUP
    while IFS=$'\t' read -r job list; do
        slurm_fates "$job" "$list"
    done <"$sweep/arrays" >"$sweep/fates"
    find "$sweep/rows" -name '[0-9]*' -exec cat -- {} + >"$sweep/rows.all"
    rows_gather "$sweep/entries" "$sweep/rows.all" "$sweep/fates" >"$sweep/out.csv" \
        2>"$sweep/gather.err" || status=$?
    if [ "$status" -le 1 ] && $series_kept; then
        find "$sweep/series" -name '[0-9]*' -exec cat -- {} + |
            series_gather "$sweep/entries" "$sweep/rows.all" >"$sweep/series.csv" || status=2
    fi
    if [ "$status" -le 1 ] && [ -n "$summary" ] && ! summary_make "$sweep"; then
        echo "sweep.sh: $summary_error" >>"$sweep/gather.err"
        status=2
    fi
    if [ "$status" -le 1 ]; then
        for k in "${!output_names[@]}"; do
            [ -n "${output_hidden[$k]}" ] || continue
            output_write "$k" "$sweep/${output_files[$k]}.csv" || {
                echo "sweep.sh: cannot write ${output_names[$k]}: $output_error" >>"$sweep/gather.err"
                status=2
                break
            }
        done
    fi
    if [ "$status" -le 1 ] && ! outputs_commit; then
        echo "sweep.sh: $output_error" >>"$sweep/gather.err"
        status=2
    fi
    [ "$status" -le 1 ] || echo "sweep.sh: $out left as it was" >>"$sweep/gather.err"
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
    for name in header figures branches experiment headless out series_kept summary \
        python_package sweep; do
        printf '%s=%q\n' "$name" "${!name}"
    done
    declare -p output_names output_targets output_hidden output_fds output_files
    printf 'output_error=\n%s\n' "$call"
}

# Waits for the gathering job $1, passes its messages on and returns its status.
slurm_wait() {
    local pause=1 state unseen=0
    progress_start "$sweep/rows"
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
    progress_stop
    slurm_jobs=()
    if [ ! -s "$sweep/gather.status" ]; then
        local kept=$sweep
        sweep=
        fail "the gathering job $1 ended ${state:-out of sight} without gathering; see $kept"
    fi
    cat -- "$sweep/gather.err" >&2
    local status k
    status=$(cat -- "$sweep/gather.status")
    for k in "${!output_names[@]}"; do
        [ "$status" -le 1 ] || break
        if [ -z "${output_hidden[$k]}" ]; then
            output_write "$k" "$sweep/${output_files[$k]}.csv" ||
                fail "cannot write ${output_names[$k]}: $output_error"
        fi
        output_hidden[$k]=
    done
    [ "$status" -gt 1 ] || closing_say "$sweep/out.csv"
    return "$status"
}

slurm_sweep() {
    local a
    for a in "$@"; do
        case $a in -W | --wait | --wait=*) fail "$a: the sweep waits for its jobs itself" ;; esac
    done
    command -v sbatch >/dev/null && command -v scontrol >/dev/null ||
        fail "--slurm needs Slurm's commands (sbatch, scontrol, squeue, scancel) on PATH"
    # The folder that the jobs share with this machine: beside OUT, which the nodes must see (or
    # here, for an OUT that is a device or a pipe).
    local beside=$PWD k
    for k in "${!output_names[@]}"; do
        if [ -n "${output_hidden[$k]}" ]; then
            beside=$(dirname -- "${output_targets[$k]}")
            break
        fi
    done
    sweep=$(output_hidden_make "$beside" "$(basename -- "$out").sweep" -d) ||
        fail "cannot make a folder beside $out: $sweep"
    mkdir "$sweep/rows" "$sweep/series" "$sweep/logs"
    worlds_stage "$work" "$sweep/worlds"
    cp -- "$work/entries" "$sweep/entries"
    # shellcheck disable=SC2016 # the task's own command line, expanded by the task
    slurm_script 'slurm_task "$1"' run_line slurm_task >"$sweep/task.sh"
    slurm_script slurm_gather rows_gather series_gather summary_make python_run output_reason \
        output_write outputs_commit outputs_abandon slurm_fates slurm_gather >"$sweep/gather.sh"
    : >"$sweep/arrays"
    # One array job per worker count, each task asking for as many CPUs as its run has workers.
    local workers cpus list n submitted ids=() dependency=() logs
    # sbatch reads % in --output as a pattern of its own: %% is a %.
    logs=${sweep//%/%%}/logs
    # A branch's count is its saved world's (1 when the sweep cannot read it there).
    awk -F '\t' -v runs="$work/runs" -v groups="$work/groups" '
    {
        n = split($3, a, " ")
        workers_of[$2] = n == 10 ? a[9] : 1
    }
    END {
        while ((getline r < runs) > 0) {
            split(r, f, " ")
            print (f[3] == "resume" ? workers_of[f[4]] : f[11]) > groups
        }
    }' "$work/worlds.map"
    # shellcheck disable=SC2013 # one number a line
    for workers in $(sort -u "$work/groups"); do
        cpus=${workers#+}
        cpus=${cpus%%[.eE]*}
        [[ $cpus =~ ^[0-9]+$ ]] && [ "$cpus" -ge 1 ] || cpus=1
        list=$sweep/lines.$workers
        paste -d ' ' "$work/groups" "$work/runs" | awk -v w="$workers" '$1 "" == w "" {
            sub(/^[^ ]+ /, "")
            print
        }' >"$list"
        n=$(wc -l <"$list")
        submitted=$(sbatch --parsable --job-name=blobule-sweep "$@" --array="1-$n${jobs:+%$jobs}" \
            --ntasks=1 --cpus-per-task="$cpus" --requeue --output="$logs/%A_%a.out" \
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
        --output="$logs/gather.out" "$sweep/gather.sh" 2>&1) ||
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
series=
summary=
while [ $# -gt 0 ]; do
    case $1 in
    --slurm) slurm=true ;;
    --series | --summary)
        [ $# -ge 2 ] || fail "$1 needs a file"
        declare "${1#--}=$2"
        shift
        ;;
    --series=*) series=${1#*=} ;;
    --summary=*) summary=${1#*=} ;;
    *) break ;;
    esac
    shift
done
series_kept=$([ -n "$series" ] && echo true || echo false)
count_name=JOBS
! $slurm || count_name=TASKS
[ $# -ge 2 ] ||
    fail "usage: scripts/sweep.sh [--slurm] [--series SERIES.csv] [--summary SUMMARY.csv] GRID OUT.csv [$count_name] [OPTIONS...]"
grid=$1
out=$2
shift 2
jobs=
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
    jobs=$1
    shift
    [[ $jobs =~ ^[0-9]+$ && $jobs =~ [1-9] ]] || fail "$count_name is a whole number above 0, not $jobs"
    # Leading zeros are no octal here: 08 is 8.
    jobs=${jobs#"${jobs%%[1-9]*}"}
fi
$slurm || jobs=${jobs:-$(nproc)}
[ -r "$grid" ] && [ ! -d "$grid" ] || fail "cannot read $grid"

work=
child=
sweep=
worlds_sent=false
trap cleanup EXIT
trap 'on_signal 129' HUP
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
# What each output is made from: $work/NAME.csv (or $sweep/NAME.csv), in the order added.
output_files=(out)
output_add "$out"
if [ -n "$series" ]; then
    output_add "$series"
    output_files+=(series)
fi
if [ -n "$summary" ]; then
    output_add "$summary"
    output_files+=(summary)
fi
input_add "$grid"
work=$(mktemp -d)
bash "$root/scripts/deps.sh" python3 >&2
experiment=
if [[ $grid == *.toml ]]; then
    # An experiment: its grid points, expanded into lines of a grid.
    experiment=1
    said=$(python_run blobule.experiment "$grid" "$work/experiment.grid" "$work/points" 2>&1) ||
        fail "$grid: $(tail -n 1 <<<"$said")"
    grid_read "$work/experiment.grid" "$work" "$work/points"
else
    grid_read "$grid" "$work"
fi
branches=$(cat "$work/branches")
while IFS= read -r world; do
    input_add "$world"
done < <(awk '$3 == "resume" { print $4 }' "$work/runs" | sort -u)
outputs_check
program_find
# The program too is read, once it is found (or built).
input_add "$headless"
outputs_check
figures=$(python_run blobule.figures "$headless") || fail "cannot learn the figures of $headless"
header=$header_base,$figures,message
[ -z "$experiment" ] || header=point,$header
[ "$branches" = 0 ] || header+=",resume,reseed"
if $slurm; then
    slurm_sweep "$@"
else
    parallel_sweep "$@"
fi
