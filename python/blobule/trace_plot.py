"""The data and the gnuplot script of a few frames of a trace, for scripts/trace_plot.sh.

    python3 -m blobule.trace_plot TRACE.json FOLDER FIRST_FRAME LAST_FRAME

reads a trace that blobule-headless --trace wrote and writes FOLDER/plot.gp, which gnuplot runs
from FOLDER to draw a PNG on its standard output, and the data files it reads there. Above, a row
per thread: each step a box in its colour, each wait a box in the colour of its barrier, the
workers' shares that the thread ran outlined within its phase 1 and numbered where they are wide
enough, and a line where each frame begins. Below, on the same time axis, the threads of each
frame's plan and the cores the team lacked, as the trace's counters give them. Exit status 0; 3
when the trace holds no step of those frames; 2 with the reason on stderr when it cannot be read.
"""

import json
import os
import sys

# Each step and each barrier in a colour of its own: the steps saturated, the waits pale, so
# that a row reads as work and waiting at a glance.
STEP_COLOURS = {
    "phase 1": "1f77b4",
    "phase 2": "ff7f0e",
    "refresh": "2ca02c",
    "apply": "d62728",
    "cells": "9467bd",
    "count": "8c564b",
    "place": "e377c2",
    "strips": "17becf",
}
WAIT_COLOURS = {
    "wait WB": "b0b0b0",
    "wait D1": "ffe680",
    "wait C2": "b8e186",
    "wait C3": "fdd0a2",
    "wait C4": "c6dbef",
    "wait D5": "dadaeb",
}
# For a step or a wait this script does not know yet.
SPARE_COLOURS = ("bcbd22", "7f7f7f", "393b79", "637939", "8c6d31", "843c39")
# A share is numbered when its box is at least this share of the time shown.
SHARE_LABEL_MIN = 0.025


class TraceError(Exception):
    pass


class NoStep(Exception):
    """The trace holds no step of the frames asked for."""


def gnuplot_string(text: str) -> str:
    """text as a gnuplot string in single quotes, which hold anything but a quote doubled."""
    return "'" + text.replace("'", "''") + "'"


def printable(text: str) -> str:
    """A name with its control characters as "?", so that no text of the trace breaks a line."""
    return "".join("?" if ord(c) < 0x20 or ord(c) == 0x7F else c for c in str(text))


def events_read(path: str):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            root = json.load(f)
    except OSError as e:
        raise TraceError(f"cannot read {path}: {e.strerror}") from None
    except ValueError as e:
        raise TraceError(f"{path} is not a whole trace: {e}") from None
    events = root.get("traceEvents") if isinstance(root, dict) else None
    if not isinstance(events, list):
        raise TraceError(f"{path} holds no traceEvents")
    return [e for e in events if isinstance(e, dict)]


def as_int(value, default=0):
    try:
        return int(value)
    except (TypeError, ValueError):
        return default


def as_float(value, default=0.0):
    try:
        return float(value)
    except (TypeError, ValueError):
        return default


class Frames:
    """What frames first to last of a trace hold, times in ms from the first step shown."""

    def __init__(self, events, first: int, last: int):
        self.names = {}
        slices, shares, counters = [], [], {"threads": [], "cores lacking": []}
        for e in events:
            ph = e.get("ph")
            args = e.get("args") if isinstance(e.get("args"), dict) else {}
            if ph == "M" and e.get("name") == "thread_name":
                self.names[as_int(e.get("tid"))] = printable(args.get("name", ""))
            elif ph == "X":
                frame = as_int(args.get("frame"), -1)
                if not first <= frame <= last:
                    continue
                item = (as_float(e.get("ts")) / 1000, as_float(e.get("dur")) / 1000,
                        as_int(e.get("tid")), printable(e.get("name", "")), frame, args)
                (shares if e.get("cat") == "share" else slices).append(item)
            elif ph == "C" and e.get("name") in counters:
                name = e["name"]
                counters[name].append((as_float(e.get("ts")) / 1000, as_float(args.get(name))))
        if not slices:
            raise NoStep()
        self.start = min(s[0] for s in slices)
        self.end = max(s[0] + s[1] for s in slices) - self.start
        self.slices = [(ts - self.start, dur, tid, name) for ts, dur, tid, name, _, _ in slices]
        self.shares = [(ts - self.start, dur, tid, as_int(args.get("worker"), -1))
                       for ts, dur, tid, _, _, args in shares]
        self.frame_starts = {}
        for ts, _, _, _, frame, _ in slices:
            at = ts - self.start
            if frame not in self.frame_starts or at < self.frame_starts[frame]:
                self.frame_starts[frame] = at
        self.tid_max = max(max(s[2] for s in slices), max(self.names, default=0))
        self.counters = {name: self.counter_steps(values) for name, values in counters.items()}

    def counter_steps(self, values):
        """A counter over the time shown, as points of a step line: the value in force as the
        first step shown begins, each change within, and the last value carried to the end."""
        values.sort()
        points = []
        before = [v for ts, v in values if ts - self.start <= 0]
        if before:
            points.append((0.0, before[-1]))
        points += [(ts - self.start, v) for ts, v in values if 0 < ts - self.start <= self.end]
        if points:
            points.append((self.end, points[-1][1]))
        return points


def colours_of(names):
    """The colour of every step and wait named, those unknown taking the spare ones in turn."""
    colours = {}
    spare = 0
    for name in names:
        colour = STEP_COLOURS.get(name) or WAIT_COLOURS.get(name)
        if colour is None:
            colour = SPARE_COLOURS[spare % len(SPARE_COLOURS)]
            spare += 1
        colours[name] = colour
    return colours


