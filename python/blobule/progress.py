"""What a sweep says on a terminal while it runs, and when it ends.

    python3 -m blobule.progress running TOTAL ROWS
    python3 -m blobule.progress closing OUT.csv SECONDS WHERE...

The first keeps one line on stderr up to date, twice a second, until a signal ends it (it then
clears the line): how many of the TOTAL runs are done, how many went well and how many failed,
and about how long the rest will take. ROWS is where the runs' rows arrive: a file of the
runs' "R<tab>KEY<tab>STATUS..." lines, or a folder holding one such file a run (Slurm's).
The second prints the closing line: how many runs the rows of OUT.csv hold, how many went well,
the time taken and where each output went (WHERE: "rows in out.csv" and the like).
"""

import csv
import os
import signal
import sys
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


def running(total: int, rows: str) -> int:
    started = time.monotonic()
    out = sys.stderr

    def ended(signum, frame):
        out.write("\r\x1b[K")
        out.flush()
        os._exit(0)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, ended)
    while True:
        done, good = rows_counted(rows)
        out.write("\r" + progress_line(min(done, total), good, total, time.monotonic() - started))
        out.write("\x1b[K")
        out.flush()
        time.sleep(0.5)


def closing_line(rows_csv: str, seconds: float, where) -> str:
    runs = good = 0
    with open(rows_csv, newline="", encoding="utf-8", errors="replace") as f:
        for row in csv.DictReader(f):
            runs += 1
            good += row.get("status") == "0"
    return f"{PREFIX}{runs} runs, {good} good, in {duration(seconds)}; " + ", ".join(where)


def main(argv) -> int:
    if len(argv) == 3 and argv[0] == "running":
        return running(int(argv[1]), argv[2])
    if len(argv) >= 3 and argv[0] == "closing":
        print(closing_line(argv[1], float(argv[2]), argv[3:]), file=sys.stderr)
        return 0
    print(
        "usage: python3 -m blobule.progress running TOTAL ROWS, "
        "or python3 -m blobule.progress closing OUT.csv SECONDS WHERE...",
        file=sys.stderr,
    )
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
