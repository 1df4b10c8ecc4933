"""A sweep's replicates summed up: a row for each grid point.

    python3 -m blobule.summary OUT.csv SUMMARY.csv

reads the rows of scripts/sweep.sh and writes, for each grid point (an experiment's point, or
the runs of a grid that differ only in their seed or reseed value), how many runs there were and
how many went well, and the mean, standard deviation, minimum and maximum of each figure at the
last frame over the runs that went well. The runs that did not are named in `failed`, never
averaged in. SUMMARY.csv is written as the sweep writes its outputs (docs/outputs.md): a
regular file complete or not at all, keeping its mode, owner and extended attributes; a device
or a FIFO written through; a directory, a socket or OUT.csv itself refused. Exit status 0, or 2
with one line on stderr.
"""

import csv
import io
import math
import statistics
import sys

from . import files, outputs
from .figures import STATISTICS, sweep_figures
from .parameters import WORLD_PARAMETERS

# What tells a grid point's runs apart from another point's, besides an experiment's key.
POINT_COLUMNS = ("frames",) + WORLD_PARAMETERS


class SummaryError(Exception):
    pass


def number_text(x: float) -> str:
    """A figure's statistic: whole numbers as such, others to 10 significant digits."""
    if math.isfinite(x) and x == int(x):
        return str(int(x))
    return format(x, ".10g")


def run_name(row: dict, branches: bool) -> str:
    """How the failed run of row is named: by its replicate, its status and its message."""
    name = f"reseed {row['reseed']}" if branches else f"seed {row['seed']}"
    status = row["status"]
    said = f"status {status}" if status.isdigit() else status
    if row.get("message"):
        said += f" ({row['message']})"
    return f"{name}: {said}"


def summarize(text: str) -> str:
    """The summary, as CSV, of the rows of a sweep in text."""
    reader = csv.DictReader(io.StringIO(text, newline=""))
    header = reader.fieldnames or []
    needed = set(POINT_COLUMNS + ("seed", "status", "frames_per_s", "message"))
    if not needed <= set(header):
        lacking = ", ".join(sorted(needed - set(header)))
        raise SummaryError(f"not the rows of scripts/sweep.sh (no {lacking})")
    figures = sweep_figures(header)
    if not figures:
        raise SummaryError("not the rows of scripts/sweep.sh (no figures after frames_per_s)")
    keyed = "point" in header
    branches = "resume" in header
    columns = POINT_COLUMNS + (("resume",) if branches else ())
    points = {}
    for row in reader:
        if None in row or any(v is None for v in row.values()):
            raise SummaryError(f"row {reader.line_num} has not the header's fields")
        key = row["point"] if keyed else tuple(row[c] for c in columns)
        points.setdefault(key, []).append(row)
    stats = [f"{f}_{s}" for f in figures for s in STATISTICS]
    lines = [("point",) + columns + ("runs", "good") + tuple(stats) + ("failed",)]
    for number, (key, rows) in enumerate(points.items(), start=1):
        good = [r for r in rows if r["status"] == "0"]
        measured = [r for r in good if all(r[f] != "" for f in figures)]
        cells = []
        for f in figures:
            try:
                values = [float(r[f]) for r in measured]
            except ValueError:
                raise SummaryError(f"a figure {f} that is no number at point {key}") from None
            if not values:
                cells += ["", "", "", ""]
                continue
            sd = number_text(statistics.stdev(values)) if len(values) > 1 else ""
            cells += [
                number_text(statistics.fmean(values)),
                sd,
                number_text(min(values)),
                number_text(max(values)),
            ]
        failed = "; ".join(run_name(r, branches) for r in rows if r["status"] != "0")
        first = rows[0]
        lines.append(
            [key if keyed else str(number)]
            + [first[c] for c in columns]
            + [str(len(rows)), str(len(good))]
            + cells
            + [failed]
        )
    return "".join(",".join(field_quoted(f) for f in line) + "\n" for line in lines)


# Quoted only when it holds a comma, a quote or a blank, as the sweep's rows are.
def field_quoted(field: str) -> str:
    if any(c in field for c in ',"\n\r \t'):
        return '"' + field.replace('"', '""') + '"'
    return field


def main(argv) -> int:
    if len(argv) != 2:
        print("usage: python3 -m blobule.summary OUT.csv SUMMARY.csv", file=sys.stderr)
        return 2
    source, target = argv
    try:
        fd = files.regular_open(source)
        with open(fd, encoding="utf-8", errors="surrogateescape", newline="") as f:
            text = f.read()
    except files.SourceError as e:
        print(f"summary: cannot read {source}: {e}", file=sys.stderr)
        return 2
    try:
        summary = summarize(text)
        outputs.output_replace(target, summary.encode("utf-8", "surrogateescape"), [source])
    except SummaryError as e:
        print(f"summary: {source}: {e}", file=sys.stderr)
        return 2
    except outputs.OutputError as e:
        print(f"summary: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
