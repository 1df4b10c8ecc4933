"""A sweep's grid read into entries: one for each run of a grid line (each seed of a seed range)
and one for each line that is none, which becomes a bad_line row.

A grid line is a frame count and the ten arguments, whose seed may be a range A..B, or a frame
count, "resume", a saved world and a reseed value (or range). Blank lines and lines starting
with # are skipped; a CR ends a line as LF does, and a byte-order mark at the start is no part
of the first line.
"""

import dataclasses
import re

from .parameters import PARAMETERS

BYTES_MOST = 64 << 20
SEEDS_MOST = 1_000_000
SEED_MOST = "4294967295"
NAMES = ("frames",) + PARAMETERS
# The blanks that separate fields, as awk's [[:space:]] has them: no other Unicode space.
BLANKS = re.compile(r"[ \t\n\v\f\r]+")
NUMBER = re.compile(r"[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?")
# Characters that no CSV field should hold: control characters but tab and newline.
CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


class SeedError(ValueError):
    pass


@dataclasses.dataclass
class Entry:
    key: int  # counts the entries from 1
    line: int  # the grid line's number
    kind: str  # run, branch or bad_line
    message: str  # a bad_line's reason
    label: str  # names the run in messages: "line 3, seed 7", "point 2"
    shown: str  # the line's text, blanks made spaces
    seed: str  # the seed its series rows show (a branch's reseed)
    fields: list  # the row's first 11 columns: frames and the ten arguments
    world: str = ""  # a branch's saved world, as the grid names it
    reseed: str = ""
    staged: str = ""  # the sweep's copy of that world
    point: str = ""  # an experiment's grid point
    run: str = ""  # "KEY FRAMES ARG1 ... ARG10" or "KEY FRAMES resume WORLD RESEED"; "" for none


def seed_read(text: str) -> str:
    """text as the seed that the program reads from it, when it is a whole number from 0 to
    4294967295 (leading zeros dropped); "" otherwise. Past that the program would keep the low
    32 bits, and so run another seed than the row shows."""
    if not re.fullmatch(r"[0-9]+", text):
        return ""
    text = text.lstrip("0") or "0"
    if len(text) > 10 or (len(text) == 10 and text > SEED_MOST):
        return ""
    return text


def seeds_read(text: str, what: str):
    """The seeds of a seed or reseed field (what names it): one, or each of a range A..B, as
    strings; raises SeedError with the reason otherwise."""
    if ".." not in text:
        seed = seed_read(text)
        if seed == "":
            raise SeedError(
                f"a {what} is a whole number from 0 to {SEED_MOST}, or a range A..B of them, "
                f"not {text}"
            )
        return [seed]
    ends = text.split("..")
    if len(ends) != 2 or seed_read(ends[0]) == "" or seed_read(ends[1]) == "":
        raise SeedError(
            f"the ends of a {what} range are whole numbers from 0 to {SEED_MOST}, not {text}"
        )
    low, high = int(ends[0]), int(ends[1])
    if high < low:
        raise SeedError(f"a {what} range runs from the smaller to the larger, not {text}")
    if high - low + 1 > SEEDS_MOST:
        raise SeedError(f"a {what} range holds at most {SEEDS_MOST} values, not {text}")
    return [str(s) for s in range(low, high + 1)]


def lines_of(data: bytes):
    """The lines of a grid's bytes as text (bytes that are no UTF-8 kept as surrogates), a NUL
    made a control character that shows as "?"."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    data = data.replace(b"\0", b"\x01").replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [line.decode("utf-8", "surrogateescape") for line in lines]


def field_shown(text: str) -> str:
    return CONTROL.sub("?", text)


def line_why(words) -> str:
    """Why words are not a frame count and ten numbers, or "" when they are (the seed apart)."""
    if len(words) != 11:
        return f"{len(words)} fields"
    if not re.fullmatch(r"[0-9]+", words[0]):
        return f"frames {words[0]}"
    for k in range(1, 11):
        if k != 3 and not NUMBER.fullmatch(words[k]):
            return f"{NAMES[k]} {words[k]}"
    return ""


def branch_why(words) -> str:
    if len(words) != 4:
        return f"{len(words)} fields"
    if not re.fullmatch(r"[0-9]+", words[0]):
        return f"frames {words[0]}"
    return ""


def grid_read(data: bytes, points=None):
    """The entries of a grid (points: an experiment's grid point of each line number), and
    whether a line starts from a saved world."""
    points = points or {}
    entries = []
    branches = False

    def add(number, kind, message, label, shown, seed, fields, world="", reseed=""):
        entry = Entry(
            key=len(entries) + 1,
            line=number,
            kind=kind,
            message=field_shown(message),
            label=field_shown(label),
            shown=field_shown(shown),
            seed=field_shown(seed),
            fields=[field_shown(f) for f in fields],
            world=field_shown(world),
            reseed=field_shown(reseed),
            point=points.get(number, ""),
        )
        entries.append(entry)
        return entry

    for number, text in enumerate(lines_of(data), start=1):
        text = text.strip(" \t\n\v\f\r")
        if text == "" or text.startswith("#"):
            continue
        where = f"point {points[number]}" if number in points else f"line {number}"
        words = BLANKS.split(text)
        shown = BLANKS.sub(lambda m: " " * len(m.group()), text)
        fields = (words + [""] * 11)[:11]
        if len(words) >= 2 and words[1] == "resume":
            branches = True
            why = branch_why(words)
            try:
                if why:
                    raise SeedError(
                        f"not a frame count, resume, a saved world and a reseed value ({why})"
                    )
                reseeds = seeds_read(words[3], "reseed")
            except SeedError as e:
                # Its frame count, world and reseed value in the columns meant for them, and
                # no word in an argument column.
                world = " ".join(words[2:-1]) if len(words) >= 3 else ""
                if len(words) == 3:
                    world = words[2]
                reseed = words[-1] if len(words) >= 4 else ""
                add(number, "bad_line", str(e), where, shown, "", [fields[0]] + [""] * 10,
                    world, reseed)
                continue
            for reseed in reseeds:
                label = where
                if ".." in words[3] or number in points:
                    label = f"{where}, reseed {reseed}"
                entry = add(number, "branch", "", label, shown, reseed, [fields[0]] + [""] * 10,
                            words[2], reseed)
                entry.run = f"{entry.key} {words[0]} resume {words[2]} {reseed}"
            continue
        why = line_why(words)
        try:
            if why:
                raise SeedError(f"not a frame count and ten numbers ({why})")
            seeds = seeds_read(words[3], "seed")
        except SeedError as e:
            add(number, "bad_line", str(e), where, shown, "", fields)
            continue
        for seed in seeds:
            label = where
            if ".." in words[3] or number in points:
                label = f"{where}, seed {seed}"
            run_fields = fields[:3] + [seed] + fields[4:]
            entry = add(number, "run", "", label, shown, seed, run_fields)
            entry.run = f"{entry.key} " + " ".join(run_fields)
    return entries, branches
