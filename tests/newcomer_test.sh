#!/usr/bin/env bash
# The README as a newcomer meets it: a fresh clone of this repository's HEAD on a minimal Debian
# 12 that holds nothing but git and sudo, where a user with sudo runs the commands of the set-up
# table and the examples that follow them. Each step has an untouched copy of that system, so
# that every script must install all that it needs; after every command `git status` must be
# clean, and each script must have built in its own folder alone. Run as root (debootstrap,
# chroot and mounts need it):
#   bash tests/newcomer_test.sh [STEP...]     steps: test window plot sweep package bench
# The steps run side by side, BLOBULE_NEWCOMER_JOBS at a time (default: all). The bare system is
# kept in /var/cache/blobule-newcomer (BLOBULE_NEWCOMER_CACHE), made again when missing, with the
# packages the steps downloaded and the logs of the last run; each step runs on a copy-on-write
# layer over it, thrown away at its end. The window shows on an Xvfb with no window manager.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
all_steps=(test window plot sweep package bench)
cache=${BLOBULE_NEWCOMER_CACHE:-/var/cache/blobule-newcomer}
suite=bookworm
mirror=http://deb.debian.org/debian
user=newcomer
screen_w=1280
screen_h=720
# The slowest command (test.sh: packages, the whole build and the suite) takes a few minutes.
command_timeout=1500

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if (($(id -u) != 0)); then
    echo "SKIPPED: the newcomer test needs root (debootstrap, chroot, mounts): sudo bash $0" >&2
    exit 0
fi
for step in "$@"; do
    [[ " ${all_steps[*]} " == *" $step "* ]] || fail "no step named '$step' (${all_steps[*]})"
