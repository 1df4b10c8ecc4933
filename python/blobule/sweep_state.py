"""What a sweep has made so far, and what both of its ways of running the lines, GNU parallel
(sweep.py) and Slurm array jobs (slurm.py), do with it: its failures and its lines on stderr and
a terminal, the saved worlds' copies, the summary, and the texts of its files."""

import os
import subprocess
import sys
import time

from . import files, progress, summary

PACKAGE = os.path.dirname(os.path.abspath(__file__))
RUN_LINE = os.path.join(PACKAGE, "run_line.sh")


class Failure(Exception):
    """The sweep cannot go on: one line on stderr, status 2."""


class Sweep:
    """What the sweep has made so far, so that an end of any kind can undo it."""

    def __init__(self):
        # The clone the wrapper was called from, where the program is built.
        self.root = os.environ.pop("BLOBULE_ROOT", "") or os.path.dirname(os.path.dirname(PACKAGE))
        self.started = time.monotonic()
        self.outputs = []  # OUT, then SERIES and SUMMARY when asked
        self.inputs = []
        self.work = ""  # the temporary folder
        self.folder = ""  # Slurm's folder beside OUT
        self.child = None
        self.progress = None
        self.logins = []  # the options of parallel that name the hosts
        self.worlds_sent = False
        self.slurm_jobs = []
        self.out = self.series = self.summary = ""
        self.headless = ""
        self.figures = ()
        self.entries = []
        self.experiment = self.branches = False


def fail(message):
    raise Failure(message)


def say(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


# ---- What the sweep says on a terminal ----


def progress_start(s, rows_path):
    if sys.stderr.isatty():
        s.progress = progress.Progress(sum(1 for e in s.entries if e.run), rows_path)


def progress_stop(s):
    if s.progress is not None:
        s.progress.end()
        s.progress = None


def closing_say(s, out_csv):
    """On a terminal, the closing line: the runs, how many went well, the time taken and where
    each output went."""
    if not sys.stderr.isatty():
        return
    where = [f"rows in {s.out}"]
    if s.series:
        where.append(f"series in {s.series}")
    if s.summary:
        where.append(f"summary in {s.summary}")
    try:
        say(progress.closing_line(out_csv, time.monotonic() - s.started, where))
    except OSError:
        pass


# ---- The saved worlds ----


def world_arguments(s, copy):
    """The ten arguments of the saved world copy, as the program tells them (the first line of
    --describe), so that the sweep reads no byte of the file itself; [] when it cannot."""
    try:
        done = subprocess.run(
            [s.headless, "--resume", copy, "--describe"], capture_output=True, timeout=60,
            stdin=subprocess.DEVNULL,
        )
    except (OSError, subprocess.SubprocessError):
        return []
    if done.returncode != 0:
        return []
    first = done.stdout.decode("utf-8", "surrogateescape").split("\n", 1)[0]
    words = first.split()
    return words if len(words) == 10 else []


def worlds_stage(s, folder):
    """Each saved world of the runs copied once into folder, so that a world written again
    while the sweep runs changes none of its runs: each run names its copy, each entry shows
    the world's arguments, and a world that cannot be read gives its runs bad_line rows.
    Returns the copies."""
    worlds = sorted({e.run.split(" ")[3] for e in s.entries if e.kind == "branch" and e.run})
    if not worlds:
        return []
    os.makedirs(folder, exist_ok=True)
    copies = {}
    for k, world in enumerate(worlds, start=1):
        copy = os.path.join(folder, f"{k}.world")
        # Only a regular file, judged by the descriptor it is copied from: a device, a FIFO or
        # a directory would fill the disk, hang or fail halfway.
        try:
            files.regular_copy(world, copy)
        except files.SourceError as e:
            copies[world] = (None, str(e))
            continue
        except files.TargetError as e:
            fail(f"cannot copy the saved world {world} into {folder}: {e}")
        copies[world] = (copy, world_arguments(s, copy))
    for entry in s.entries:
        if entry.kind != "branch":
            continue
        frames, _, world, reseed = entry.run.split(" ")[1:]
        copy, known = copies[world]
        if copy is None:
            entry.kind = "bad_line"
            entry.message = f"cannot read the saved world {entry.world}: {known}"
            entry.run = ""
            continue
        entry.staged = copy
        entry.run = f"{entry.key} {frames} resume {copy} {reseed}"
        if known:
            entry.fields[1:] = known
    return [copy for copy, _ in copies.values() if copy is not None]


# ---- Texts and files ----


def summary_make(out_text):
    """The summary of OUT's rows, or a SummaryError that says why it cannot be made."""
    try:
        return summary.summarize(out_text)
    except summary.SummaryError as e:
        raise summary.SummaryError(f"cannot sum up the rows: {e}") from None


def text_bytes(text):
    return text.encode("utf-8", "surrogateescape")


def file_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "surrogateescape")
    except OSError:
        return ""


def file_put(path, text):
    with open(path, "wb") as f:
        f.write(text_bytes(text))
