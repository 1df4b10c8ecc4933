"""Experiments: grids of named values, read from a TOML file and expanded to a sweep's grid.

    python3 -m blobule.experiment EXPERIMENT.toml GRID POINTS

writes GRID, lines that scripts/sweep.sh runs, and POINTS, "LINE<tab>POINT" for each of them:
the grid point (numbered from 1) that the line of that number belongs to. Exit status 0, or 2
with the reason on stderr.

An experiment names each of the ten parameters with its values and gives the frames and the
replicates:

    frames = 2000
    [parameters]
    width = 640                           # a single value
    initial_food = [0.001, 0.005, 0.02]   # a list
    cells = "100..102"                    # whole numbers from 100 to 102
    prob_resurrection = "0.01:0.05:0.01"  # start:stop:step, the stop included
    ...
    [replicates]
    seeds = "1..10"                       # or a list, or one seed

or goes on from saved worlds, whose parameters they hold:

    frames = 1000
    [replicates]
    worlds = ["out/warm.world"]
    reseeds = "1..30"

The grid points are the cartesian product of the values, frames first and then the parameters
in the order of the ten arguments, the last varying fastest; each runs once a replicate.
"""

import decimal
import itertools
import sys
import tomllib

from .parameters import PARAMETERS

WHOLE = {"frames", "width", "height", "seed", "freq", "workers", "cells"}
# The largest whole value each takes: past it the program would read another value than the
# row shows (it keeps the low 32 bits of its arguments).
MOST = {"frames": 2**63 - 1, "seed": 2**32 - 1}
INT32_MOST = 2**31 - 1
SEED_MOST = 2**32 - 1
# More grid points than a sweep's grid can hold is a mistake in the file.
POINTS_MOST = 1_000_000
VALUES_MOST = 1_000_000


class ExperimentError(Exception):
    pass


def decimal_text(d: decimal.Decimal) -> str:
    """d as the shortest plain decimal: 0.010 as 0.01, 1E+1 as 10."""
    text = format(d.normalize(), "f")
    return text


