"""The sweep: blobule-headless run once for every run of a grid, one CSV row gathered per run, in
the grid's order, whatever happens to the runs or to the machines they run on.

    python3 -m blobule.sweep [--series SERIES.csv] [--summary SUMMARY.csv] GRID OUT.csv [JOBS]
        [OPTIONS OF PARALLEL...]
    python3 -m blobule.sweep --slurm [--series SERIES.csv] [--summary SUMMARY.csv] GRID OUT.csv
        [TASKS] [OPTIONS OF SBATCH...]

scripts/sweep.sh runs it, and answers --help. GNU parallel runs the lines here or over ssh
hosts; --slurm submits them as Slurm array jobs (slurm.py). Exit status: 0 when every run ended
with status 0, 1 when one did not, 2 for a bad command line or a sweep that could not start, and
128 + the signal's number when a signal ended it.
"""

import os
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from . import experiment, figures, files, grid, outputs, rows, summary
from . import slurm as slurm_path
from .sweep_state import (
    RUN_LINE, Failure, Sweep, closing_say, fail, file_put, file_text,
    progress_start, progress_stop, say, summary_make, text_bytes, worlds_stage,
)

# What the sweep's ssh gives a host: no password prompt, and a host that does not answer, at
# connection or later, ends its runs' connections so that they are tried elsewhere. Options in
# PARALLEL_SSH come first, and so win.
SSH_DEFAULTS = (
    "-o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=5 -o ServerAliveCountMax=3"
)


