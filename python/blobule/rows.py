"""A sweep's rows and series gathered from what its runs sent back: a row for every entry of the
grid, in its order, whatever came back.

A run sends "R<tab>KEY<tab>STATUS<tab>RATE<tab>FIGURES<tab>MESSAGE" (run_line.sh) and, for the
series, "S<tab>KEY<tab>ROW" for each row of its --stats. A line of any other shape is no row.
The figures' names are the program's (figures.py): the sweep holds no count of its own.
"""

import dataclasses
import re

from .parameters import PARAMETERS

HEAD = ("frames",) + PARAMETERS
SHOWN_MOST = 100


@dataclasses.dataclass
class Result:
    status: str
    rate: str
    figures: str
    message: str


def csv_field(text: str) -> str:
    """Quoted only when it holds a comma, a quote or a blank."""
    if any(c in text for c in '," \t'):
        return '"' + text.replace('"', '""') + '"'
    return text


def header_of(figures, experiment: bool, branches: bool) -> str:
    header = ",".join(HEAD + ("status", "frames_per_s") + tuple(figures) + ("message",))
    if experiment:
        header = "point," + header
    if branches:
        header += ",resume,reseed"
    return header


def series_header(figures, experiment: bool, branches: bool) -> str:
    if not experiment:
        head = ("line", "seed")
    else:
        head = ("point",) + PARAMETERS + (("reseed",) if branches else ())
    return ",".join(head + ("frame",) + tuple(figures))


def figures_valid(text: str, count: int) -> bool:
    if text == "":
        return True
    values = text.split(",")
    return len(values) == count and all(re.fullmatch(r"-?[0-9]+", v) for v in values)


def results_read(text: str, figures):
    """The runs' results by key, from the R lines of text; a row holds the figures named."""
    count = len(figures)
    results = {}
    for line in text.split("\n"):
        c = line.split("\t")
        if (
            len(c) == 6
            and c[0] == "R"
            and re.fullmatch(r"[0-9]+", c[1])
            and re.fullmatch(r"[0-9]+|not_found", c[2])
            and re.fullmatch(r"([0-9]+([.][0-9]+)?)?", c[3])
            and figures_valid(c[4], count)
            and not re.search(r"[\x00-\x1f\x7f]", c[5])
        ):
            results[int(c[1])] = Result(c[2], c[3], c[4], c[5])
    return results


def shown(text: str) -> str:
    """text cut to about 100 bytes, never inside a character of UTF-8."""
    data = text.encode("utf-8", "surrogateescape")
    if len(data) <= SHOWN_MOST:
        return text
    k = SHOWN_MOST
    while k > 0 and 0x80 <= data[k] <= 0xBF:
        k -= 1
    return data[:k].decode("utf-8", "surrogateescape") + "..."


def row_of(entry, result, fate, count: int, experiment: bool, branches: bool):
    """The CSV row of entry and its status and message."""
    rate = figures = ""
    if entry.kind == "bad_line":
        status, message = "bad_line", entry.message
    elif result is not None:
        status, rate, figures = result.status, result.rate, result.figures
        message = result.message
        # The staged copy of a saved world named as the grid names it.
        if entry.staged:
            message = message.replace(entry.staged, entry.world)
    else:
        status = "lost"
        message = "no row came back" + (f": {fate}" if fate else "")
    head = (entry.point + "," if experiment else "") + ",".join(csv_field(f) for f in entry.fields)
    row = f"{head},{status},{rate},{figures or ',' * (count - 1)},{csv_field(message)}"
    if branches:
        row += f",{csv_field(entry.world)},{csv_field(entry.reseed)}"
    return row, status, message


def rows_gather(entries, results, fates, figures, experiment: bool, branches: bool):
    """OUT's text, the lines for stderr that name every run that did not end with status 0, and
    the sweep's status: 1 when there was one, else 0."""
    count = len(figures)
    rows = [header_of(figures, experiment, branches)]
    said = []
    failed = 0
    lines = set()
    for entry in entries:
        row, status, message = row_of(
            entry, results.get(entry.key), fates.get(entry.key, ""), count, experiment, branches
        )
        rows.append(row)
        lines.add(entry.line)
        name = f'sweep.sh: {entry.label} "{shown(entry.shown)}"'
        if status != "0":
            failed += 1
            how = f"status {status}" if status.isdigit() else status
            said.append(f"{name}: {how}: {message}")
        elif message:
            said.append(f"{name}: {message}")
    if failed:
        # More runs than grid lines means seed ranges, and the count is of runs.
        what = "runs" if experiment or len(entries) > len(lines) else "lines"
        said.append(
            f"sweep.sh: {failed} of {len(entries)} {what} did not run to the end with status 0"
        )
    return "".join(r + "\n" for r in rows), said, 1 if failed else 0


def series_gather(entries, results, series_text: str, figures, experiment: bool, branches: bool):
    """SERIES's text: for every run whose row has status 0, in the entries' order, each row of
    its --stats from the S lines of series_text, after its grid line's number and its seed (a
    branch's reseed); in an experiment, after its grid point and its ten arguments (and a
    branch's reseed)."""
    shape = re.compile(r"[0-9]+(,-?[0-9]+)*")
    by_key = {}
    for line in series_text.split("\n"):
        c = line.split("\t")
        if len(c) == 3 and c[0] == "S" and re.fullmatch(r"[0-9]+", c[1]):
            if c[2].count(",") == len(figures) and shape.fullmatch(c[2]):
                by_key.setdefault(int(c[1]), []).append(c[2])
    out = [series_header(figures, experiment, branches)]
    for entry in entries:
        result = results.get(entry.key)
        if result is None or result.status != "0" or entry.kind == "bad_line":
            continue
        if not experiment:
            prefix = f"{entry.line},{csv_field(entry.seed)}"
        else:
            prefix = entry.point + "," + ",".join(csv_field(f) for f in entry.fields[1:])
            if branches:
                prefix += "," + csv_field(entry.reseed)
        out += [f"{prefix},{row}" for row in by_key.get(entry.key, [])]
    return "".join(r + "\n" for r in out)
