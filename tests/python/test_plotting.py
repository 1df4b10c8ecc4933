"""Plots of a sweep: a summary as mean and sd against a parameter, a line for each value of
another; an experiment's series as a band and a mean for each grid point; and plot.sh's
refusals."""

import os
import subprocess
import tempfile
import unittest

from blobule import plotting, summary

import helpers
from helpers import PARAMETERS, SOURCE, text_of

# Whatever figures a file's header names are those drawn: these files name fewer than a run has.
FIGURES = ("alive", "mass_total", "food")


def summary_text(points):
    """A summary of the points given as (food, resurrection, alive mean, alive sd)."""
    stats = [f"{f}_{s}" for f in FIGURES for s in ("mean", "sd", "min", "max")]
    lines = [",".join(("point",) + summary.POINT_COLUMNS + ("runs", "good") + tuple(stats)
                      + ("failed",))]
    for k, (food, resurrection, mean, sd) in enumerate(points, start=1):
        world = ["2000", "640", "360", food, "0.01", resurrection, "0.005", "30", "1", "150"]
        figures = [mean, sd, "0", "9"] + ["1", "0", "1", "1"] * (len(FIGURES) - 1)
        lines.append(",".join([str(k)] + world + ["10", "10"] + figures + [""]))
    return "\n".join(lines) + "\n"


class Data(helpers.FolderCase):
    def test_a_summary_a_line_for_each_value_of_another_parameter(self):
        path = self.write("s.csv", summary_text([
            ("0.001", "0.1", "18", "2"), ("0.001", "0.01", "10", "1.5"),
            ("0.1", "0.1", "20", ""), ("0.1", "0.01", "11", "1"),
        ]))
        # By default against the first parameter that varies, a line each value of the next.
        plotting.summary_plot(path, self.folder)
        self.assertEqual(text_of(os.path.join(self.folder, "0.dat")), "0.001 18 2\n0.1 20 0\n")
        self.assertEqual(text_of(os.path.join(self.folder, "1.dat")), "0.001 10 1.5\n0.1 11 1\n")
        script = text_of(os.path.join(self.folder, "plot.gp"))
        self.assertIn("set xlabel 'initial_food'", script)
        self.assertIn("title 'prob_resurrection=0.1'", script)
        self.assertIn("set logscale x", script)
        # Against the other, sorted by it, and another figure.
        plotting.summary_plot(path, self.folder, "mass_total", "prob_resurrection")
        self.assertEqual(text_of(os.path.join(self.folder, "0.dat")), "0.01 1 0\n0.1 1 0\n")
        self.assertIn("title 'initial_food=0.001'",
                      text_of(os.path.join(self.folder, "plot.gp")))

    def test_a_series_a_band_and_a_mean_for_each_point(self):
        head = "point," + ",".join(PARAMETERS) + ",frame," + ",".join(FIGURES)
        world = "160,90,{seed},{food},0.1,0.2,0.9,30,1,25"
        rows = []
        for point, food, runs in ((1, "0.1", ((1, 4), (2, 8))), (2, "0.3", ((1, 5), (2, 5)))):
            for seed, alive in runs:
                for frame in (1, 2):
                    rows.append(f"{point},{world.format(seed=seed, food=food)},{frame},"
                                f"{alive + frame}" + ",0" * (len(FIGURES) - 1))
        path = self.write("series.csv", head + "\n" + "\n".join(rows) + "\n")
        plotting.series_plot(path, self.folder)
        # frame, mean, least, greatest
        self.assertEqual(
            text_of(os.path.join(self.folder, "0.dat")), "1 7.0 5.0 9.0\n2 8.0 6.0 10.0\n"
        )
        self.assertEqual(
            text_of(os.path.join(self.folder, "1.dat")), "1 6.0 6.0 6.0\n2 7.0 7.0 7.0\n"
        )
        script = text_of(os.path.join(self.folder, "plot.gp"))
        self.assertIn("title 'point 1: initial_food=0.1'", script)
        self.assertEqual(script.count("filledcurves"), 2)

    def test_refusals_say_why(self):
        path = self.write("s.csv", summary_text([("0.1", "0.1", "1", "0")]))
        cases = [
            (dict(figure="cells"), "cells is no figure"),
            (dict(x="nope"), "--x nope is no parameter"),
            (dict(by="nope"), "--by nope is no parameter"),
            ({}, "no parameter varies"),
        ]
        for given, said in cases:
            with self.subTest(said):
                with self.assertRaises(plotting.PlotError) as refused:
                    plotting.summary_plot(path, self.folder, **given)
                self.assertIn(said, str(refused.exception))
        # The figures are the header's: a summary of other figures offers those, and one that
        # has none is refused.
        other = self.write("other.csv", summary_text([("0.1", "0.1", "1", "0")]).replace(
            "mass_total_", "weight_"))
        with self.assertRaises(plotting.PlotError) as refused:
            plotting.summary_plot(other, self.folder, "mass_total", "initial_food")
        self.assertIn("the figures: alive, weight, food", str(refused.exception))
        plotting.summary_plot(other, self.folder, "weight", "prob_resurrection")
        bare = self.write("bare.csv", "point,width,frame\n1,2,3\n4,5,6\n")
        with self.assertRaises(plotting.PlotError) as refused:
            plotting.series_plot(bare, self.folder)
        self.assertIn("names no figure", str(refused.exception))


class PlotScript(unittest.TestCase):
    """plot.sh with a summary: a whole PNG, or one line and status 2 with OUT as it was."""

    def test_draws_or_refuses(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "s.csv")
            with open(path, "w") as f:
                f.write(summary_text([("0.001", "0.1", "18", "2"), ("0.1", "0.1", "20", "1")]))
            stats = os.path.join(folder, "run.csv")
            with open(stats, "w") as f:
                f.write("frame,alive,mass_total,mass_max,food,eaten,resurrected,food_eaten,"
                        "food_spawned\n1,2,3,4,5,6,7,8,9\n2,2,3,4,5,6,7,8,9\n")
            out = os.path.join(folder, "out.png")

            def plot(*args):
                return subprocess.run(["bash", os.path.join(SOURCE, "scripts", "plot.sh"), *args],
                                      capture_output=True, text=True, timeout=120)

            done = plot("--figure", "food", path, out)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(out, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            with open(out, "w") as f:
                f.write("kept\n")
            for args, said in (
                (["--x", "nope", path, out], "plot.sh: --x nope is no parameter of " + path),
                ([path, stats, out], "plot.sh: " + path + " is drawn alone"),
                (["--x", "width", stats, out], "plot.sh: --figure, --x and --by are for"),
                (["--figure"], "plot.sh: --figure needs a value"),
            ):
                with self.subTest(said):
                    done = plot(*args)
                    self.assertEqual(done.returncode, 2)
                    self.assertTrue(done.stderr.startswith(said), done.stderr)
                    self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                    self.assertEqual(text_of(out), "kept\n")


if __name__ == "__main__":
    unittest.main()