class Signalled(BaseException):
    """A signal ends the sweep; its status is 128 + the signal's number."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


# ---- Children ----


def child_run(s, argv, **how):
    """Runs argv in a session of its own, so that a signal to the sweep can end it and all it
    started; returns its status (128 + the signal's number for one a signal ended)."""
    s.child = subprocess.Popen(argv, start_new_session=True, **how)
    try:
        status = s.child.wait()
    finally:
        child = s.child
        s.child = None
        if child.returncode is None:
            s.child = child
    return 128 - status if status < 0 else status


def child_end(s):
    """TERM to the child's session, then KILL for what is left after 10 s."""
    child = s.child
    if child is None:
        return
    try:
        os.killpg(child.pid, signal.SIGTERM)
    except OSError:
        pass
    for _ in range(100):
        try:
            os.killpg(child.pid, 0)
        except OSError:
            break
        child.poll()
        time.sleep(0.1)
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except OSError:
        pass
    try:
        child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    s.child = None


def deps(s, *packages):
    """The Debian packages named, installed when they are not (scripts/deps.sh)."""
    done = subprocess.run(
        ["bash", os.path.join(s.root, "scripts", "deps.sh"), *packages], stdout=sys.stderr
    )
    if done.returncode != 0:
        fail(f"cannot install {' '.join(packages)}")


# ---- The grid, the program and the saved worlds ----


def grid_bytes(path):
    """The grid, read once (a pipe will do) and no further than a grid can be: /dev/zero or a
    file of one endless line would otherwise fill the memory."""
    try:
        with open(path, "rb") as f:
            data = f.read(grid.BYTES_MOST + 1)
    except OSError:
        fail(f"cannot read {path}")
    if len(data) > grid.BYTES_MOST:
        fail(f"{path} holds more than {grid.BYTES_MOST} bytes, more than any grid")
    return data


def grid_entries(s, path):
    """The entries of GRID, an experiment's when it is named *.toml."""
    if not path.endswith(".toml"):
        return grid.grid_read(grid_bytes(path))
    s.experiment = True
    try:
        lines = experiment.expand(experiment.read(path))
    except experiment.ExperimentError as e:
        fail(f"{path}: {e}")
    points = {number: str(point) for number, (point, _) in enumerate(lines, start=1)}
    text = "".join(line + "\n" for _, line in lines)
    return grid.grid_read(text.encode(), points)


def program_build(s):
    """This clone's program, built through the headless preset with only what that needs; one
    build at a time in the folder."""
    deps(s, "--preset", "headless")
    build = os.path.join(s.root, "build-headless")
    os.makedirs(build, exist_ok=True)
    script = (
        'cd "$1" && source scripts/presets.sh && '
        "{ { [ -f build-headless/CMakeCache.txt ] && ! preset_made_elsewhere headless; } || "
        'preset_configure headless; } && cmake --build --preset headless -j "$(nproc)"'
    )
    log_path = os.path.join(s.work, "build.log")
    with open(log_path, "wb") as log:
        status = child_run(
            s, ["flock", build, "bash", "-c", script, "_", s.root], stdout=log, stderr=log
        )
    with open(log_path, encoding="utf-8", errors="replace") as log:
        said = log.read().splitlines()
    if status != 0:
        for line in said[-20:]:
            say(line)
        fail("cannot build blobule-headless (cmake --preset headless)")
    for line in said:
        if ": configuring it afresh" in line:
            say(line)


def program_find(s):
    """The program's absolute path: BLOBULE_HEADLESS made absolute (a bare name is looked up on
    PATH), or this clone's build."""
    given = os.environ.get("BLOBULE_HEADLESS", "")
    if not given:
        program_build(s)
        return os.path.join(s.root, "build-headless", "blobule-headless")
    if given.startswith("/"):
        return given
    if "/" in given:
        here = os.environ.get("PWD", "")
        if not here.startswith("/") or files.identity(here) != files.identity("."):
            here = os.getcwd()
        return os.path.join(here, given)
    found = shutil.which(given)
    if not found:
        fail(f"BLOBULE_HEADLESS: no {given} on PATH")
    return os.path.abspath(found)


def runs_text(s):
    return "".join(e.run + "\n" for e in s.entries if e.run)


# ---- Gathering ----


def outputs_make(s, out_text, series_text):
    """The texts of the outputs in their order: OUT, then SERIES and SUMMARY when asked.
    Raises SummaryError."""
    texts = [out_text]
    if s.series:
        texts.append(series_text)
    if s.summary:
        texts.append(summary_make(out_text))
    return texts


# ---- GNU parallel, here and over ssh ----


def parallel_opts_read(args, jobs):
    """The options for parallel, those that name hosts, the number of hosts, whether there are
    any and whether a file is sent to them: ":" (this machine) without a count gets JOBS."""
    opts, logins, hosts, remote, basefile = [], [], 0, False, False
    k = 0
    while k < len(args):
        a = args[k]
        k += 1
        if a in ("-S", "--sshlogin", "--slf", "--sshloginfile"):
            if k >= len(args):
                fail(f"{a} needs a value")
            v = args[k]
            k += 1
        elif a.startswith("-S") and len(a) > 2:
            a, v = "-S", a[2:]
        elif a.startswith(("--sshlogin=", "--slf=", "--sshloginfile=")):
            a, v = a.split("=", 1)
        else:
            if a in ("--basefile", "--bf") or a.startswith(("--basefile=", "--bf=")):
                basefile = True
            opts.append(a)
            continue
        remote = True
        if a in ("--slf", "--sshloginfile"):
            if os.path.isfile(v):
                with open(v, errors="replace") as f:
                    named = [line.strip() for line in f]
                hosts += sum(1 for line in named if line and not line.startswith("#"))
        else:
            names = v.split(",")
            if names and names[-1] == "":
                names.pop()
            names = [f"{jobs}/:" if n == ":" else n for n in names]
            hosts += len(names)
            v = ",".join(names)
        opts += [a, v]
        logins += [a, v]
    return opts, logins, hosts, remote, basefile


def ssh_option():
    return f"{os.environ.get('PARALLEL_SSH') or 'ssh'} {SSH_DEFAULTS}"


def run_command(headless, series_kept):
    """The command that parallel hands a shell for each run, as text: run_line.sh's function,
    then the call, every word quoted so that it reaches the host as it is."""
    with open(RUN_LINE) as f:
        script = f.read() + 'run_line "$@"\n'
    words = ["bash", "-c", script, "run_line", headless, "true" if series_kept else "false"]
    return " ".join(shlex.quote(w) for w in words) + " {}"


def worlds_unsend(s):
    """The copies of the saved worlds, sent to the hosts beside the runs: removed from every
    host."""
    s.worlds_sent = False
    folder = shlex.quote(s.work)
    command = f"rm -rf -- {shlex.quote(os.path.join(s.work, 'worlds'))}; rmdir -- {folder}"
    try:
        subprocess.run(
            ["timeout", "60", "parallel", "--will-cite", "--nonall", "--ssh", ssh_option(),
             *s.logins, command],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
    except OSError:
        pass


def joblog_fates(s, joblog):
    """What became of the runs without a row: the last try of each, from parallel's joblog."""
    keys = [e.key for e in s.entries if e.run]
    fates = {}
    for line in file_text(joblog).split("\n")[1:]:
        c = line.split("\t")
        if len(c) < 8 or not c[0].isdigit() or not 1 <= int(c[0]) <= len(keys):
            continue
        host = "this machine" if c[1] == ":" else c[1]
        how = f"signal {c[7]}" if c[7] != "0" else f"status {c[6]}"
        fates[keys[int(c[0]) - 1]] = f"its last try, on {host}, ended with {how}"
    return fates


def parallel_sweep(s, args, jobs):
    opts, s.logins, hosts, remote, basefile = parallel_opts_read(args, jobs)
    copies = worlds_stage(s, os.path.join(s.work, "worlds"))
    # GNU parallel compresses long commands with bzip2, which a minimal system lacks.
    deps(s, "parallel", "bzip2")
    if basefile or (remote and copies):
        deps(s, "rsync")
    jobs_opt, worlds = str(jobs), []
    # With hosts, each runs the jobs its N/ gives, or one per core; each gets the copies of the
    # saved worlds at the same path as here, as --basefile sends the program.
    if remote:
        jobs_opt = "100%"
        for copy in copies:
            worlds += ["--basefile", copy]
        s.worlds_sent = bool(copies)
    retries = max(hosts + 1, 3)
    runs_path = os.path.join(s.work, "runs")
    rows_path = os.path.join(s.work, "rows")
    joblog = os.path.join(s.work, "joblog")
    file_put(runs_path, runs_text(s))
    command = [
        "parallel", "--will-cite", "--jobs", jobs_opt, "--retries", str(retries),
        "--joblog", joblog, "--ssh", ssh_option(), *worlds, *opts,
        run_command(s.headless, bool(s.series)),
    ]
    progress_start(s, rows_path)
    with open(runs_path, "rb") as runs, open(rows_path, "wb") as out:
        status = child_run(s, command, stdin=runs, stdout=out)
    progress_stop(s)
    # 1 to 101: that many runs came back without a row, which their rows say.
    if status > 101:
        fail(f"GNU parallel failed (status {status}); {s.out} left as it was")
    fates = joblog_fates(s, joblog)
    if s.worlds_sent:
        worlds_unsend(s)
    said = file_text(rows_path)
    results = rows.results_read(said, s.figures)
    out_text, messages, gathered = rows.rows_gather(
        s.entries, results, fates, s.figures, s.experiment, s.branches
    )
    for line in messages:
        say(line)
    series_text = ""
    if s.series:
        series_text = rows.series_gather(
            s.entries, results, said, s.figures, s.experiment, s.branches
        )
    out_csv = os.path.join(s.work, "out.csv")
    file_put(out_csv, out_text)
    try:
        texts = outputs_make(s, out_text, series_text)
    except summary.SummaryError as e:
        fail(f"{e}; {s.out} left as it was")
    outputs_write(s, texts, lambda output: True)
    try:
        outputs.outputs_commit(s.outputs)
    except outputs.OutputError as e:
        fail(str(e))
    closing_say(s, out_csv)
    return gathered


def outputs_write(s, texts, chosen):
    for output, text in zip(s.outputs, texts):
        if not chosen(output):
            continue
        try:
            outputs.output_write(output, text_bytes(text))
        except outputs.OutputError as e:
            fail(f"cannot write {output.name}: {e}")


# ---- The command line ----


def jobs_read(text, name):
    if not (text.isdigit() and text.isascii() and any(c in "123456789" for c in text)):
        fail(f"{name} is a whole number above 0, not {text}")
    # Leading zeros are no octal here: 08 is 8.
    return int(text)


def command_read(argv):
    """(slurm, series, summary, grid, out, jobs, the options for parallel or sbatch)."""
    slurm, series, summary_name = False, "", ""
    k = 0
    while k < len(argv):
        a = argv[k]
        if a == "--slurm":
            slurm = True
        elif a in ("--series", "--summary"):
            if k + 1 >= len(argv):
                fail(f"{a} needs a file")
            k += 1
            if a == "--series":
                series = argv[k]
            else:
                summary_name = argv[k]
        elif a.startswith("--series="):
            series = a.split("=", 1)[1]
        elif a.startswith("--summary="):
            summary_name = a.split("=", 1)[1]
        else:
            break
        k += 1
    count_name = "TASKS" if slurm else "JOBS"
    rest = argv[k:]
    if len(rest) < 2:
        fail(
            "usage: scripts/sweep.sh [--slurm] [--series SERIES.csv] [--summary SUMMARY.csv] "
            f"GRID OUT.csv [{count_name}] [OPTIONS...]"
        )
    grid_name, out, rest = rest[0], rest[1], rest[2:]
    jobs = None
    if rest and not rest[0].startswith("-"):
        jobs = jobs_read(rest[0], count_name)
        rest = rest[1:]
    if not slurm and jobs is None:
        jobs = len(os.sched_getaffinity(0))
    return slurm, series, summary_name, grid_name, out, jobs, rest


def readable(path):
    try:
        return os.access(path, os.R_OK) and not stat.S_ISDIR(os.stat(path).st_mode)
    except OSError:
        return False


def cleanup(s):
    progress_stop(s)
    outputs.outputs_abandon(s.outputs)
    if s.worlds_sent:
        worlds_unsend(s)
    for folder in (s.work, s.folder):
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
    s.work = s.folder = ""


def on_signal(signum, frame):
    for n in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(n, signal.SIG_IGN)
    raise Signalled(128 + signum)


def sweep(s, argv):
    slurm, s.series, s.summary, grid_name, s.out, jobs, rest = command_read(argv)
    if not readable(grid_name):
        fail(f"cannot read {grid_name}")
    for name in [s.out] + [n for n in (s.series, s.summary) if n]:
        try:
            s.outputs.append(outputs.output_add(name))
        except outputs.OutputError as e:
            fail(str(e))
    s.inputs.append(grid_name)
    s.work = tempfile.mkdtemp()
    s.entries, s.branches = grid_entries(s, grid_name)
    for world in sorted({e.run.split(" ")[3] for e in s.entries if e.kind == "branch"}):
        s.inputs.append(world)
    outputs_check(s)
    s.headless = program_find(s)
    # The program too is read, once it is found (or built).
    s.inputs.append(s.headless)
    outputs_check(s)
    s.figures = figures.sweep_figures_of(s.headless)
    if slurm:
        return slurm_path.slurm_sweep(s, rest, jobs)
    return parallel_sweep(s, rest, jobs)


def outputs_check(s):
    try:
        outputs.outputs_check(s.outputs, s.inputs)
    except outputs.OutputError as e:
        fail(str(e))


def main(argv) -> int:
    s = Sweep()
    for n in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(n, on_signal)
    status = 2
    try:
        try:
            status = sweep(s, argv)
        except Failure as e:
            progress_stop(s)
            say(f"sweep.sh: {e}")
            status = 2
        finally:
            for n in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(n, signal.SIG_IGN)
    except Signalled as e:
        status = e.status
        progress_stop(s)
        child_end(s)
        if s.slurm_jobs:
            slurm_path.slurm_cancel(s)
    cleanup(s)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
