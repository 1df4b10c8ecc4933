"""The data and the gnuplot script of a plot of a sweep, for scripts/plot.sh.

    python3 -m blobule.plotting summary SUMMARY.csv FOLDER [FIGURE [X [BY]]]
    python3 -m blobule.plotting series SERIES.csv FOLDER [FIGURE]

write FOLDER/plot.gp, which gnuplot runs from FOLDER to draw a PNG on its standard output, and
the data files it reads there. A summary (scripts/sweep.sh --summary) is drawn as the mean and
standard deviation of FIGURE at the last frame (default: the file's first figure, alive) against
the parameter X (default: the first that varies), a line for each value of BY (default: the next
that varies; any other that varies tells the lines apart too). An experiment's series
(scripts/sweep.sh --series of an experiment) is drawn as FIGURE over the frames, a colour and a
legend entry for each grid point: the mean of its replicates, over the band from their least to
their greatest. The figures are those the file's header names. Exit status 0, or
2 with the reason on stderr.
"""

import csv
import os
import statistics
import sys

from . import summary as summary_module
from .figures import frames_figures, summary_figures
from .parameters import WORLD_PARAMETERS

PARAMETERS = summary_module.POINT_COLUMNS + ("resume",)
SERIES_PARAMETERS = WORLD_PARAMETERS


class PlotError(Exception):
    pass


def gnuplot_string(text: str) -> str:
    """text as a gnuplot string in single quotes, which hold anything but a quote doubled."""
    return "'" + text.replace("'", "''") + "'"


def as_number(text: str):
    try:
        return float(text)
    except ValueError:
        return None


def rows_read(path: str):
    with open(path, newline="", encoding="utf-8", errors="replace") as f:
        reader = csv.DictReader(f)
        rows = list(reader)
        return reader.fieldnames or [], rows


def varying(rows, columns):
    """The columns whose values differ from row to row, in the order given."""
    return [c for c in columns if len({r.get(c) for r in rows}) > 1]


def sort_key(value: str):
    n = as_number(value)
    return (0, n, "") if n is not None else (1, 0.0, value)


def head(xlabel: str, ylabel: str, title: str) -> str:
    return (
        'set terminal pngcairo size 1200,600 font ",11" noenhanced\n'
        "set output\n"
        f"set title {gnuplot_string(title)}\n"
        f"set xlabel {gnuplot_string(xlabel)}\n"
        f"set ylabel {gnuplot_string(ylabel)}\n"
        "set key outside top center horizontal\n"
        "set grid\n"
    )


def figure_chosen(figure, figures, path: str) -> str:
    """The figure asked for, or the first of the file's when none is; one of figures."""
    if not figures:
        raise PlotError(f"{path} names no figure")
    figure = figure or figures[0]
    if figure not in figures:
        raise PlotError(f"{figure} is no figure; the figures: {', '.join(figures)}")
    return figure


