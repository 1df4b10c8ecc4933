#!/usr/bin/env bash
# A sweep through Slurm for real: munge, slurmctld and slurmd for one node started here, in a
# network namespace of the test's own, with every config, key, state and log in a scratch
# folder:
#   sweep_slurm_test.sh <blobule-headless>
# One array job per worker count, each task asking for its run's workers as CPUs, at most
# TASKS of them at a time; a task cancelled while it runs is a lost row, and the node crashing
# under a run (slurmd, its step daemons and the run killed) has the task requeued and its row
# complete; a seed range gives a row a seed, and the series every frame of every run that ended
# well; branches of a saved world run from the sweep's copy of it, asking for its workers. A
# signal to the sweep cancels its jobs and leaves OUT as it was. Needs root, ip
# netns and Debian's slurm-wlm and munge; says SKIPPED and exits 77 without them. Everything
# it starts, it ends by PID, then the namespace goes.
set -u

headless=${1:?usage: sweep_slurm_test.sh <blobule-headless>}
skip_what="sweeps through Slurm"
# shellcheck source=tests/netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"

[ "$(id -u)" -eq 0 ] || skip "not root, and the Slurm daemons and network namespaces need root"
tools_needed "(Debian's slurm-wlm and munge)" ip nsenter munged slurmctld slurmd sbatch \
    scontrol squeue scancel sinfo

# A namespace and a cluster name of this run's own: other runs of the suite may be at work.
tag=bsl$$x$RANDOM
ns=$tag

in_ns() {
    nsenter --net="/run/netns/$ns" "$@"
}

# The runs of the program whose arguments hold $1, in the namespace.
runs_of() {
    local pid n=0
    for pid in $(namespace_pids "$ns"); do
        [[ $(cat "/proc/$pid/comm" 2>/dev/null) == blobule-headl* ]] &&
            [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == *"$1"* ]] && n=$((n + 1))
    done
    echo "$n"
}

running() {
    [ "$(runs_of "$1")" -gt 0 ]
}

# ---- The cluster ----

ip netns add "$ns" || skip "ip netns add failed"
made+=("$ns")
ip -n "$ns" link set lo up
# An address besides loopback, without which name lookups with AI_ADDRCONFIG find no IPv4.
ip -n "$ns" link add sl0 type veth peer name sl1
ip -n "$ns" addr add 10.92.0.1/24 dev sl0
ip -n "$ns" link set sl0 up
ip -n "$ns" link set sl1 up
address=10.92.0.1

mkdir -m 700 "$work/munge"
if command -v mungekey >/dev/null; then
    mungekey -c -k "$work/munge/key" || fail "mungekey"
else
    dd if=/dev/urandom of="$work/munge/key" bs=1024 count=1 status=none
fi
chmod 600 "$work/munge/key"
in_ns munged --force --socket="$work/munge/socket" --key-file="$work/munge/key" \
    --log-file="$work/munge/log" --pid-file="$work/munge/pid" --seed-file="$work/munge/seed" ||
    fail "munged: $(cat "$work/munge/log")"

slurm=$work/slurm
mkdir -p "$slurm/state" "$slurm/spool/node" "$slurm/log"
: >"$slurm/plugstack.conf"
host=$(hostname -s)
# One node of 4 CPUs, whatever the machine has. A node that stops answering is down after
# SlurmdTimeout; a requeued job waits cred_expire before it starts again.
cat >"$slurm/slurm.conf" <<EOF
ClusterName=$tag
SlurmctldHost=$host($address)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/socket,cred_expire=5
StateSaveLocation=$slurm/state
SlurmdSpoolDir=$slurm/spool/%n
SlurmctldPidFile=$slurm/slurmctld.pid
SlurmdPidFile=$slurm/slurmd.pid
SlurmctldLogFile=$slurm/log/slurmctld.log
SlurmdLogFile=$slurm/log/slurmd.log
PlugStackConfig=$slurm/plugstack.conf
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
SlurmdTimeout=5
MinJobAge=300
NodeName=node NodeHostname=$host NodeAddr=$address CPUs=4 State=UNKNOWN
PartitionName=sweep Nodes=node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$slurm/slurm.conf
in_ns slurmctld -f "$SLURM_CONF" || fail "slurmctld: $(tail -n 5 "$slurm/log/slurmctld.log")"
slurmd_start() {
    in_ns slurmd -f "$SLURM_CONF" -N node || fail "slurmd: $(tail -n 5 "$slurm/log/slurmd.log")"
}
slurmd_start
node_idle() {
    [[ $(in_ns sinfo -h -n node -o %T 2>/dev/null) == idle ]]
}
poll 30 node_idle || fail "the node is not up: $(in_ns sinfo 2>&1)
$(tail -n 5 "$slurm/log/slurmctld.log")
$(tail -n 5 "$slurm/log/slurmd.log")"
echo "cluster up, $((($(now_ms) - test_started) / 1000)) s"

