#!/usr/bin/env bash
# Sweeps over ssh hosts for real: network namespaces made here, each host an sshd of its own
# with a host key and an authorized key made for the test, reached only from a client namespace
# through veth pairs, with addresses that exist nowhere else:
#   sweep_ssh_test.sh <blobule-headless>
# - h1 works throughout; h2 has its sshd ended by PID while it runs lines; h3 is down from the
#   start (its address answers nothing); h4 hangs (every process stopped) while it runs lines;
#   h5 lacks the program. The client namespace is "this machine" (:).
# Every line must have its row, in order, failures marked, one-worker rows equal to a local
# run, each host running at most its N/ lines at a time; a seed range gives a row a seed, and
# the series every frame of each. A signal to the sweep ends its runs on every host and leaves
# OUT as it was. Needs root, ip netns, sshd, GNU parallel and rsync; says SKIPPED and exits 77
# without them. Everything it starts, it ends by PID, then the namespaces go.
set -u

headless=${1:?usage: sweep_ssh_test.sh <blobule-headless>}
skip_what="sweeps over ssh hosts"
# shellcheck source=tests/netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"

[ "$(id -u)" -eq 0 ] || skip "not root, and network namespaces need root"
tools_needed "" ip ssh ssh-keygen unshare parallel rsync perl
[ -x /usr/sbin/sshd ] || skip "no /usr/sbin/sshd (openssh-server)"

# Names of this run's own, as other runs of the suite may be at work at the same time.
tag=bsw$$x$RANDOM
client=${tag}c
hosts=(h1 h2 h3 h4 h5)

# The number of runs of the program in a namespace.
runs_in() {
    local pid n=0
    for pid in $(namespace_pids "$1"); do
        [[ $(cat "/proc/$pid/comm" 2>/dev/null) == blobule-headl* ]] && n=$((n + 1))
    done
    echo "$n"
}

# The processes of a namespace, for a failure's message.
processes_in() {
    local pid
    for pid in $(namespace_pids "$1"); do
        ps -o pid=,ppid=,stat=,etime=,args= -p "$pid" | cut -c 1-160
    done
}

running_in() {
    [ "$(runs_in "$1")" -gt 0 ]
}

address_of() {
    echo "10.91.${1#h}.2"
}

# ---- The hosts ----

ip netns add "$client" || skip "ip netns add failed"
made+=("$client")
ip -n "$client" link set lo up
ssh-keygen -q -t ed25519 -N '' -C sweep-test -f "$work/client_key" || fail "ssh-keygen"
cp "$work/client_key.pub" "$work/authorized_keys"
: >"$work/known_hosts"
mkdir "$work/bin" "$work/tmp"
cp "$headless" "$work/bin/blobule-headless"
program=$work/bin/blobule-headless

for host in "${hosts[@]}"; do
    ns=$tag$host
    ip netns add "$ns" || fail "ip netns add $ns"
    made+=("$ns")
    ip -n "$ns" link set lo up
    ip link add name "$host" netns "$client" type veth peer name eth0 netns "$ns" ||
        fail "veth pair for $host"
    ip -n "$client" addr add "10.91.${host#h}.1/24" dev "$host"
    ip -n "$client" link set "$host" up
    ip -n "$ns" link set eth0 up
    # h3 is a machine that is off: its address is routed to it and never answers.
    [ "$host" = h3 ] && continue
    ip -n "$ns" addr add "$(address_of "$host")/24" dev eth0
    ssh-keygen -q -t ed25519 -N '' -f "$work/$host.key" || fail "ssh-keygen"
    echo "$(address_of "$host") $(cut -d ' ' -f 1,2 "$work/$host.key.pub")" >>"$work/known_hosts"
    cat >"$work/$host.sshd_config" <<EOF