def number_text(name: str, value) -> str:
    """A single value of name, as the program is handed it."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ExperimentError(f"{name} takes numbers, not {value!r}")
    if name in WHOLE:
        if isinstance(value, float):
            if not value.is_integer():
                raise ExperimentError(f"{name} takes whole numbers, not {value!r}")
            value = int(value)
        most = MOST.get(name, INT32_MOST)
        low = 0
        if not low <= value <= most:
            raise ExperimentError(f"{name} takes whole numbers from {low} to {most}, not {value}")
        return str(value)
    if value != value or value in (float("inf"), float("-inf")):
        raise ExperimentError(f"{name} takes finite numbers, not {value!r}")
    # repr is the shortest text that reads back as the same double.
    return repr(float(value)) if isinstance(value, float) else str(value)


def range_values(name: str, text: str):
    """The values of "A..B" or "start:stop:step" for name."""
    if ".." in text:
        ends = text.split("..")
        if len(ends) != 2 or not all(e.isdigit() for e in ends):
            raise ExperimentError(f"{name}: a range A..B is of whole numbers, not {text!r}")
        low, high = int(ends[0]), int(ends[1])
        if high < low:
            raise ExperimentError(
                f"{name}: a range runs from the smaller to the larger, not {text}"
            )
        if high - low + 1 > VALUES_MOST:
            raise ExperimentError(f"{name}: a range holds at most {VALUES_MOST} values, not {text}")
        return [number_text(name, v) for v in range(low, high + 1)]
    parts = text.split(":")
    try:
        if len(parts) != 3:
            raise decimal.InvalidOperation
        start, stop, step = (decimal.Decimal(p.strip()) for p in parts)
        if not all(d.is_finite() for d in (start, stop, step)):
            raise decimal.InvalidOperation
    except decimal.InvalidOperation:
        raise ExperimentError(
            f"{name}: not a number, a list, a range A..B or start:stop:step: {text!r}"
        ) from None
    if step <= 0:
        raise ExperimentError(f"{name}: the step of {text} is above 0")
    if stop < start:
        raise ExperimentError(f"{name}: {text} runs from the smaller to the larger")
    if (stop - start) / step + 1 > VALUES_MOST:
        raise ExperimentError(f"{name}: {text} holds more than {VALUES_MOST} values")
    values = []
    # Decimal steps, so that 0.1 added three times is 0.3, and the stop is reached exactly.
    v = start
    while v <= stop:
        if name in WHOLE:
            if v != v.to_integral_value():
                raise ExperimentError(f"{name} takes whole numbers, not {decimal_text(v)}")
            values.append(number_text(name, int(v)))
        else:
            values.append(decimal_text(v))
        v += step
    return values


def values_of(name: str, given):
    """The values given for name: a single number, a list of them or a range."""
    if isinstance(given, list):
        if not given:
            raise ExperimentError(f"{name}: an empty list")
        return [number_text(name, v) for v in given]
    if isinstance(given, str):
        return range_values(name, given.strip())
    return [number_text(name, given)]


def known_keys(table: dict, where: str, keys) -> None:
    for key in table:
        if key not in keys:
            raise ExperimentError(f"{where}{key} is none of {', '.join(keys)}")


def seeds_of(given):
    """Replicate seeds: a grid seed field per line ("A..B" stays one line)."""
    if isinstance(given, str):
        text = given.strip()
        ends = text.split("..")
        if len(ends) != 2 or not all(e.isdigit() for e in ends):
            raise ExperimentError(f"seeds: a range A..B of whole numbers, not {given!r}")
        low, high = int(ends[0]), int(ends[1])
        if high > SEED_MOST:
            raise ExperimentError(f"seeds: whole numbers from 0 to {SEED_MOST}, not {given}")
        if high < low:
            raise ExperimentError(f"seeds: a range runs from the smaller to the larger, not {given}")
        return [f"{low}..{high}"]
    items = given if isinstance(given, list) else [given]
    if not items:
        raise ExperimentError("seeds: an empty list")
    return [number_text("seed", s) for s in items]


def expand(experiment: dict):
    """The grid lines of an experiment and the point of each, in order: [(point, line)]."""
    known_keys(experiment, "", ("frames", "parameters", "replicates"))
    if "frames" not in experiment:
        raise ExperimentError("frames is not given")
    frames = values_of("frames", experiment["frames"])
    parameters = experiment.get("parameters", {})
    replicates = experiment.get("replicates", {})
    if not isinstance(parameters, dict) or not isinstance(replicates, dict):
        raise ExperimentError("parameters and replicates are tables ([parameters], [replicates])")
    known_keys(replicates, "replicates: ", ("seeds", "worlds", "reseeds"))
    known_keys(parameters, "parameters: ", PARAMETERS)
    if "worlds" in replicates or "reseeds" in replicates:
        return branches_expand(frames, parameters, replicates)
    if "seeds" in replicates:
        if "seed" in parameters:
            raise ExperimentError(
                "seed is given by the replicates' seeds: leave it out of parameters"
            )
        seeds = seeds_of(replicates["seeds"])
    else:
        seeds = None
    lacking = [p for p in PARAMETERS if p not in parameters and not (p == "seed" and seeds)]
    if lacking:
        raise ExperimentError("parameters lacks " + ", ".join(lacking))
    axes = [frames] + [
        ["\0seed"] if name == "seed" and seeds else values_of(name, parameters[name])
        for name in PARAMETERS
    ]
    count = 1
    for axis in axes:
        count *= len(axis)
    if count * (len(seeds) if seeds else 1) > POINTS_MOST:
        raise ExperimentError(f"more than {POINTS_MOST} runs to list")
    lines = []
    for point, values in enumerate(itertools.product(*axes), start=1):
        for seed in seeds or [None]:
            fields = [seed if v == "\0seed" else v for v in values]
            lines.append((point, " ".join(fields)))
    return lines


def branches_expand(frames, parameters, replicates):
    if parameters:
        raise ExperimentError("the parameters of a branch are its saved world's: give none")
    if "worlds" not in replicates or "reseeds" not in replicates:
        raise ExperimentError("replicates of saved worlds give both worlds and reseeds")
    worlds = replicates["worlds"]
    worlds = worlds if isinstance(worlds, list) else [worlds]
    if not worlds or not all(isinstance(w, str) and w for w in worlds):
        raise ExperimentError("worlds: the names of saved worlds")
    for w in worlds:
        if any(c.isspace() for c in w):
            raise ExperimentError(f"worlds: a name without blanks, not {w!r}")
    reseeds = seeds_of(replicates["reseeds"])
    lines = []
    for point, (f, world) in enumerate(itertools.product(frames, worlds), start=1):
        for reseed in reseeds:
            lines.append((point, f"{f} resume {world} {reseed}"))
    return lines


def read(path: str) -> dict:
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except OSError as e:
        raise ExperimentError(f"cannot read it: {e.strerror}") from None
    except tomllib.TOMLDecodeError as e:
        raise ExperimentError(f"not TOML: {e}") from None
    except UnicodeDecodeError:
        raise ExperimentError("not TOML: not UTF-8") from None


def main(argv) -> int:
    if len(argv) != 3:
        print("usage: python3 -m blobule.experiment EXPERIMENT.toml GRID POINTS", file=sys.stderr)
        return 2
    try:
        lines = expand(read(argv[0]))
    except ExperimentError as e:
        print(e, file=sys.stderr)
        return 2
    with open(argv[1], "w") as grid, open(argv[2], "w") as points:
        for number, (point, line) in enumerate(lines, start=1):
            grid.write(line + "\n")
            points.write(f"{number}\t{point}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