# The node crashes: slurmd, the step daemons and everything under them killed at once.
node_crash() {
    local pid pids=() children k=0
    for pid in $(namespace_pids "$ns"); do
        case $(cat "/proc/$pid/comm" 2>/dev/null) in slurmd | slurmstepd) pids+=("$pid") ;; esac
    done
    while [ $k -lt ${#pids[@]} ]; do
        mapfile -t children < <(ps -o pid= --ppid "${pids[$k]}" | tr -d ' ')
        pids+=(${children[@]+"${children[@]}"})
        k=$((k + 1))
    done
    kill -KILL "${pids[@]}"
    echo "${#pids[@]}"
}

node_down() {
    [[ $(in_ns sinfo -h -n node -o %T 2>/dev/null) == down* ]]
}

# The sweep, in the namespace. It takes the place of the shell that calls it, so that a signal
# to that shell's PID reaches the sweep: call it in the background.
sweep_in_ns() {
    exec nsenter --net="/run/netns/$ns" env BLOBULE_HEADLESS="$headless" timeout 150 \
        bash "$sweep" --slurm "$@"
}

# ---- A grid through the cluster, with a task cancelled and the node crashing ----

crashed="60000 640 360 11 0.05 0.02 0.1 0.5 30 1 200"
cancelled="9000000 640 360 12 0.05 0.02 0.1 0.5 30 1 200"
lines=()
for seed in 1 2 3 4; do
    lines+=("300 640 360 $seed 0.05 0.02 0.1 0.5 30 1 200")
done
two_workers="300 640 360 5 0.05 0.02 0.1 0.5 30 2 200"
failing="300 15 360 6 0.05 0.02 0.1 0.5 30 1 200"
odd='300 640 360 7 0.05 0.02 0.1 0.5 30 1 "200"'
# Lines 3 and 4 of the grid are a seed range on one line, line 3.
{
    echo "$crashed"
    echo "$cancelled"
    echo "300 640 360 1..2 0.05 0.02 0.1 0.5 30 1 200"
    echo "$two_workers"
    echo "$failing"
    printf '%s\r\n' "$odd"
    printf '%s\n' "${lines[@]:2}"
} >"$work/grid"
# The same one-worker lines run here, for their figures, while the sweep runs; each leaves its
# status in a file, as a PID waited for long after may have been taken by another process.
k=0
for line in "$crashed" "${lines[@]}"; do
    read -r -a fields <<<"$line"
    (
        "$headless" --frames "${fields[0]}" --stats "$work/direct.$k.csv" "${fields[@]:1}" \
            >/dev/null
        echo $? >"$work/direct.$k.status"
    ) &
    k=$((k + 1))
done
row_of_run() {
    local last
    last=$(tail -n 1 "$work/direct.$2.csv")
    echo "^${1// /,},0,[0-9]+\\.[0-9]{3},${last#*,},\$"
}

started=$(now_ms)
sweep_in_ns --series "$work/series.csv" "$work/grid" "$work/out.csv" 2 --time=10 >"$work/out" \
    2>"$work/err" &
sweep_pid=$!
# While it runs: at most 2 one-worker runs at a time; once the first two tasks run, the second
# cancelled; once it is gone, the node crashes under the first; once the node is down, slurmd
# comes back.
most=0
phase=both_running
while kill -0 "$sweep_pid" 2>/dev/null; do
    n=$(runs_of " 30 1 200")
    [ "$n" -le "$most" ] || most=$n
    case $phase in
    both_running)
        if running " 360 11 " && running " 360 12 "; then
            array=$(sed -n 's/^sweep.sh: Slurm array job \([0-9]*\) runs the 7 lines with workers 1$/\1/p' "$work/err")
            [ -n "$array" ] || fail "no array job for the one-worker lines: $(cat "$work/err")"
            in_ns scancel "${array}_2" || fail "scancel ${array}_2"
            phase=cancelled
        fi
        ;;
    cancelled)
        if ! running " 360 12 "; then
            running " 360 11 " || fail "the crashed line's run ended before the crash"
            crashed_nb=$(node_crash)
            ((crashed_nb >= 4)) || fail "the crash killed $crashed_nb processes: slurmd, a step daemon, its script, its run and more were running"
            running " 360 11 " && fail "the crashed line's run survived the crash"
            phase=crashed
        fi
        ;;
    crashed)
        if node_down; then
            slurmd_start
            phase=back
        fi
        ;;
    esac
    sleep 0.1
