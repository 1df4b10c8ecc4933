"""The figures of a frame, by the names blobule-headless gives them: read from the header of the
file that holds them, or asked of the program itself.

    python3 -m blobule.figures HEADLESS

prints the figures of a --stats row after the frame, comma-separated, as HEADLESS lists them, or
as KNOWN has them when HEADLESS gives none here: a sweep whose program lies on other hosts alone,
or fails, still writes its header and a row for each run. Exit status 0, or 2 for a bad command
line."""

import subprocess
import sys

# The figures for a program that cannot be asked; a test holds them to the program's list.
KNOWN = ("alive", "mass_total", "mass_max", "food", "eaten", "resurrected", "food_eaten",
         "food_spawned")


class FiguresError(Exception):
    pass


def program_columns(headless: str) -> tuple:
    """The columns of a --stats row, frame first, as `headless --figures` lists them."""
    try:
        done = subprocess.run([headless, "--figures"], capture_output=True, timeout=60, check=False,
                              encoding="utf-8", errors="replace")
    except OSError as e:
        raise FiguresError(f"cannot run {headless} --figures: {e.strerror}") from None
    except subprocess.SubprocessError as e:
        raise FiguresError(f"cannot run {headless} --figures: {e}") from None
    names = tuple(line.split("\t", 1)[0] for line in done.stdout.splitlines())
    if done.returncode != 0 or not names or names[0] != "frame":
        said = done.stderr.strip().splitlines()
        raise FiguresError(f"{headless} --figures lists no columns"
                           + (f": {said[-1]}" if said else ""))
    return names


def program_figures(headless: str) -> tuple:
    """The figures of a frame, after its number, as blobule-headless names them."""
    return program_columns(headless)[1:]


def sweep_figures_of(headless: str) -> tuple:
    """The figures a sweep's rows hold: the program's, or KNOWN when it gives none here (it is
    not on this machine, fails, or is older than --figures), and the rows take those columns."""
    try:
        return program_figures(headless)
    except FiguresError:
        return KNOWN


def after(header, column: str, end=None) -> tuple:
    """The names in header after column, up to end (or the last); () without column there."""
    header = list(header)
    if column not in header:
        return ()
    rest = header[header.index(column) + 1:]
    return tuple(rest[:rest.index(end)] if end in rest else rest)


def frames_figures(header) -> tuple:
    """The figures of a file of rows by frame (--stats, a sweep's series): the columns after
    frame."""
    return after(header, "frame")


def sweep_figures(header) -> tuple:
    """The figures of a sweep's rows: the columns after frames_per_s, before message."""
    return after(header, "frames_per_s", "message")


STATISTICS = ("mean", "sd", "min", "max")


def summary_figures(header) -> tuple:
    """The figures of a sweep's summary: those with a column for each statistic, in order."""
    columns = set(header)
    names = []
    for column in header:
        name = column.rsplit("_", 1)[0]
        if (column == f"{name}_{STATISTICS[0]}"
                and all(f"{name}_{s}" in columns for s in STATISTICS)):
            names.append(name)
    return tuple(names)


def main(argv) -> int:
    if len(argv) != 1:
        print("usage: python3 -m blobule.figures HEADLESS", file=sys.stderr)
        return 2
    print(",".join(sweep_figures_of(argv[0])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
