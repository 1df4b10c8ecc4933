#!/usr/bin/env python3
"""usage: scripts/outputs_same.py BASELINE_HEADLESS [HEADLESS]
Whether two builds of blobule-headless write the same files, byte for byte. Runs a few one-worker
worlds (the 4K benchmark's, an odd size, the example, the smallest board and a crowded one) with
each program: a first run that saves the world, then a resumed run of more frames, and a branch of
it with --reseed. Every state, picture, stats and saved file of one program is compared with the
other's: every frame is fixed by the arguments, so a change that keeps the behaviour keeps every
byte. HEADLESS defaults to build/blobule-headless. Prints a line a world, and ends with status 1
when any file differs.
Example:
  scripts/outputs_same.py ../base/build/blobule-headless build/blobule-headless
"""

import filecmp
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The ten arguments, the frames before the save and the frames resumed.
WORLDS = [
    ("4K", "3840 2160 11 0.01 0.01 1 0.5 30 1 20000", 30, 20),
    ("odd size", "1001 503 5 0.05 0.02 0.3 0.6 30 1 800", 40, 30),
    ("example", "800 450 0 0.001 0.01 0.05 0.1 30 1 10", 150, 100),
    ("smallest", "16 9 4 0.9 1.0 3.0 1.0 30 1 60", 80, 60),
    ("crowded", "320 200 6 0.3 0.1 2.0 0.9 30 1 600", 60, 50),
]


def run(program, args):
    done = subprocess.run([program] + args, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"{program} {' '.join(args)}: status {done.returncode}\n{done.stderr}")


def outputs(folder, name):
    return [f"--{kind}" for kind in ("state", "ppm", "stats")], [
        os.path.join(folder, f"{name}.{kind}") for kind in ("state", "ppm", "stats")
    ]


def world_files(program, folder, arguments, first, resumed):
    """The files of the three runs of one world, by name."""
    words = arguments.split()
    saved = os.path.join(folder, "first.save")
    files = {"first.save": saved}
    for name, extra in (
        ("first", ["--frames", str(first), "--save", saved] + words),
        ("resumed", ["--frames", str(resumed), "--resume", saved]),
        ("branch", ["--frames", str(resumed), "--resume", saved, "--reseed", "7"]),
    ):
        options, paths = outputs(folder, name)
        given = []
        for option, path in zip(options, paths):
            given += [option, path]
            files[os.path.basename(path)] = path
        run(program, given + extra)
    return files


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("--help", "-h"):
        print(__doc__, end="")
        return 0
    if not 2 <= len(sys.argv) <= 3:
        sys.exit(__doc__.splitlines()[0])
    programs = [sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else f"{ROOT}/build/blobule-headless"]
    for program in programs:
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is not a program")
    differ = False
    with tempfile.TemporaryDirectory(prefix="blobule-same-") as scratch:
        for label, arguments, first, resumed in WORLDS:
            found = []
            for side, program in enumerate(programs):
                folder = os.path.join(scratch, f"{label}-{side}".replace(" ", "-"))
                os.mkdir(folder)
                found.append(world_files(program, folder, arguments, first, resumed))
            names = sorted(found[0])
            different = [n for n in names if not filecmp.cmp(found[0][n], found[1][n], shallow=False)]
            differ = differ or bool(different)
            verdict = "differ: " + " ".join(different) if different else "same"
            print(f"{label} ({arguments}; {first} frames, then {resumed} resumed): "
                  f"{len(names)} files {verdict}")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