def summary_plot(path: str, folder: str, figure=None, x=None, by=None) -> None:
    header, rows = rows_read(path)
    figure = figure_chosen(figure, summary_figures(header), path)
    if not rows:
        raise PlotError(f"{path} holds no grid point")
    present = [c for c in PARAMETERS if c in header]
    moving = varying(rows, present)
    for name, what in ((x, "--x"), (by, "--by")):
        if name is not None and name not in present:
            raise PlotError(f"{what} {name} is no parameter of {path}; its parameters: "
                            + ", ".join(present))
    if x is None:
        if not moving:
            raise PlotError(f"no parameter varies in {path}: nothing to draw against")
        x = moving[0]
    others = [c for c in moving if c != x]
    if by is not None and by != x:
        others = [by] + [c for c in others if c != by]
    lines = {}
    for r in rows:
        label = ", ".join(f"{c}={r[c]}" for c in others)
        lines.setdefault(label, []).append(r)
    numeric_x = all(as_number(r[x]) is not None for r in rows)
    clauses = []
    xs = []
    for k, (label, members) in enumerate(lines.items()):
        members.sort(key=lambda r: sort_key(r[x]))
        name = f"{k}.dat"
        with open(os.path.join(folder, name), "w") as f:
            for i, r in enumerate(members):
                mean = r[f"{figure}_mean"]
                if mean == "":
                    continue
                sd = r[f"{figure}_sd"] or "0"
                where = r[x] if numeric_x else str(i)
                xs.append(float(where))
                f.write(f"{where} {mean} {sd}\n")
        clauses.append(
            f'"{name}" using 1:2:3 with yerrorlines lw 2 pt 7 lc {k % 8 + 1} '
            f"title {gnuplot_string(label or figure)}"
        )
    frames = sorted({r["frames"] for r in rows}, key=sort_key)
    runs = sorted({r["good"] for r in rows}, key=sort_key)
    title = (f"{figure} at frame {'/'.join(frames)}: the mean and standard deviation of "
             f"{'/'.join(runs)} runs that went well")
    script = head(x, f"{figure} at the last frame", title)
    # Values spread over decades, such as food densities, read best on a log scale.
    if numeric_x and xs and min(xs) > 0 and max(xs) / min(xs) >= 100:
        script += "set logscale x\n"
    script += "set offsets graph 0.03, graph 0.03, graph 0.05, graph 0.05\n"
    script += "plot " + ", \\\n     ".join(clauses) + "\n"
    with open(os.path.join(folder, "plot.gp"), "w") as f:
        f.write(script)


def series_plot(path: str, folder: str, figure=None) -> None:
    header, rows = rows_read(path)
    figure = figure_chosen(figure, frames_figures(header), path)
    if not rows:
        raise PlotError(f"{path} holds no frame")
    points = {}
    for r in rows:
        points.setdefault(r["point"], []).append(r)
    moving = varying(rows, [c for c in SERIES_PARAMETERS if c in header])
    clauses = []
    for k, (point, members) in enumerate(points.items()):
        frames = {}
        for r in members:
            frames.setdefault(int(r["frame"]), []).append(float(r[figure]))
        name = f"{k}.dat"
        with open(os.path.join(folder, name), "w") as f:
            for frame in sorted(frames):
                values = frames[frame]
                f.write(f"{frame} {statistics.fmean(values)} {min(values)} {max(values)}\n")
        first = members[0]
        label = f"point {point}"
        if moving:
            label += ": " + ", ".join(f"{c}={first[c]}" for c in moving)
        colour = k % 8 + 1
        clauses.append(f'"{name}" using 1:3:4 with filledcurves fs transparent solid 0.2 '
                       f"lc {colour} notitle")
        clauses.append(f'"{name}" using 1:2 with lines lw 2 lc {colour} '
                       f"title {gnuplot_string(label)}")
    title = (
        f"{figure} over the frames: the mean of each grid point's runs, in the band of their "
        "least to their greatest"
    )
    script = head("frame", figure, title)
    script += "set yrange [0:*]\n"
    script += "plot " + ", \\\n     ".join(clauses) + "\n"
    with open(os.path.join(folder, "plot.gp"), "w") as f:
        f.write(script)


def main(argv) -> int:
    try:
        if len(argv) >= 3 and argv[0] == "summary" and len(argv) <= 6:
            summary_plot(argv[1], argv[2], *[a or None for a in argv[3:]])
            return 0
        if len(argv) >= 3 and argv[0] == "series" and len(argv) <= 4:
            series_plot(argv[1], argv[2], *[a or None for a in argv[3:]])
            return 0
    except PlotError as e:
        print(e, file=sys.stderr)
        return 2
    except (KeyError, ValueError) as e:
        print(f"{argv[1]} is not as scripts/sweep.sh writes it ({e})", file=sys.stderr)
        return 2
    print("usage: python3 -m blobule.plotting summary SUMMARY.csv FOLDER [FIGURE [X [BY]]], "
          "or series SERIES.csv FOLDER [FIGURE]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
