"""The sweep through Slurm: an array job for each worker count, one task a run, and a last job
that gathers the rows, all sharing a hidden folder beside OUT that the nodes see.

    python3 -m blobule.slurm gather FOLDER

is that last job: it gathers the rows that the tasks left in FOLDER into OUT (and SERIES and
SUMMARY), the outputs that are files, and leaves its messages and status in FOLDER for the
sweep to pass on. The sweep writes an output that is a device or a pipe itself, once it has
ended. A gathering job outlives the sweep that submitted it: OUT is written all the same.
"""

import dataclasses
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

from . import grid, outputs, rows, summary, sweep_state

# The states of a job still to end.
UNENDED = {
    "PENDING", "RUNNING", "CONFIGURING", "COMPLETING", "REQUEUED", "REQUEUE_HOLD", "REQUEUE_FED",
    "SUSPENDED", "RESIZING", "SIGNALING", "STAGE_OUT",
}


def slurm_cancel(s):
    """Cancels the sweep's jobs and waits for them, so that the folder they write to can go."""
    ids = [str(j) for j in s.slurm_jobs]
    s.slurm_jobs = []
    if not ids:
        return
    subprocess.run(["scancel", *ids], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The runs end on TERM.
    for _ in range(120):
        said = subprocess.run(
            ["squeue", "-h", "-j", ",".join(ids)], capture_output=True, text=True
        )
        if not said.stdout.strip():
            break
        time.sleep(0.5)


def job_fields(line):
    """The KEY=VALUE fields of a line of `scontrol show job -o`."""
    fields = {}
    for word in line.split(" "):
        key, _, value = word.partition("=")
        fields[key] = value
    return fields


def job_lines(job):
    try:
        said = subprocess.run(
            ["scontrol", "show", "job", "-o", str(job)], capture_output=True, text=True,
            timeout=60,
        )
    except (OSError, subprocess.SubprocessError):
        return []
    return said.stdout.splitlines() if said.returncode == 0 else []


def array_fates(job, keys):
    """What became of the tasks of array job job, whose runs' keys are keys (task k runs
    keys[k - 1]): {KEY: what}."""
    fates = {}
    for line in job_lines(job):
        v = job_fields(line)
        task = v.get("ArrayTaskId", "")
        if not task.isdigit() or not 1 <= int(task) <= len(keys):
            continue
        fate = (
            f"task {v.get('ArrayJobId', '')}_{task} ended {v.get('JobState', '')} "
            f"(exit code {v.get('ExitCode', '')}) on {v.get('NodeList', '')}"
        )
        restarts = v.get("Restarts", "0")
        if restarts.isdigit() and int(restarts) > 0:
            fate += f" after {restarts} restarts"
        fates[keys[int(task) - 1]] = fate
    return fates


def folder_texts(folder):
    """The files of folder that a task placed (named by its run's key), one after another."""
    texts = []
    for name in sorted(os.listdir(folder)):
        if name[:1].isdigit():
            texts.append(sweep_state.file_text(os.path.join(folder, name)))
    return "".join(t if t.endswith("\n") or not t else t + "\n" for t in texts)


# ---- The gathering job ----


def state_write(s, folder, arrays):
    state = {
        "entries": [dataclasses.asdict(e) for e in s.entries],
        "experiment": s.experiment,
        "branches": s.branches,
        "out": s.out,
        "series": s.series,
        "summary": s.summary,
        "outputs": [dataclasses.asdict(o) for o in s.outputs],
        "figures": s.figures,
        "arrays": arrays,
    }
    sweep_state.file_put(os.path.join(folder, "state.json"), json.dumps(state))


def gather(folder):
    """The gathering job's work; its status (0, 1 or 2) and its messages go to folder."""
    state = json.loads(sweep_state.file_text(os.path.join(folder, "state.json")))
    entries = [grid.Entry(**e) for e in state["entries"]]
    written = [outputs.Output(**o) for o in state["outputs"]]

    def ended(signum, frame):
        outputs.outputs_abandon(written)
        os._exit(143)

    for n in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(n, ended)
    fates = {}
    for job, keys in state["arrays"]:
        fates.update(array_fates(job, keys))
    said = folder_texts(os.path.join(folder, "rows"))
    names = tuple(state["figures"])
    results = rows.results_read(said, names)
    out_text, messages, status = rows.rows_gather(
        entries, results, fates, names, state["experiment"], state["branches"]
    )
    series_text = ""
    if state["series"]:
        series_text = rows.series_gather(
            entries, results, folder_texts(os.path.join(folder, "series")), names,
            state["experiment"], state["branches"],
        )
    texts = [out_text] + ([series_text] if state["series"] else [])
    names = ["out"] + (["series"] if state["series"] else [])
    if state["summary"]:
        try:
            texts.append(sweep_state.summary_make(out_text))
            names.append("summary")
        except summary.SummaryError as e:
            messages.append(f"sweep.sh: {e}")
            status = 2
    for name, text in zip(names, texts):
        sweep_state.file_put(os.path.join(folder, f"{name}.csv"), text)
    if status <= 1:
        for output, text in zip(written, texts):
            if not output.hidden:
                continue
            try:
                outputs.output_write(output, sweep_state.text_bytes(text))
            except outputs.OutputError as e:
                messages.append(f"sweep.sh: cannot write {output.name}: {e}")
                status = 2
                break
    if status <= 1:
        try:
            outputs.outputs_commit(written)
        except outputs.OutputError as e:
            messages.append(f"sweep.sh: {e}")
            status = 2
    if status > 1:
        messages.append(f"sweep.sh: {state['out']} left as it was")
    sweep_state.file_put(os.path.join(folder, "gather.err"), "".join(m + "\n" for m in messages))
    sweep_state.file_put(os.path.join(folder, "gather.status"), f"{status}\n")
    return status


# ---- The sweep's side ----


def job_script(s, lines):
    """A job script of the sweep: bash, its variables set, then lines."""
    # The name in a comment line: no character of it may end the line.
    shown = grid.CONTROL.sub("?", s.out).replace("\n", "?")
    head = ["#!/usr/bin/env bash", f"# A job of scripts/sweep.sh --slurm for {shown}.", "set -u"]
    return "\n".join(head + lines) + "\n"


def task_script(s):
    with open(sweep_state.RUN_LINE) as f:
        functions = f.read()
    settings = [
        f"headless={shlex.quote(s.headless)}",
        f"series_kept={'true' if s.series else 'false'}",
        f"sweep={shlex.quote(s.folder)}",
    ]
    return job_script(s, [functions] + settings + ['slurm_task "$1"'])


def gather_script(s):
    return job_script(
        s,
        [
            f"PYTHONPATH={shlex.quote(os.path.dirname(sweep_state.PACKAGE))} exec python3 -m "
            f"blobule.slurm gather {shlex.quote(s.folder)}"
        ],
    )


def submitted(s, argv, what):
    """The job id that sbatch --parsable gives for argv; refused, every job is cancelled."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        said = (done.stdout + done.stderr).strip()
        ok = done.returncode == 0
        printed = done.stdout.strip().splitlines()
    except OSError as e:
        said, ok, printed = e.strerror or str(e), False, []
    job = printed[-1].split(";")[0] if printed else ""
    if not ok or not job.isdigit():
        slurm_cancel(s)
        sweep_state.fail(f"sbatch refused {what}: {said.splitlines()[-1] if said else ''}")
    s.slurm_jobs.append(job)
    return job


def gather_wait(s, job):
    """Waits for the gathering job, passes its messages on and returns its status."""
    status_path = os.path.join(s.folder, "gather.status")
    pause, unseen, state = 1, 0, ""
    sweep_state.progress_start(s, os.path.join(s.folder, "rows"))
    while not sweep_state.file_text(status_path).strip():
        lines = job_lines(job)
        state = job_fields(lines[0]).get("JobState", "") if lines else ""
        if state == "":
            unseen += 1
        elif state in UNENDED:
            unseen = 0
        else:
            # Ended: its status may take a moment to show on a shared file system.
            unseen += 5
        if unseen >= 30:
            break
        time.sleep(pause)
        pause = min(pause + 1, 10)
    sweep_state.progress_stop(s)
    s.slurm_jobs = []
    said = sweep_state.file_text(status_path).strip()
    if not said:
        kept = s.folder
        s.folder = ""
        how = state or "out of sight"
        sweep_state.fail(f"the gathering job {job} ended {how} without gathering; see {kept}")
    sys.stderr.write(sweep_state.file_text(os.path.join(s.folder, "gather.err")))
    status = int(said) if said.isdigit() else 2
    if status <= 1:
        names = ["out"] + (["series"] if s.series else []) + (["summary"] if s.summary else [])
        for output, name in zip(s.outputs, names):
            if not output.hidden:
                text = sweep_state.file_text(os.path.join(s.folder, f"{name}.csv"))
                try:
                    outputs.output_write(output, sweep_state.text_bytes(text))
                except outputs.OutputError as e:
                    sweep_state.fail(f"cannot write {output.name}: {e}")
            # The gathering job renamed it into place.
            output.hidden = ""
        sweep_state.closing_say(s, os.path.join(s.folder, "out.csv"))
    return status


def cpus_of(workers):
    cpus = re.sub(r"[.eE].*", "", workers.lstrip("+"))
    return cpus if cpus.isdigit() and int(cpus) >= 1 else "1"


def slurm_sweep(s, args, tasks):
    for a in args:
        if a in ("-W", "--wait") or a.startswith("--wait="):
            sweep_state.fail(f"{a}: the sweep waits for its jobs itself")
    if not all(shutil.which(c) for c in ("sbatch", "scontrol")):
        sweep_state.fail("--slurm needs Slurm's commands (sbatch, scontrol, squeue, scancel) on PATH")
    # The folder that the jobs share with this machine: beside OUT, which the nodes must see
    # (or here, for an OUT that is a device or a pipe).
    beside = os.environ.get("PWD") or os.getcwd()
    for output in s.outputs:
        if output.hidden:
            beside = os.path.dirname(output.target)
            break
    try:
        s.folder = outputs.hidden_make(beside, os.path.basename(s.out) + ".sweep", directory=True)
    except OSError as e:
        sweep_state.fail(f"cannot make a folder beside {s.out}: {outputs.reason(e)}")
    for name in ("rows", "series", "logs"):
        os.mkdir(os.path.join(s.folder, name))
    sweep_state.worlds_stage(s, os.path.join(s.folder, "worlds"))
    sweep_state.file_put(os.path.join(s.folder, "task.sh"), task_script(s))
    sweep_state.file_put(os.path.join(s.folder, "gather.sh"), gather_script(s))
    # One array job per worker count, each task asking for as many CPUs as its run has workers;
    # a branch's count is its saved world's (1 when the sweep cannot read it there).
    groups = {}
    for entry in s.entries:
        if not entry.run:
            continue
        workers = entry.fields[9] if entry.kind == "run" or entry.fields[9] else "1"
        groups.setdefault(workers, []).append(entry)
    # sbatch reads % in --output as a pattern of its own: %% is a %.
    logs = s.folder.replace("%", "%%") + "/logs"
    arrays, ids = [], []
    for workers in sorted(groups):
        members = groups[workers]
        listed = os.path.join(s.folder, f"lines.{workers}")
        sweep_state.file_put(listed, "".join(e.run + "\n" for e in members))
        array = f"--array=1-{len(members)}" + (f"%{tasks}" if tasks else "")
        job = submitted(
            s,
            ["sbatch", "--parsable", "--job-name=blobule-sweep", *args, array, "--ntasks=1",
             f"--cpus-per-task={cpus_of(workers)}", "--requeue", f"--output={logs}/%A_%a.out",
             os.path.join(s.folder, "task.sh"), listed],
            f"the lines of {workers} workers",
        )
        ids.append(job)
        arrays.append([job, [e.key for e in members]])
        sweep_state.say(
            f"sweep.sh: Slurm array job {job} runs the {len(members)} lines with workers {workers}"
        )
    state_write(s, s.folder, arrays)
    dependency = [f"--dependency=afterany:{':'.join(ids)}"] if ids else []
    job = submitted(
        s,
        ["sbatch", "--parsable", "--job-name=blobule-sweep-gather", *args, *dependency,
         "--kill-on-invalid-dep=yes", "--ntasks=1", "--cpus-per-task=1", "--requeue",
         f"--output={logs}/gather.out", os.path.join(s.folder, "gather.sh")],
        "the gathering job",
    )
    sweep_state.say(f"sweep.sh: Slurm job {job} gathers the rows into {s.out}")
    status = gather_wait(s, job)
    shutil.rmtree(s.folder, ignore_errors=True)
    s.folder = ""
    return status


def main(argv) -> int:
    if len(argv) != 2 or argv[0] != "gather":
        print("usage: python3 -m blobule.slurm gather FOLDER", file=sys.stderr)
        return 2
    return gather(argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
