"""What a sweep says on a terminal while it runs, and when it ends.

While the runs run, one line on stderr is kept up to date, twice a second: how many of the runs
are done, how many went well and how many failed, and about how long the rest will take. The
runs' rows arrive at a file of the runs' "R<tab>KEY<tab>STATUS..." lines, or at a folder holding
one such file a run (Slurm's). The closing line says how many runs the rows of OUT.csv hold, how
many went well, the time taken and where each output went.
"""

import csv
import os
import sys
import threading
import time

PREFIX = "sweep.sh: "


def duration(seconds: float) -> str:
    """seconds as a person reads them: 45 s, 3 min 20 s, 2 h 5 min."""
    s = max(0, int(round(seconds)))
    if s < 60:
        return f"{s} s"
    if s < 3600:
        return f"{s // 60} min {s % 60} s"
    return f"{s // 3600} h {s % 3600 // 60} min"


def rows_counted(path: str):
    """(done, good) of the rows at path: a file of R lines, or a folder of one-row files."""
    texts = []
    if os.path.isdir(path):
        try:
            names = os.listdir(path)
        except OSError:
            names = []
        for name in names:
            # A task writes a hidden file and renames it to its run's key once whole.
            if name[:1].isdigit():
                try:
                    with open(os.path.join(path, name), "rb") as f:
                        texts.append(f.read())
                except OSError:
                    pass
    else:
        try:
            with open(path, "rb") as f:
                texts.append(f.read())
        except OSError:
            pass
    done = good = 0
    for text in texts:
        for line in text.split(b"\n"):
            fields = line.split(b"\t")
            if len(fields) >= 3 and fields[0] == b"R":
                done += 1
                good += fields[2] == b"0"
    return done, good


def progress_line(done: int, good: int, total: int, elapsed: float) -> str:
    line = f"{PREFIX}{done} of {total} runs done, {good} good, {done - good} failed"
    if 0 < done < total:
        # Never "about 0 s": a run is still to end.
        line += f", about {duration(max(1.0, elapsed * (total - done) / done))} left"
    return line


class Progress:
    """The progress line, drawn by a thread of its own until end() clears it."""

    def __init__(self, total: int, rows: str):
        self.total, self.rows = total, rows
        self.started = time.monotonic()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.draw, daemon=True)
        self.thread.start()

    def draw(self):
        out = sys.stderr
        while not self.stop.is_set():
            done, good = rows_counted(self.rows)
            elapsed = time.monotonic() - self.started
            out.write("\r" + progress_line(min(done, self.total), good, self.total, elapsed))
            out.write("\x1b[K")
            out.flush()
            self.stop.wait(0.5)

    def end(self):
        self.stop.set()
        self.thread.join()
        sys.stderr.write("\r\x1b[K")
        sys.stderr.flush()


def closing_line(rows_csv: str, seconds: float, where) -> str:
    runs = good = 0
    with open(rows_csv, newline="", encoding="utf-8", errors="replace") as f:
        for row in csv.DictReader(f):
            runs += 1
            good += row.get("status") == "0"
    return f"{PREFIX}{runs} runs, {good} good, in {duration(seconds)}; " + ", ".join(where)