def legend_order(names):
    """The steps and the waits of the trace, in the order a frame runs them, unknown ones last."""
    known = list(STEP_COLOURS) + list(WAIT_COLOURS)
    return sorted(set(names), key=lambda n: (known.index(n) if n in known else len(known), n))


def plot_write(frames: Frames, folder: str, first: int, last: int) -> None:
    order = legend_order(s[3] for s in frames.slices)
    colours = colours_of(order)
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    with open(path("boxes.dat"), "w") as f:
        for ts, dur, tid, name in frames.slices:
            f.write(f"{ts + dur / 2:.6f} {dur / 2:.6f} {tid} 0x{colours[name]}\n")
    with open(path("shares.dat"), "w") as f:
        for ts, dur, tid, worker in frames.shares:
            f.write(f"{ts + dur / 2:.6f} {dur / 2:.6f} {tid} {worker}\n")
    with open(path("frames.dat"), "w") as f:
        for frame in sorted(frames.frame_starts):
            f.write(f"{frames.frame_starts[frame]:.6f} {frame}\n")
    for name, file in (("threads", "threads.dat"), ("cores lacking", "lacking.dat")):
        with open(path(file), "w") as f:
            for ts, value in frames.counters[name]:
                f.write(f"{ts:.6f} {value:g}\n")

    rows_nb = frames.tid_max
    ytics = ", ".join(
        f"{gnuplot_string(frames.names.get(tid, f'thread {tid}'))} {tid}"
        for tid in range(1, rows_nb + 1))
    legend = "".join(
        f", NaN with boxes fs solid 1.0 border lc rgb '#555555' fc rgb '#{colours[n]}' "
        f"title {gnuplot_string(n)}" for n in order)
    lines = []
    for frame in sorted(frames.frame_starts):
        x = frames.frame_starts[frame]
        lines.append(f"set arrow from {x:.6f}, graph 0 to {x:.6f}, graph 1 nohead front "
                     "lc rgb '#000000' dt 2 lw 1.5")
    arrows = "\n".join(lines)
    labels = "\n".join(
        f"set label {gnuplot_string(f'frame {frame}')} at {x:.6f}, graph 1.02 left front "
        "font ',9'" for frame, x in sorted(frames.frame_starts.items()))
    share_labels = "\n".join(
        f"set label {gnuplot_string(str(worker))} at {ts + dur / 2:.6f}, {tid} center front "
        "font ',8' tc rgb '#ffffff'"
        for ts, dur, tid, worker in frames.shares
        if frames.end > 0 and dur >= SHARE_LABEL_MIN * frames.end)
    rows_h = 28 * rows_nb + 150
    counters_h = 200
    height = rows_h + counters_h
    split = counters_h / height
    lacking_shown = bool(frames.counters["cores lacking"])
    threads_shown = bool(frames.counters["threads"])
    counter_plots = []
    if threads_shown:
        counter_plots.append("'threads.dat' using 1:2 with steps lw 2 lc rgb '#1f77b4' "
                             "title 'threads'")
    if lacking_shown:
        counter_plots.append("'lacking.dat' using 1:2 axes x1y2 with steps lw 2 "
                             "lc rgb '#d62728' title 'cores lacking'")
    if not counter_plots:
        counter_plots.append("NaN notitle")
    # Tops above the largest values, so that a steady line does not hide under the frame.
    threads_top = max([v for _, v in frames.counters["threads"]], default=0) + 1
    lacking_top = max([v for _, v in frames.counters["cores lacking"]], default=0) * 1.25 or 1
    note = "" if lacking_shown else " (no window measured in these frames: no cores lacking)"
    script = f"""set terminal pngcairo size 1600,{height} font ",11" noenhanced
set output
set multiplot
set lmargin at screen 0.14
set rmargin at screen 0.93
set xrange [0:{frames.end:.6f}]

set origin 0,{split:.6f}
set size 1,{1 - split:.6f}
set bmargin 1
set tmargin 5
set format x ""
set ytics ({ytics}) nomirror
set yrange [{rows_nb} + 0.6:0.4]
set grid xtics
set key at screen 0.5, screen 0.995 center top horizontal maxcols 8 samplen 1.5
set style fill solid 1.0 border lc rgb "#555555"
{arrows}
{labels}
{share_labels}
plot "boxes.dat" using 1:3:2:(0.38):4 with boxxyerror fc rgb variable notitle, \\
     "shares.dat" using 1:($3 + 0.2):2:(0.14) with boxxyerror fs empty border lc rgb "#000000" \\
         notitle{legend}

unset label
set origin 0,0
set size 1,{split:.6f}
set tmargin 0.5
set bmargin 3.5
set format x "%g"
set xlabel "ms from the first step shown (frames {first} to {last}){note}"
set ytics auto mirror
set ylabel "threads"
set yrange [0:{threads_top:g}]
set y2tics
set y2label "cores lacking"
set y2range [0:{lacking_top:g}]
set key inside bottom left horizontal opaque
plot {", ".join(counter_plots)}
unset multiplot
"""
    with open(path("plot.gp"), "w") as f:
        f.write(script)


def main(argv) -> int:
    if len(argv) != 4:
        print("usage: python3 -m blobule.trace_plot TRACE.json FOLDER FIRST_FRAME LAST_FRAME",
              file=sys.stderr)
        return 2
    trace, folder = argv[0], argv[1]
    try:
        first, last = int(argv[2]), int(argv[3])
        frames = Frames(events_read(trace), first, last)
    except ValueError:
        print(f"frames are whole numbers, not {argv[2]} and {argv[3]}", file=sys.stderr)
        return 2
    except NoStep:
        return 3
    except TraceError as e:
        print(e, file=sys.stderr)
        return 2
    plot_write(frames, folder, first, last)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
