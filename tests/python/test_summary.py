"""A sweep's summary: its figures against values computed by hand, failed runs named and not
averaged in, and a summary written complete or not at all."""

import csv
import io
import os
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

from blobule import summary

from helpers import text_of

HEAD = (
    "frames,width,height,seed,initial_food,prob_change_dir,prob_resurrection,prob_new_food,freq,"
    "workers,cells,status,frames_per_s,alive,mass_total,mass_max,food,eaten,resurrected,"
    "food_eaten,food_spawned,message"
)
WORLD = "160,90,{seed},0.3,0.1,0.2,0.9,30,1,{cells}"


def row(seed, status="0", alive="", mass="", cells=25, message="", frames=10):
    figures = f"{alive},{mass},1,1,1,1,1,1" if status == "0" else ",,,,,,,"
    rate = "100.000" if status == "0" else ""
    return (f"{frames}," + WORLD.format(seed=seed, cells=cells)
            + f",{status},{rate},{figures},{message}")


def parsed(text):
    return list(csv.DictReader(io.StringIO(text)))


class Figures(unittest.TestCase):
    def test_replicates_summed_up_by_hand(self):
        rows = [
            row(1, alive=2, mass=10),
            row(2, alive=4, mass=20),
            row(3, alive=6, mass=30),
            row(4, status="1", message='"Bad argument value"'),
            row(5, status="lost", message='"no row came back"'),
            # Another grid point: other cells.
            row(1, alive=5, mass=7, cells=30),
            row(2, status="bad_line", cells=30, message='"not a frame count"'),
        ]
        points = parsed(summary.summarize(HEAD + "\n" + "\n".join(rows) + "\n"))
        self.assertEqual(len(points), 2)
        first, second = points
        expected_first = {
            "point": "1", "frames": "10", "cells": "25", "runs": "5", "good": "3",
            "alive_mean": "4", "alive_sd": "2", "alive_min": "2", "alive_max": "6",
            "mass_total_mean": "20", "mass_total_sd": "10", "mass_total_min": "10",
            "mass_total_max": "30", "food_mean": "1", "food_sd": "0",
            "failed": "seed 4: status 1 (Bad argument value); seed 5: lost (no row came back)",
        }
        for k, v in expected_first.items():
            self.assertEqual(first[k], v, k)
        # One run that went well has no standard deviation.
        expected_second = {
            "point": "2", "cells": "30", "runs": "2", "good": "1", "alive_mean": "5",
            "alive_sd": "", "alive_min": "5", "alive_max": "5",
            "failed": "seed 2: bad_line (not a frame count)",
        }
        for k, v in expected_second.items():
            self.assertEqual(second[k], v, k)
        self.assertNotIn("seed", points[0])

    def test_an_experiments_points_and_branches(self):
        text = (
            "point," + HEAD + ",resume,reseed\n"
            + "".join(
                f"{p},{row(9, alive=a, mass=m)},w.world,{r}\n"
                for p, a, m, r in ((1, 1, 2, 1), (1, 2, 2, 2), (2, 3, 3, 1), (2, 3, 5, 2))
            )
            + "2," + row(9, status="139", message='"Segmentation fault"') + ",w.world,3\n"
        )
        points = parsed(summary.summarize(text))
        self.assertEqual([p["point"] for p in points], ["1", "2"])
        self.assertEqual([p["resume"] for p in points], ["w.world", "w.world"])
        self.assertEqual(points[0]["alive_mean"], "1.5")
        self.assertEqual(points[0]["alive_sd"], "0.7071067812")  # sqrt(1/2)
        self.assertEqual(points[1]["mass_total_sd"], "1.414213562")  # sqrt(2)
        self.assertEqual(points[1]["failed"], "reseed 3: status 139 (Segmentation fault)")

    def test_every_failed_run_leaves_its_figures_empty(self):
        points = parsed(summary.summarize(HEAD + "\n" + row(1, status="1") + "\n"))
        self.assertEqual(points[0]["good"], "0")
        self.assertEqual(points[0]["alive_mean"], "")
        self.assertEqual(points[0]["alive_sd"], "")

    def test_what_is_no_sweep_is_refused(self):
        for text in ("a,b\n1,2\n", HEAD + "\n1,2\n"):
            with self.subTest(text):
                with self.assertRaises(summary.SummaryError):
                    summary.summarize(text)


class Writing(unittest.TestCase):
    def run_summary(self, *args):
        return subprocess.run([sys.executable, "-m", "blobule.summary", *args],
                              capture_output=True, text=True, timeout=60)

    def test_complete_or_not_at_all(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "out.csv")
            with open(out, "w") as f:
                f.write(HEAD + "\n" + row(1, alive=2, mass=3) + "\n")
            target = os.path.join(folder, "summary.csv")
            with open(target, "w") as f:
                f.write("an earlier summary\n")
            os.chmod(target, 0o640)
            try:
                os.setxattr(target, "user.kept", b"yes")
                xattrs = True
            except OSError:
                xattrs = False
            done = self.run_summary(out, target)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(target) as f:
                self.assertTrue(f.read().startswith("point,frames,"))
            # Replaced, the summary keeps what the file it replaces had.
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
            if xattrs:
                self.assertEqual(os.getxattr(target, "user.kept"), b"yes")
            else:
                print("no user extended attributes here: their keeping is not checked",
                      file=sys.stderr)
            os.symlink("out.csv", os.path.join(folder, "link.csv"))
            os.mkfifo(os.path.join(folder, "fifo"))
            refused = [
                (os.path.join(folder, "link.csv"), "itself, which is read"),
                (folder, "it is a directory"),
                (folder + "/summary.csv/", "it names a directory"),
            ]
            for name, said in refused:
                with self.subTest(name):
                    done = self.run_summary(out, name)
                    self.assertEqual(done.returncode, 2)
                    self.assertIn(said, done.stderr)
                    self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
            with open(out) as f:
                self.assertTrue(f.read().startswith(HEAD))
            # A device and a FIFO are written through, as the sweep writes them.
            done = self.run_summary(out, "/dev/null")
            self.assertEqual(done.returncode, 0, done.stderr)
            read = []
            fifo = os.path.join(folder, "fifo")
            reader = threading.Thread(target=lambda: read.append(text_of(fifo)), daemon=True)
            reader.start()
            done = self.run_summary(out, fifo)
            reader.join(timeout=30)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertTrue(read and read[0].startswith("point,frames,"), read)
            # A source that is no sweep leaves the target as it was, and nothing beside it.
            with open(os.path.join(folder, "other.csv"), "w") as f:
                f.write("a,b\n")
            before = text_of(target)
            done = self.run_summary(os.path.join(folder, "other.csv"), target)
            self.assertEqual(done.returncode, 2)
            self.assertEqual(text_of(target), before)
            self.assertEqual(sorted(os.listdir(folder)),
                             ["fifo", "link.csv", "other.csv", "out.csv", "summary.csv"])


if __name__ == "__main__":
    unittest.main()
