"""The data and the gnuplot script of the scaling plot, for scripts/scaling.sh.

    python3 -m blobule.scaling_plot SCALING.csv FOLDER [CORES]

reads the table scripts/scaling.sh writes (world,program,workers,frames_per_s,speedup) and writes
FOLDER/plot.gp, which gnuplot runs from FOLDER to draw a PNG on its standard output, and the data
files it reads there: on the left frames/s against the workers, on the right each line's speed-up
over its own one worker against the ideal, where W workers run W times as fast. One worker
already runs on two threads, its own and the display thread, which the plot says. Exit status 0,
or 2 with the reason on stderr.
"""

import csv
import os
import sys

HEADER = ["world", "program", "workers", "frames_per_s", "speedup"]
NOTE = ("one worker already runs on two threads: its own, and the display thread, which takes "
        "part in phase 2 and draws with it")


class ScalingError(Exception):
    pass


def gnuplot_string(text: str) -> str:
    """text as a gnuplot string in single quotes, which hold anything but a quote doubled."""
    return "'" + text.replace("'", "''") + "'"


def lines_read(path: str):
    """The table's lines, one for each world and program in the order they first come, each a
    list of (workers, frames/s) in the order of the workers."""
    try:
        with open(path, newline="", encoding="utf-8", errors="replace") as f:
            rows = list(csv.reader(f))
    except OSError as e:
        raise ScalingError(f"cannot read {path}: {e.strerror}") from None
    if not rows or rows[0] != HEADER:
        raise ScalingError(f"{path} does not begin with {','.join(HEADER)}")
    lines = {}
    for n, row in enumerate(rows[1:], start=2):
        if len(row) != len(HEADER):
            raise ScalingError(f"{path}, line {n}: {len(row)} fields, not {len(HEADER)}")
        try:
            workers, rate = int(row[2]), float(row[3])
        except ValueError:
            raise ScalingError(f"{path}, line {n}: no workers and frames/s in {row}") from None
        if workers < 1 or not rate > 0:
            raise ScalingError(f"{path}, line {n}: {workers} workers at {rate} frames/s")
        lines.setdefault((row[0], row[1]), []).append((workers, rate))
    if not lines:
        raise ScalingError(f"{path} holds no measure")
    for points in lines.values():
        points.sort()
    return lines


def plot_write(path: str, folder: str, cores: str = "") -> None:
    lines = lines_read(path)
    worlds = list(dict.fromkeys(world for world, _ in lines))
    programs = list(dict.fromkeys(program for _, program in lines))
    workers_max = max(w for points in lines.values() for w, _ in points)
    rate_clauses, speed_clauses = [], []
    for k, ((world, program), points) in enumerate(lines.items()):
        name = f"line{k}.dat"
        # A line without its one worker has no speed-up of its own.
        one = dict(points).get(1)
        with open(os.path.join(folder, name), "w") as f:
            for workers, rate in points:
                speedup = f"{rate / one:.4f}" if one else "NaN"
                f.write(f"{workers} {rate:.3f} {speedup}\n")
        colour = worlds.index(world) + 1
        before = len(programs) == 2 and program == programs[0]
        style = "lw 1 dt 2 pt 6" if before else "lw 2 pt 7"
        title = world + (" (before)" if before else "")
        rate_clauses.append(f'"{name}" using 1:2 with linespoints {style} lc {colour} '
                            f"title {gnuplot_string(title)}")
        speed_clauses.append(f'"{name}" using 1:3 with linespoints {style} lc {colour} notitle')
    with open(os.path.join(folder, "ideal.dat"), "w") as f:
        f.write(f"1 1\n{workers_max} {workers_max}\n")
    speed_clauses.insert(0, '"ideal.dat" using 1:2 with lines lw 2 dt 3 lc rgb "#888888" '
                            "title 'ideal: W workers, W times one'")
    on = f" ({cores} cores)" if cores else ""
    script = f"""set terminal pngcairo size 1400,620 font ",11" noenhanced
set output
set multiplot layout 1,2 title {gnuplot_string(f"blobule-headless against the workers{on}")}
set grid
set xlabel "workers"
set logscale xy 2
set ylabel "frames/s"
set key bottom right
set bmargin 6
set label 1 {gnuplot_string(NOTE)} at screen 0.5, screen 0.03 center
plot {", ".join(rate_clauses)}
unset label 1
unset logscale
set xrange [0:{workers_max + 1}]
set yrange [0:{workers_max + 1}]
set ylabel "speed-up over its own 1 worker"
plot {", ".join(speed_clauses)}
unset multiplot
"""
    with open(os.path.join(folder, "plot.gp"), "w") as f:
        f.write(script)


def main(argv) -> int:
    if not 2 <= len(argv) <= 3:
        print("usage: python3 -m blobule.scaling_plot SCALING.csv FOLDER [CORES]",
              file=sys.stderr)
        return 2
    try:
        plot_write(*argv)
    except ScalingError as e:
        print(e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