ListenAddress $(address_of "$host")
HostKey $work/$host.key
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $work/$host.pid
EOF
    # A mount namespace and a host name of the host's own: sshd's /run/sshd on a tmpfs of its
    # own, an empty home, so that no start-up file of this machine's root runs in the sweep's
    # sessions (one waiting on a stale lock holds every login for a minute), and on h5 empty
    # folders where the program lies and where the sweeps keep their files (the copies of
    # saved worlds among them).
    hide=
    [ "$host" = h5 ] && hide="mount -t tmpfs tmpfs '$work/bin' && mount -t tmpfs tmpfs '$work/tmp' &&"
    ip netns exec "$ns" unshare --mount --uts --propagation private sh -c "
        hostname sweep-$host && mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd &&
        mount -t tmpfs -o mode=700 tmpfs ~root &&
        $hide exec /usr/sbin/sshd -f '$work/$host.sshd_config' -E '$work/$host.log'" ||
        fail "sshd on $host: $(cat "$work/$host.log")"
done
cat >"$work/ssh_config" <<EOF
Host *
  User root
  IdentityFile $work/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
EOF
for host in h1 h2 h4 h5; do
    poll 10 test -s "$work/$host.pid" || fail "sshd on $host did not start: $(cat "$work/$host.log")"
    poll 10 ip netns exec "$client" ssh -F "$work/ssh_config" -o ConnectTimeout=5 \
        "$(address_of "$host")" true 2>/dev/null || fail "no ssh to $host: $(cat "$work/$host.log")"
done

# The sweep, run in the client namespace with the test's ssh config; its own timeouts apply.
# It takes the place of the shell that calls it, so that a signal to that shell's PID reaches
# the sweep: call it in a subshell or in the background.
export PARALLEL_HOME=$work/parallel
sweep_in_client() {
    exec ip netns exec "$client" env PARALLEL_SSH="ssh -F $work/ssh_config" TMPDIR="$work/tmp" \
        BLOBULE_HEADLESS="${program_given:-$program}" timeout 90 bash "$sweep" "$@"
}

# Runs the one-worker lines given here, all at once in the background, each with its figures
# into $work/direct.<k>.csv, k counting from 0 in the order given.
direct_pids=()
direct_runs() {
    local k=0 line fields
    direct_pids=()
    for line in "$@"; do
        read -r -a fields <<<"$line"
        "$headless" --frames "${fields[0]}" --stats "$work/direct.$k.csv" "${fields[@]:1}" \
            >/dev/null &
        direct_pids+=($!)
        k=$((k + 1))
    done
}

direct_runs_wait() {
    local pid
    for pid in "${direct_pids[@]}"; do
        wait "$pid" || fail "a direct run failed"
    done
}

# The expected row of line $1, run directly into $work/direct.$2.csv, as a pattern: its fields,
# status 0, a rate, and the figures of the last frame.
row_of_run() {
    local last
    last=$(tail -n 1 "$work/direct.$2.csv")
    echo "^${1// /,},0,[0-9]+\\.[0-9]{3},${last#*,},\$"
}