done
wait "$sweep_pid"
status=$?
[ $status -ne 124 ] || fail "the sweep still ran after 150 s: $(cat "$work/err")"
[ "$phase" = back ] || fail "the sweep ended before the node crashed and came back ($phase)"
[ $status -eq 1 ] || fail "the sweep ended with status $status: $(cat "$work/err")"
wait
for k in 0 1 2 3 4; do
    [ "$(cat "$work/direct.$k.status" 2>/dev/null)" = 0 ] || fail "direct run $k failed"
done

patterns=(
    "$(row_of_run "$crashed" 0)"
    "^$(literal "${cancelled// /,}"),lost,,,,,,,,,,\"no row came back: task ${array}_2 ended CANCELLED \\(exit code 0:15\\) on node\"\$"
    "$(row_of_run "${lines[0]}" 1)"
    "$(row_of_run "${lines[1]}" 2)"
    "^$(literal "${two_workers// /,}"),0,[0-9]+\\.[0-9]{3},([0-9]+,){8}\$"
    "^$(literal "${failing// /,}"),1,,,,,,,,,,\"blobule-headless: width must be at least 16, not 15\"\$"
    "^$(literal '300,640,360,7,0.05,0.02,0.1,0.5,30,1,"""200""",bad_line,,,,,,,,,,"not a frame count and ten numbers (cells ""200"")"')\$"
    "$(row_of_run "${lines[2]}" 3)"
    "$(row_of_run "${lines[3]}" 4)"
)
[ "$(head -n 1 "$work/out.csv")" = "$sweep_header" ] || fail "header: $(head -n 1 "$work/out.csv")"
k=0
while IFS= read -r line; do
    [ $k -lt ${#patterns[@]} ] || fail "a row too many: $line"
    [[ $line =~ ${patterns[$k]} ]] || fail "row $((k + 1)): [$line], wanted ${patterns[$k]}"
    k=$((k + 1))
done < <(tail -n +2 "$work/out.csv")
[ $k -eq ${#patterns[@]} ] || fail "$k rows, not ${#patterns[@]}"
# The lines that did not run to the end are named once each, and no other.
for said in "line 2 \"$cancelled\": lost: no row came back: task ${array}_2 ended CANCELLED" \
    "line 5 \"$failing\": status 1: blobule-headless: width must be at least 16, not 15" "line 6 \"$odd\": bad_line: "; do
    [ "$(grep -c -F "sweep.sh: $said" "$work/err")" -eq 1 ] || fail "[$said] not once in: $(cat "$work/err")"
done
[ "$(grep -c '^sweep.sh: line ' "$work/err")" -eq 3 ] || fail "lines named: $(cat "$work/err")"
# The crashed line's task ran twice; the two-worker task asked for 2 CPUs; TASKS throttled.
in_ns scontrol show job -o "${array}_1" | grep -q ' Restarts=1 ' ||
    fail "the crashed line's task was not requeued: $(in_ns scontrol show job -o "${array}_1")"
pair=$(sed -n 's/^sweep.sh: Slurm array job \([0-9]*\) runs the 1 lines with workers 2$/\1/p' "$work/err")
in_ns scontrol show job -o "$pair" | grep -q ' CPUs/Task=2 ' ||
    fail "the two-worker task did not ask for 2 CPUs: $(in_ns scontrol show job -o "$pair")"
((most <= 2)) || fail "$most one-worker runs at once, with TASKS 2"
[ -z "$(find "$work" -maxdepth 1 -name '.out.csv*' -o -name '.series.csv*')" ] ||
    fail "a folder or temporary is left beside OUT"
# The series: every frame of every run that ended well, the requeued one's as it would have run
# here; the two-worker run's frames depend on its threads, so only their number is known.
echo "line,seed,frame,alive,mass_total,mass_max,food,eaten,resurrected,food_eaten,food_spawned" \
    >"$work/series.expected"
for run in "1 11 0" "3 1 1" "3 2 2" "7 3 3" "8 4 4"; do
    read -r line seed k <<<"$run"
    tail -n +2 "$work/direct.$k.csv" | sed "s/^/$line,$seed,/" >>"$work/series.expected"
done
cmp -s <(grep -v '^4,5,' "$work/series.csv") "$work/series.expected" ||
    fail "the series is not the runs' figures: $(diff "$work/series.expected" <(grep -v '^4,5,' "$work/series.csv") | head -n 5)"
[ "$(grep -c '^4,5,' "$work/series.csv")" -eq 300 ] || fail "the two-worker run has $(grep -c '^4,5,' "$work/series.csv") frames in the series"
echo "a grid, $((($(now_ms) - started) / 1000)) s: every line has its row, a seed range a row a seed, the cancelled one lost, the crashed one requeued, and the series every frame of every run"

# ---- Branches of a saved world, through the jobs' folder ----

started=$(now_ms)
"$headless" --frames 100 --save "$work/warm.world" 640 360 9 0.05 0.02 0.1 0.5 30 2 200 \
    >/dev/null || fail "the warm-up run failed"
cp "$work/warm.world" "$work/warm.kept"
echo "150 resume $work/warm.world 1..3" >"$work/branches"
# The partition holds the jobs until the world has been written again, so that the copy is
# there to be seen however fast the runs would have gone.
in_ns scontrol update PartitionName=sweep State=DOWN || fail "the partition cannot be held"
# The series through the sweep's stdout, which the sweep writes itself once the gathering job
# has ended. The grid's stderr is emptied first: the background job's redirect may come after
# the first look for the submission, which would find the grid's line and no folder yet.
: >"$work/err"
sweep_in_ns --series /dev/stdout "$work/branches" "$work/out.csv" >"$work/series.csv" \
    2>"$work/err" &
sweep_pid=$!
# Once the jobs are in, the world is written again: the runs go on from the sweep's copy.
submitted() {
    grep -q '^sweep.sh: Slurm job [0-9]* gathers the rows' "$work/err"
}
poll 60 submitted || fail "the sweep of branches submitted no gathering job: $(cat "$work/err")"
cmp -s "$work"/.out.csv.sweep.*/worlds/1.world "$work/warm.kept" ||
    fail "the jobs' folder holds no copy of the saved world: $(ls -R "$work"/.out.csv.sweep.*)"
echo "another world" >"$work/warm.world"
in_ns scontrol update PartitionName=sweep State=UP || fail "the partition cannot be let go"
wait "$sweep_pid"
status=$?
[ $status -eq 0 ] || fail "a sweep of branches: status $status: $(cat "$work/err")"
grep -q '^sweep.sh: Slurm array job [0-9]* runs the 3 lines with workers 2$' "$work/err" ||
    fail "the branches did not ask for their saved world's 2 workers: $(cat "$work/err")"
# Two workers: the rows and the series hold what the runs' threads made, so their shape, the
# world's arguments and frames numbered on from the saved one are what is known.
k=0
while IFS= read -r line; do
    k=$((k + 1))
    [[ $line =~ ^150,640,360,9,0\.05,0\.02,0\.1,0\.5,30,2,200,0,[0-9]+\.[0-9]{3},([0-9]+,){8},$(literal "$work/warm.world"),$k$ ]] ||
        fail "branch row $k: [$line]"
done < <(tail -n +2 "$work/out.csv")
[ $k -eq 3 ] || fail "$k rows of 3 branches"
for reseed in 1 2 3; do
    [ "$(grep "^1,$reseed," "$work/series.csv" | cut -d , -f 3 | paste -sd ' ')" = "$(seq -s ' ' 101 250)" ] ||
        fail "the series of branch $reseed does not hold frames 101 to 250"
done
echo "branches, $((($(now_ms) - started) / 1000)) s: run from the sweep's copy of the saved world, with its workers as CPUs"

# ---- An experiment, its summary, and its lines on a terminal ----

started=$(now_ms)
cat >"$work/e.toml" <<'EXPERIMENT'
frames = 150
[parameters]
width = 640
height = 360
initial_food = 0.05
prob_change_dir = 0.02
prob_resurrection = [0.1, 0.2]
prob_new_food = 0.5
freq = 30
workers = 1
cells = 200
[replicates]
seeds = "1..2"
EXPERIMENT
on_pty nsenter --net="/run/netns/$ns" env BLOBULE_HEADLESS="$headless" timeout 150 \
    bash "$sweep" --slurm --summary "$work/summary.csv" "$work/e.toml" "$work/out.csv" \
    >"$work/pty.out"
status=$?
[ $status -eq 0 ] || fail "a sweep of an experiment: status $status: $(cat "$work/pty.out")"
[ "$(cut -d , -f 1 "$work/out.csv" | paste -sd ' ')" = "point 1 1 2 2" ] ||
    fail "the rows of an experiment: $(cat "$work/out.csv")"
[ "$(cut -d , -f 1,12,13 "$work/summary.csv" | paste -sd ' ')" = "point,runs,good 1,2,2 2,2,2" ] ||
    fail "the summary of an experiment: $(cat "$work/summary.csv")"
grep -q 'sweep.sh: [0-4] of 4 runs done, ' "$work/pty.out" ||
    fail "no progress line on a terminal: $(cat "$work/pty.out")"
grep -q "sweep.sh: 4 runs, 4 good, in .*; rows in $(literal "$work/out.csv"), summary in" "$work/pty.out" ||
    fail "no closing line on a terminal: $(cat "$work/pty.out")"
echo "an experiment and its summary, $((($(now_ms) - started) / 1000)) s: rows by grid point, a summary a point made by the gathering job, and the sweep's lines on a pty"

# ---- A signal to the sweep ----

started=$(now_ms)
for seed in 1 2 3; do
    echo "9000000 640 360 $seed 0.05 0.02 0.1 0.5 30 1 200"
done >"$work/long"
echo "the last sweep" >"$work/kept.csv"
sweep_in_ns "$work/long" "$work/kept.csv" >"$work/out" 2>"$work/err" &
sweep_pid=$!
three_running() {
    [ "$(runs_of " 30 1 200")" -eq 3 ]
}
poll 60 three_running || fail "the long sweep did not start its 3 runs: $(cat "$work/err")"
kill -TERM "$sweep_pid"
ended() {
    ! kill -0 "$sweep_pid" 2>/dev/null
}
poll 60 ended || fail "the sweep still ran 60 s after SIGTERM"
wait "$sweep_pid"
status=$?
[ $status -eq 143 ] || fail "the sweep ended by SIGTERM with status $status: $(cat "$work/err")"
nothing_runs() {
    [ "$(runs_of " 30 1 200")" -eq 0 ] && [ -z "$(in_ns squeue -h)" ]
}
poll 10 nothing_runs || fail "jobs or runs went on after the sweep ended: $(in_ns squeue)"
[ "$(cat "$work/kept.csv")" = "the last sweep" ] || fail "SIGTERM touched OUT: $(cat "$work/kept.csv")"
[ -z "$(find "$work" -maxdepth 1 -name '.kept.csv*')" ] || fail "a folder or temporary is left beside OUT"
echo "a signal, $((($(now_ms) - started) / 1000)) s: its jobs cancelled, every run ended, and OUT kept"
echo "PASS: sweeps through Slurm"