done
(($# > 0)) || set -- "${all_steps[@]}"
jobs=${BLOBULE_NEWCOMER_JOBS:-$#}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || fail "BLOBULE_NEWCOMER_JOBS is a whole number above 0"

# Everything below runs in mount and PID namespaces of its own: no mount made there is seen by
# the rest of the machine or outlives the test, and every process started there ends with it.
# Once they are gone, only files are left in the work folder.
if [[ -z ${BLOBULE_NEWCOMER_WORK:-} ]]; then
    bash "$repo/scripts/deps.sh" debootstrap xvfb xdotool x11-utils
    mkdir -p "$cache"
    work=$(mktemp -d /var/tmp/blobule-newcomer.XXXXXX)
    trap 'rm -rf --one-file-system "$work"' EXIT
    BLOBULE_NEWCOMER_WORK=$work flock "$cache/lock" \
        unshare --mount --pid --fork --mount-proc --kill-child bash "$0" "$@"
    exit
fi
work=$BLOBULE_NEWCOMER_WORK

# Unmounts every mount under $1, the last made first; true when none is left.
unmount_under() {
    local target
    findmnt -rn -o TARGET | grep "^$1/" | tac | while read -r target; do
        umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null || true
    done
    ! findmnt -rn -o TARGET | grep -q "^$1/"
}

# Ends every process whose root lies under $1.
end_processes_under() {
    local proc root
    for proc in /proc/[0-9]*; do
        root=$(readlink "$proc/root" 2>/dev/null) || continue
        [[ $root == "$1"/* ]] && kill -9 "${proc#/proc/}" 2>/dev/null
    done
    return 0
}

cleanup() {
    set +e
    local job
    for job in $(jobs -p); do
        kill "$job" 2>/dev/null
    done
    wait
    end_processes_under "$work"
    unmount_under "$work" || {
        echo "newcomer test: mounts left under $work:" >&2
        findmnt -rn -o TARGET | grep "^$work/" >&2
    }
}
trap cleanup EXIT
trap 'exit 2' INT TERM HUP

# The bare system: debootstrap's minimal variant with git and sudo, and the package sources of
# an installed Debian 12. Made aside and renamed into place, so that a half-made one is never
# taken for the cache.
bare=$cache/$suite
if [[ ! -e $bare/.complete ]]; then
    echo "== making the bare Debian 12 system in $bare"
    rm -rf --one-file-system "$bare.new"
    debootstrap --variant=minbase --include=git,sudo "$suite" "$bare.new" "$mirror" \
        >"$work/debootstrap.log" 2>&1 || {
        tail -n 30 "$work/debootstrap.log" >&2
        fail "debootstrap could not make the bare system"
    }
    rm -f "$bare.new"/var/cache/apt/archives/*.deb
    cat >"$bare.new/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb http://deb.debian.org/debian-security $suite-security main
EOF
    touch "$bare.new/.complete"
    rm -rf --one-file-system "$bare"
    mv "$bare.new" "$bare"
fi
mkdir -p "$cache/archives" "$cache/logs"
rm -f "$cache/logs"/*.log

# The clone's origin: HEAD as the branch main of a bundle.
git -C "$repo" diff --quiet HEAD 2>/dev/null ||
    echo "newcomer test: uncommitted changes are not part of the clone; it takes HEAD"
git init -q --bare "$work/origin.git"
git -C "$repo" push -q "$work/origin.git" HEAD:refs/heads/main
git -C "$work/origin.git" symbolic-ref HEAD refs/heads/main
git -C "$work/origin.git" bundle create -q "$work/blobule.bundle" HEAD main
commit=$(git -C "$work/origin.git" rev-parse --short main)

# A minimal /dev of its own, so that nothing of this machine's devices lies under the work folder.
make_dev() {
    local dev=$1/dev node name major minor
    mount -t tmpfs -o mode=755,nosuid tmpfs "$dev"
    for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
        read -r name major minor <<<"$node"
        mknod -m 666 "$dev/$name" c "$major" "$minor"
    done
    mkdir "$dev/pts" "$dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$dev/pts"
    ln -s pts/ptmx "$dev/ptmx"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dev/shm"
    ln -s /proc/self/fd "$dev/fd"
    ln -s /proc/self/fd/0 "$dev/stdin"
    ln -s /proc/self/fd/1 "$dev/stdout"
    ln -s /proc/self/fd/2 "$dev/stderr"
}

# A fresh system for the step: a copy-on-write layer over the bare one, the kernel's file
# systems, apt's downloads read through a layer of their own, and the user with sudo.
root_up() {
    local layer=$work/$step
    root=$layer/root
    mkdir -p "$layer/upper" "$layer/upper_work" "$root" "$layer/apt_upper" "$layer/apt_work"
    mount -t overlay overlay -o "lowerdir=$bare,upperdir=$layer/upper,workdir=$layer/upper_work" \
        "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro sysfs "$root/sys"
    make_dev "$root"
    # The window reaches the X server by its abstract socket, which needs no file here.
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"
    # Downloads are only read from this machine's apt and from the test's own; new ones land in
    # the step's layer, and join the test's own once every step is done.
    local lower=$cache/archives
    [[ -d /var/cache/apt/archives ]] && lower+=:/var/cache/apt/archives
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$layer/apt_upper,workdir=$layer/apt_work" \
        "$root/var/cache/apt/archives"

    cp /etc/resolv.conf "$root/etc/resolv.conf"
    printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$(hostname)" >"$root/etc/hosts"
    chroot "$root" useradd -m -s /bin/bash "$user"
    echo "$user ALL=(ALL) NOPASSWD:ALL" >"$root/etc/sudoers.d/$user"
    chmod 0440 "$root/etc/sudoers.d/$user"
    cp "$work/blobule.bundle" "$root/home/$user/"
    chroot "$root" chown "$user:$user" "/home/$user/blobule.bundle"
    as_newcomer "git clone -q ~/blobule.bundle ~/blobule" >>"$log" 2>&1 ||
        fail "$step: the clone failed: $(tail -n 5 "$log")"
}

root_down() {
    end_processes_under "$work/$step"
    unmount_under "$work/$step" || fail "$step: mounts left under $work/$step"
    rm -rf --one-file-system "${work:?}/$step/root" "$work/$step/upper" "$work/$step/upper_work"
}

# Runs a shell command line as the user, in the clone, with a login's plain environment.
as_newcomer() {
    chroot "$root" runuser -u "$user" -- env -i HOME="/home/$user" USER="$user" \
        LOGNAME="$user" SHELL=/bin/bash PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
        TERM=dumb ${display:+DISPLAY=$display} ${extra_env:+$extra_env} \
        timeout "$command_timeout" bash -c "cd ~/blobule 2>/dev/null || cd; $1" </dev/null
}

# Runs a command of the README as the user: it must succeed and leave `git status` clean.
readme() {
    local start=$SECONDS status=0
    echo "\$ $1" >>"$log"
    # In the background, so that a signal to the test ends the wait at once.
    as_newcomer "$1" >>"$log" 2>&1 &
    wait $! || status=$?
    ((status == 0)) || fail "$step: '$1' ended with status $status:"$'\n'"$(tail -n 40 "$log")"
    clean_after "$1"
    echo "  $step: $1: $((SECONDS - start)) s"
}

clean_after() {
    local changes
    changes=$(as_newcomer "git status --porcelain") || fail "$step: git status failed"
    [[ -z $changes ]] || fail "$step: '$1' left changes in the clone:"$'\n'"$changes"
}

# A file of the clone, as this machine sees it.
clone_file() {
    echo "$root/home/$user/blobule/$1"
}

# Each script builds in its own folder and in no other.
only_folder() {
    local folders
    folders=$(cd "$(clone_file .)" && find . -maxdepth 1 -name 'build*' -printf '%f ')
    [[ $folders == "$1 " ]] || fail "$step: build folders after the step: ${folders:-none}, expected $1"
}

on_display() {
    DISPLAY=$display "$@"
}

# The X server of the window step: this machine's, without a window manager.
start_x() {
    : >"$work/displayfd"
    Xvfb -displayfd 3 -screen 0 "${screen_w}x${screen_h}x24" -nolisten tcp 3>"$work/displayfd" \
        >"$work/xvfb.log" 2>&1 &
    # The step runs in a subshell of its own: the server ends with it.
    # shellcheck disable=SC2064 # the server's pid, as it is now
    trap "kill $!" EXIT
    for _ in $(seq 100); do
        grep -qs '^[0-9][0-9]*$' "$work/displayfd" && break
        sleep 0.1
    done
    grep -qs '^[0-9][0-9]*$' "$work/displayfd" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    display=:$(cat "$work/displayfd")
}

step_window() {
    local start status=0 win geometry focus run
    start_x
    echo "\$ ./scripts/run.sh (on a display without a window manager)" >>"$log"
    as_newcomer "./scripts/run.sh" >>"$log" 2>&1 &
    run=$!
    start=$SECONDS
    until win=$(on_display xdotool search --onlyvisible --name '^Blobule$' 2>/dev/null | tail -n 1) &&
        [[ -n $win ]]; do
        kill -0 "$run" 2>/dev/null || {
            wait "$run" || status=$?
            fail "window: run.sh ended with status $status before a window showed:"$'\n'"$(tail -n 40 "$log")"
        }
        ((SECONDS - start < command_timeout)) || fail "window: no window after $command_timeout s"
        sleep 0.5
    done
    # SDL2 may replace its first window as the renderer starts: wait for the one that stays.
    sleep 2
    win=$(on_display xdotool search --onlyvisible --name '^Blobule$' | tail -n 1)
    geometry=$(on_display xwininfo -id "$win" |
        awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
             /Width:/ { w = $NF } /Height:/ { h = $NF } END { print w "x" h "+" x "+" y }')
    [[ $geometry == "${screen_w}x${screen_h}+0+0" ]] ||
        fail "window: the window is at $geometry, not over the whole ${screen_w}x${screen_h} screen"
    on_display timeout 5 xdotool windowfocus --sync "$win" 2>/dev/null || true
    focus=$(on_display xdotool getwindowfocus)
    [[ $focus == "$win" ]] || fail "window: the window does not have the focus"
    on_display xdotool key Escape
    for _ in $(seq 50); do
        kill -0 "$run" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$run" 2>/dev/null && fail "window: blobule still runs 5 s after Escape"
    wait "$run" || status=$?
    ((status == 0)) || fail "window: run.sh ended with status $status after Escape"
    clean_after ./scripts/run.sh
    echo "  window: ./scripts/run.sh: a window over the whole screen, ended by Escape," \
        "$((SECONDS - start)) s"

    readme "sudo cmake --install build-run"
    readme "blobule-headless --frames 10 800 450 0 0.001 0.01 0.05 0.1 30 4 10"
    [[ -x $root/usr/local/bin/blobule && -f $root/usr/local/share/man/man1/blobule.1.gz ]] ||
        fail "window: cmake --install did not install blobule and its page"
    only_folder build-run
}

step_plot() {
    readme "mkdir -p out"
    readme "./scripts/headless.sh --frames 2000 --stats out/run.csv 1280 720 5 0.002 0.01 0.005 0.6 30 1 150"
    readme "./scripts/plot.sh out/run.csv out/plot.png"
    (($(wc -l <"$(clone_file out/run.csv)") == 2001)) || fail "plot: out/run.csv does not hold 2000 frames"
    [[ $(head -c 8 "$(clone_file out/plot.png)" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
        fail "plot: out/plot.png is not a PNG"
    only_folder build-headless
}

step_sweep() {
    # The grid of the sweeps page, as it stands there: the lines of its examples before OUT.csv's.
    local grid lines rows
    grid=$(awk '/^```/ { fenced = !fenced; next }
                fenced && /^(# frames|[0-9])/ { print }
                /^OUT.csv has/ { exit }' "$repo/docs/sweeps.md")
    # A row a line, or a row a seed of a line whose seed is a range A..B.
    lines=$(awk '/^[0-9]/ { n += split($4, r, /[.][.]/) == 2 ? r[2] - r[1] + 1 : 1 }
                 END { print n + 0 }' <<<"$grid")
    ((lines > 0)) || fail "sweep: no grid found in docs/sweeps.md"
    readme "mkdir -p out"
    printf '%s\n' "$grid" >"$(clone_file out/grid.txt)"
    chroot "$root" chown "$user:$user" "/home/$user/blobule/out/grid.txt"
    readme "./scripts/sweep.sh out/grid.txt out/sweep.csv"
    rows=$(tail -n +2 "$(clone_file out/sweep.csv)")
    (($(wc -l <<<"$rows") == lines)) || fail "sweep: $(wc -l <<<"$rows") rows for the grid's $lines runs"
    awk -F, '$12 != 0 { exit 1 }' <<<"$rows" || fail "sweep: a run failed:"$'\n'"$rows"
    only_folder build-headless
}

step_package() {
    local deb
    readme "./scripts/package.sh"
    deb=$(cd "$(clone_file build-package)" && ls blobule_*.deb)
    readme "sudo apt install -y -q ./build-package/$deb"
    readme "MANPAGER=cat man blobule | grep -q '^SYNOPSIS'"
    readme "/usr/bin/blobule-headless --frames 10 800 450 0 0.001 0.01 0.05 0.1 30 4 10"
    only_folder build-package
}

step_test() {
    readme "./scripts/test.sh"
    only_folder build
}

step_bench() {
    extra_env="BLOBULE_SCALING_RUNS=1" readme "./scripts/bench.sh --frames-scale 0.02"
    [[ -s $(clone_file build-bench/scaling.png) ]] || fail "bench: no build-bench/scaling.png"
    only_folder build-bench
}

# One step on its system of its own; its result goes to $work/<step>.result.
run_step() {
    step=$1
    log=$work/$step.log
    local start=$SECONDS result
    display="" extra_env=""
    trap 'end_processes_under "$work/$step"; unmount_under "$work/$step"' EXIT
    trap 'exit 2' INT TERM HUP
    root_up
    # A failing step ends its subshell alone, and the step's system is still taken down.
    if ("step_$step"); then
        result="passed in $((SECONDS - start)) s"
    else
        result="FAILED after $((SECONDS - start)) s"
    fi
    root_down
    echo "$result" >"$work/$step.result"
    echo "== $step: $result"
}

echo "newcomer test: commit $commit, Debian $suite from $bare, $jobs steps at a time"
total=$SECONDS
for step in "$@"; do
    while (($(jobs -rp | wc -l) >= jobs)); do
        wait -n || true
    done
    run_step "$step" &
done
wait
passed=()
failed=()
for step in "$@"; do
    cp "$work/$step.log" "$cache/logs/$step.log" 2>/dev/null || true
    [[ ! -d $work/$step/apt_upper ]] ||
        find "$work/$step/apt_upper" -maxdepth 1 -type f -name '*.deb' \
            -exec mv -n {} "$cache/archives/" \;
    if [[ $(cat "$work/$step.result" 2>/dev/null) == passed* ]]; then
        passed+=("$step")
    else
        failed+=("$step")
    fi
done
echo "newcomer test: ${#passed[@]} steps passed (${passed[*]}), ${#failed[@]} failed" \
    "(${failed[*]}), in $((SECONDS - total)) s; logs in $cache/logs"
echo "newcomer: ${#passed[@]} passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