# Checks OUT ($1) against the patterns of its rows, in order, after the header.
rows_expect() {
    local out=$1 k=0 line
    shift
    [ "$(head -n 1 "$out")" = "$sweep_header" ] || fail "header of $out: $(head -n 1 "$out")"
    while IFS= read -r line; do
        [ $k -lt $# ] || fail "a row too many in $out: $line"
        k=$((k + 1))
        [[ $line =~ ${!k} ]] || fail "row $k of $out: [$line], wanted ${!k}"
    done < <(tail -n +2 "$out")
    [ $k -eq $# ] || fail "$out has $k rows, not $#"
}

echo "hosts up, $((($(now_ms) - test_started) / 1000)) s"

# ---- Hosts that fail in every way while a sweep runs ----

# Lines of about a second each here, so that h2 and h4 are caught with runs in progress.
lines=()
patterns=()
for seed in $(seq 1 16); do
    lines+=("1500 1280 720 $seed 0.05 0.02 0.1 0.5 30 1 1000")
done
failing="40 15 720 3 0.05 0.02 0.1 0.5 30 1 1000"
odd='40 1280 720 3 0.05,0.02 0.02 0.1 0.5 30 1 "1000"'
{
    echo "# frames width height seed initial_food prob_change_dir prob_resurrection prob_new_food freq workers cells"
    printf '%s\n' "${lines[@]:0:8}"
    echo "$failing"
    printf '%s\r\n' "$odd"
    printf '%s\n' "${lines[@]:8}"
} >"$work/grid"
direct_runs "${lines[@]}"
direct_runs_wait
for k in $(seq 0 7); do
    patterns+=("$(row_of_run "${lines[$k]}" "$k")")
done
patterns+=("^$(literal "${failing// /,}"),1,,,,,,,,,,\"blobule-headless: width must be at least 16, not 15\"\$")
patterns+=("^$(literal '40,1280,720,3,"0.05,0.02",0.02,0.1,0.5,30,1,"""1000""",bad_line,,,,,,,,,,"not a frame count and ten numbers (initial_food 0.05,0.02)"')\$")
for k in $(seq 8 15); do
    patterns+=("$(row_of_run "${lines[$k]}" "$k")")
done

logins=3/$(address_of h1),2/$(address_of h2),2/$(address_of h3),2/$(address_of h4),:
started=$(now_ms)
sweep_in_client "$work/grid" "$work/out.csv" 1 --sshlogin "$logins" >"$work/out" 2>"$work/err" &
sweep_pid=$!

# While it runs: the most runs seen at once on each host, h2's sshd ended by PID once it runs a
# line (the listener and the connection it serves, so that the runs there lose their
# connection), and every process of h4 stopped once it runs a line.
declare -A most=([h1]=0 [h2]=0 [h4]=0 [local]=0)
h2_killed=false
h4_hung=false
while kill -0 "$sweep_pid" 2>/dev/null; do
    for host in h1 h2 h4; do
        n=$(runs_in "$tag$host")
        [ "$n" -le "${most[$host]}" ] || most[$host]=$n
    done
    n=$(runs_in "$client")
    [ "$n" -le "${most[local]}" ] || most[local]=$n
    if ! $h2_killed && running_in "${tag}h2"; then
        for pid in $(namespace_pids "${tag}h2"); do
            [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sshd ] && kill -TERM "$pid"
        done
        h2_killed=true
    fi
    if ! $h4_hung && running_in "${tag}h4"; then
        for pid in $(namespace_pids "${tag}h4"); do
            kill -STOP "$pid" 2>/dev/null
        done
        h4_hung=true
    fi
    sleep 0.1
done
wait "$sweep_pid"
status=$?
[ $status -ne 124 ] || fail "the sweep over failing hosts still ran after 90 s"
$h2_killed || fail "h2 never ran a line, so its sshd was not ended mid-sweep"
$h4_hung || fail "h4 never ran a line, so it did not hang mid-sweep"
[ $status -eq 1 ] || fail "the sweep over failing hosts ended with status $status: $(cat "$work/err")"
rows_expect "$work/out.csv" "${patterns[@]}"
# stderr names the two lines that did not run, once each, and no other.
grep -qxF "sweep.sh: line 10 \"$failing\": status 1: blobule-headless: width must be at least 16, not 15" "$work/err" ||
    fail "the failing line is not named: $(cat "$work/err")"
grep -qF "sweep.sh: line 11 \"$odd\": bad_line: not a frame count" "$work/err" ||
    fail "the odd line is not named: $(cat "$work/err")"
[ "$(grep -c '^sweep.sh: line ' "$work/err")" -eq 2 ] || fail "lines named: $(cat "$work/err")"
# N/host is N at a time there, and JOBS (1) is for this machine alone.
((most[h1] >= 2 && most[h1] <= 3)) || fail "h1 (3/) ran ${most[h1]} lines at once"
((most[h2] <= 2 && most[h4] <= 2)) || fail "h2 and h4 (2/) ran ${most[h2]} and ${most[h4]} at once"
((most[local] <= 1)) || fail "this machine (JOBS 1) ran ${most[local]} lines at once"
echo "failing hosts, $((($(now_ms) - started) / 1000)) s: every line has its row; at once: h1 ${most[h1]}, h2 ${most[h2]}, h4 ${most[h4]}, here ${most[local]}"

# ---- A host without the program, --filter-hosts and --basefile ----

started=$(now_ms)
short=()
for seed in $(seq 1 8); do
    short+=("300 640 360 $seed 0.05 0.02 0.1 0.5 30 1 200")
done
printf '%s\n' "${short[@]}" >"$work/short"
patterns=()
direct_runs "${short[@]}"
direct_runs_wait
for k in $(seq 0 7); do
    patterns+=("$(row_of_run "${short[$k]}" "$k")")
done
# With one try only, the lines sent to h3, which is down, never come back: each has a lost row
# that says where its try went and how it ended.
(cd "$work" && sweep_in_client short out.csv 1 --retries 1 \
    -S "1/$(address_of h3),1/$(address_of h1)" >out 2>err)
status=$?
[ $status -eq 1 ] || fail "a sweep with lost lines: status $status: $(cat "$work/err")"
k=0
lost_nb=0
while IFS= read -r line; do
    lost="^$(literal "${short[$k]// /,}"),lost,,,,,,,,,,\"no row came back: its last try, on $(address_of h3), ended with status 255\"\$"
    if [[ $line =~ $lost ]]; then
        lost_nb=$((lost_nb + 1))
    elif ! [[ $line =~ ${patterns[$k]} ]]; then
        fail "row $((k + 1)) with lines lost: [$line]"
    fi
    k=$((k + 1))
done < <(tail -n +2 "$work/out.csv")
[ $k -eq ${#short[@]} ] || fail "$k rows of ${#short[@]} with lines lost"
((lost_nb > 0)) || fail "no line was lost to h3"
[ "$(grep -c -E "^sweep.sh: line [0-9]+ .*: lost: no row came back" "$work/err")" -eq $lost_nb ] ||
    fail "the lost lines are not named: $(cat "$work/err")"

# The program named relative to the sweep's folder, which is not the hosts' working folder; h3
# is left out by --filter-hosts.
logins=1/$(address_of h1),1/$(address_of h5),1/$(address_of h3)
(cd "$work" && program_given=bin/blobule-headless sweep_in_client short out.csv 1 \
    --filter-hosts -S "$logins" >out 2>err)
status=$?
[ $status -eq 1 ] || fail "a sweep with a host without the program: status $status: $(cat "$work/err")"
k=0
not_found_nb=0
while IFS= read -r line; do
    missing="^$(literal "${short[$k]// /,}"),not_found,,,,,,,,,,\"no executable $(literal "$program") on sweep-h5\"\$"
    if [[ $line =~ $missing ]]; then
        not_found_nb=$((not_found_nb + 1))
    elif ! [[ $line =~ ${patterns[$k]} ]]; then
        fail "row $((k + 1)) with a host without the program: [$line]"
    fi
    k=$((k + 1))
done < <(tail -n +2 "$work/out.csv")
[ $k -eq ${#short[@]} ] || fail "$k rows of ${#short[@]} with a host without the program"
((not_found_nb > 0 && not_found_nb < k)) ||
    fail "$not_found_nb of $k lines failed for the program missing on h5, not some"
[ "$(grep -c -E "^sweep.sh: line [0-9]+ .*: not_found: no executable $(literal "$program") on sweep-h5\$" "$work/err")" \
    -eq $not_found_nb ] || fail "the lines without the program are not named: $(cat "$work/err")"
grep -q 'Removed 10.91.3.2' "$work/err" || fail "--filter-hosts did not leave h3 out: $(cat "$work/err")"

(cd "$work" && program_given=bin/blobule-headless sweep_in_client short out.csv 1 \
    -S "1/$(address_of h1),1/$(address_of h5)" --basefile "$program" >out 2>err)
status=$?
[ $status -eq 0 ] || fail "a sweep with --basefile: status $status: $(cat "$work/err")"
rows_expect "$work/out.csv" "${patterns[@]}"
ip netns exec "${tag}h5" nsenter --target "$(cat "$work/h5.pid")" --mount test -x "$program" ||
    fail "--basefile did not put the program on h5"
echo "lost lines and a host without the program, $((($(now_ms) - started) / 1000)) s: $lost_nb lost to h3, $not_found_nb not found on h5, and none once --basefile sent it"

# ---- Replicates and the series, over a host and here ----

started=$(now_ms)
replicates=()
for seed in 1 2 3 4 5 6; do
    replicates+=("150 640 360 $seed 0.05 0.02 0.1 0.5 30 1 200")
done
echo "150 640 360 1..6 0.05 0.02 0.1 0.5 30 1 200" >"$work/range"
direct_runs "${replicates[@]}"
direct_runs_wait
patterns=()
echo "line,seed,frame,alive,mass_total,mass_max,food,eaten,resurrected,food_eaten,food_spawned" \
    >"$work/series.expected"
for k in $(seq 0 5); do
    patterns+=("$(row_of_run "${replicates[$k]}" "$k")")
    tail -n +2 "$work/direct.$k.csv" | sed "s/^/1,$((k + 1)),/" >>"$work/series.expected"
done
(cd "$work" && sweep_in_client --series series.csv range out.csv 1 -S "2/$(address_of h1),:" \
    >out 2>err)
status=$?
[ $status -eq 0 ] || fail "a sweep of replicates: status $status: $(cat "$work/err")"
rows_expect "$work/out.csv" "${patterns[@]}"
cmp -s "$work/series.csv" "$work/series.expected" ||
    fail "the series of the replicates is not their runs' figures: $(diff "$work/series.expected" "$work/series.csv" | head -n 5)"
echo "replicates and their series, $((($(now_ms) - started) / 1000)) s: a row a seed, every frame of each"

# ---- An experiment over a host and here, its summary, and its lines on a terminal ----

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
seeds = "1..3"
EXPERIMENT
(cd "$work" && on_pty ip netns exec "$client" env PARALLEL_SSH="ssh -F $work/ssh_config" \
    TMPDIR="$work/tmp" BLOBULE_HEADLESS="$program" timeout 90 bash "$sweep" \
    --summary summary.csv e.toml out.csv 1 -S "2/$(address_of h1),:" >pty.out)
status=$?
[ $status -eq 0 ] || fail "a sweep of an experiment: status $status: $(cat "$work/pty.out")"
[ "$(cut -d , -f 1 "$work/out.csv" | paste -sd ' ')" = "point 1 1 1 2 2 2" ] ||
    fail "the rows of an experiment: $(cat "$work/out.csv")"
[ "$(cut -d , -f 1,12,13 "$work/summary.csv" | paste -sd ' ')" = "point,runs,good 1,3,3 2,3,3" ] ||
    fail "the summary of an experiment: $(cat "$work/summary.csv")"
grep -q 'sweep.sh: [0-6] of 6 runs done, ' "$work/pty.out" ||
    fail "no progress line on a terminal: $(cat "$work/pty.out")"
grep -q "sweep.sh: 6 runs, 6 good, in .*; rows in out.csv, summary in summary.csv" "$work/pty.out" ||
    fail "no closing line on a terminal: $(cat "$work/pty.out")"
echo "an experiment and its summary, $((($(now_ms) - started) / 1000)) s: rows by grid point, a summary a point, and the sweep's lines on a pty"

# ---- Branches of a saved world, sent to a host that does not see it ----

started=$(now_ms)
"$headless" --frames 100 --save "$work/warm.world" 640 360 9 0.05 0.02 0.1 0.5 30 1 200 \
    >/dev/null || fail "the warm-up run failed"
patterns=()
echo "line,seed,frame,alive,mass_total,mass_max,food,eaten,resurrected,food_eaten,food_spawned" \
    >"$work/series.expected"
for reseed in 1 2 3; do
    "$headless" --resume "$work/warm.world" --frames 150 --reseed "$reseed" \
        --stats "$work/branch.$reseed.csv" >/dev/null || fail "a branch run here failed"
    last=$(tail -n 1 "$work/branch.$reseed.csv")
    patterns+=("^150,640,360,9,0\.05,0\.02,0\.1,0\.5,30,1,200,0,[0-9]+\.[0-9]{3},${last#*,},,$(literal "$work/warm.world"),$reseed\$")
    tail -n +2 "$work/branch.$reseed.csv" | sed "s/^/1,$reseed,/" >>"$work/series.expected"
done
echo "150 resume $work/warm.world 1..3" >"$work/branches"
# h5 sees neither the program nor the sweep's folder: --basefile sends it the one, and the
# sweep the copy of the saved world.
(cd "$work" && program_given=bin/blobule-headless sweep_in_client --series series.csv branches \
    out.csv 1 -S "1/$(address_of h5)" --basefile "$program" >out 2>err)
status=$?
[ $status -eq 0 ] || fail "a sweep of branches on h5: status $status: $(cat "$work/err")"
[ "$(head -n 1 "$work/out.csv")" = "$sweep_header,resume,reseed" ] ||
    fail "the header of a sweep of branches: $(head -n 1 "$work/out.csv")"
k=0
while IFS= read -r line; do
    [[ $line =~ ${patterns[$k]} ]] || fail "branch row $((k + 1)): [$line], wanted ${patterns[$k]}"
    k=$((k + 1))
done < <(tail -n +2 "$work/out.csv")
[ $k -eq 3 ] || fail "$k rows of 3 branches"
cmp -s "$work/series.csv" "$work/series.expected" ||
    fail "the series of the branches is not their runs' figures: $(diff "$work/series.expected" "$work/series.csv" | head -n 5)"
left=$(ip netns exec "${tag}h5" nsenter --target "$(cat "$work/h5.pid")" --mount \
    find "$work/tmp" -mindepth 1)
[ -z "$left" ] || fail "the copy of the saved world is left on h5: $left"
echo "branches on a host that does not see the saved world, $((($(now_ms) - started) / 1000)) s: sent, run as here, and removed"

# ---- A signal to the sweep ----

[ -z "$(ls -A "$work/tmp")" ] || fail "the sweeps left in their TMPDIR: $(cd "$work/tmp" && find . | sort)"

started=$(now_ms)
long=()
for seed in 1 2 3 4; do
    long+=("100000 1280 720 $seed 0.05 0.02 0.1 0.5 30 1 1000")
done
printf '%s\n' "${long[@]}" >"$work/long"
echo "the last sweep" >"$work/kept.csv"
sweep_in_client "$work/long" "$work/kept.csv" 1 -S "2/$(address_of h1),:" >"$work/out" 2>"$work/err" &
sweep_pid=$!
# Every slot busy with a long run, so that no run is starting as the signal comes: a run that
# GNU parallel starts on a host just as its connection goes is not ended on that host.
all_running() {
    [ "$(runs_in "${tag}h1")" -eq 2 ] && [ "$(runs_in "$client")" -eq 1 ]
}
poll 30 all_running || fail "the long sweep did not start 2 runs on h1 and 1 here"
sleep 0.5
kill -TERM "$sweep_pid"
# shellcheck disable=SC2016 # expanded by eval, at each try
poll 15 eval '! kill -0 $sweep_pid 2>/dev/null' || fail "the sweep still ran 15 s after SIGTERM"
wait "$sweep_pid"
status=$?
[ $status -eq 143 ] || fail "the sweep ended by SIGTERM with status $status: $(cat "$work/err")"
nothing_runs() {
    ! running_in "${tag}h1" && ! running_in "$client"
}
poll 10 nothing_runs || fail "runs went on after the sweep ended: on h1
$(processes_in "${tag}h1")
here
$(processes_in "$client")
sweep's stderr: $(cat "$work/err")"
[ "$(cat "$work/kept.csv")" = "the last sweep" ] || fail "SIGTERM touched OUT: $(cat "$work/kept.csv")"
[ -z "$(find "$work" -maxdepth 1 -name '.kept.csv*')" ] || fail "a temporary is left beside OUT"
[ -z "$(ls -A "$work/tmp")" ] || fail "the sweeps left in their TMPDIR: $(cd "$work/tmp" && find . | sort)"
echo "a signal, $((($(now_ms) - started) / 1000)) s: every run ended, here and on h1, and OUT kept"
echo "PASS: sweeps over ssh hosts"
