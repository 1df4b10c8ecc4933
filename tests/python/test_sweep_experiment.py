"""scripts/sweep.sh on an experiment file: rows and series keyed by grid point with a column per
parameter, the summary of its replicates, and what it says on a terminal and off one."""

import csv
import io
import os
import re
import subprocess
import unittest

from blobule import figures

import helpers
from helpers import HEADLESS, PARAMETERS, SOURCE, text_of

SWEEP = os.path.join(SOURCE, "scripts", "sweep.sh")
FIGURES = figures.program_figures(HEADLESS) if HEADLESS else ()

EXPERIMENT = """\
# Two food densities, and a board too narrow to run: its runs fail.
frames = 12
[parameters]
width = [160, 15]
height = 90
initial_food = [0.1, 0.3]
prob_change_dir = 0.1
prob_resurrection = 0.2
prob_new_food = 0.9
freq = 30
workers = 1
cells = 25
[replicates]
seeds = [1, 2]
"""


def rows_of(text):
    return list(csv.DictReader(io.StringIO(text)))


@unittest.skipUnless(HEADLESS, "needs BLOBULE_HEADLESS, the program the sweep runs")
class ExperimentSweep(helpers.FolderCase):
    def setUp(self):
        super().setUp()
        self.tmp = self.path("tmp")
        os.mkdir(self.tmp)

    def sweep(self, *args, **run):
        env = dict(os.environ, BLOBULE_HEADLESS=HEADLESS, TMPDIR=self.tmp)
        return subprocess.run(["bash", SWEEP, *args], cwd=self.folder, env=env,
                              capture_output=True, text=True, timeout=300, **run)

    def direct(self, frames, arguments):
        """The --stats rows of the same run here."""
        stats = self.path("direct.csv")
        subprocess.run([HEADLESS, "--frames", str(frames), "--stats", stats, *arguments],
                       check=True, capture_output=True, timeout=60)
        return text_of(stats).splitlines()[1:]

    def test_rows_series_and_summary_by_grid_point(self):
        with open(self.path("e.toml"), "w") as f:
            f.write(EXPERIMENT)
        done = self.sweep("--series", "series.csv", "--summary", "summary.csv", "e.toml",
                          "out.csv", "3")
        self.assertEqual(done.returncode, 1, done.stderr)
        rows = rows_of(text_of(self.path("out.csv")))
        header = text_of(self.path("out.csv")).splitlines()[0]
        self.assertTrue(header.startswith("point,frames,width,height,seed,"), header)
        # The points in the order of the product, the seeds within each.
        points = [(p, w, f) for p, (w, f) in enumerate(
            [("160", "0.1"), ("160", "0.3"), ("15", "0.1"), ("15", "0.3")], start=1)]
        self.assertEqual(len(rows), 8)
        series_expected = []
        by_point = {}
        for k, r in enumerate(rows):
            point, width, food = points[k // 2]
            seed = str(k % 2 + 1)
            arguments = [width, "90", seed, food, "0.1", "0.2", "0.9", "30", "1", "25"]
            self.assertEqual(r["point"], str(point))
            self.assertEqual([r[p] for p in PARAMETERS], arguments)
            if width == "15":
                self.assertEqual((r["status"], r["message"]), ("1", "blobule-headless: width must be at least 16, not 15"))
                self.assertIn(f'sweep.sh: point {point}, seed {seed} "12 15 90 {seed} {food} ',
                              done.stderr)
                continue
            self.assertEqual(r["status"], "0")
            stats = self.direct(12, arguments)
            self.assertEqual(",".join(r[f] for f in FIGURES), stats[-1].split(",", 1)[1])
            by_point.setdefault(point, []).append([int(v) for v in stats[-1].split(",")[1:]])
            series_expected += [f"{point},{','.join(arguments)},{line}" for line in stats]
        self.assertIn("sweep.sh: 4 of 8 runs did not run to the end", done.stderr)
        series = text_of(self.path("series.csv")).splitlines()
        self.assertEqual(series[0], "point," + ",".join(PARAMETERS) + ",frame," + ",".join(FIGURES))
        self.assertEqual(series[1:], series_expected)

        summary = rows_of(text_of(self.path("summary.csv")))
        self.assertEqual([s["point"] for s in summary], ["1", "2", "3", "4"])
        for s in summary:
            self.assertEqual(s["runs"], "2")
            if s["point"] in ("3", "4"):
                self.assertEqual(s["good"], "0")
                self.assertEqual(s["alive_mean"], "")
                why = "status 1 (blobule-headless: width must be at least 16, not 15)"
                self.assertEqual(s["failed"], f"seed 1: {why}; seed 2: {why}")
                continue
            self.assertEqual((s["good"], s["failed"]), ("2", ""))
            # Two replicates: the mean halfway, the sd their distance over the root of 2.
            for k, f in enumerate(FIGURES):
                a, b = (run[k] for run in by_point[int(s["point"])])
                self.assertAlmostEqual(float(s[f + "_mean"]), (a + b) / 2, places=6)
                self.assertAlmostEqual(float(s[f + "_sd"]), abs(a - b) / 2**0.5, places=6)
                self.assertEqual((s[f + "_min"], s[f + "_max"]), (str(min(a, b)), str(max(a, b))))

    def test_branches_of_a_saved_world(self):
        subprocess.run([HEADLESS, "--frames", "10", "--save", self.path("warm.world"), "160", "90",
                        "2", "0.3", "0.1", "0.2", "0.9", "30", "1", "25"],
                       check=True, capture_output=True, timeout=60)
        with open(self.path("b.toml"), "w") as f:
            f.write('frames = 8\n[replicates]\nworlds = ["warm.world"]\nreseeds = "4..5"\n')
        done = self.sweep("--series", "series.csv", "--summary", "summary.csv", "b.toml",
                          "out.csv", "2")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = rows_of(text_of(self.path("out.csv")))
        self.assertEqual([(r["point"], r["resume"], r["reseed"], r["seed"]) for r in rows],
                         [("1", "warm.world", "4", "2"), ("1", "warm.world", "5", "2")])
        series = text_of(self.path("series.csv")).splitlines()
        self.assertEqual(series[0], "point," + ",".join(PARAMETERS) + ",reseed,frame,"
                         + ",".join(FIGURES))
        for reseed in ("4", "5"):
            stats = self.direct(8, ["--resume", self.path("warm.world"), "--reseed", reseed])
            prefix = "1,160,90,2,0.3,0.1,0.2,0.9,30,1,25," + reseed + ","
            self.assertEqual([s[len(prefix):] for s in series if s.startswith(prefix)], stats)
        summary = rows_of(text_of(self.path("summary.csv")))
        self.assertEqual([(s["point"], s["runs"], s["good"], s["resume"]) for s in summary],
                         [("1", "2", "2", "warm.world")])

    def test_an_experiment_that_is_none_stops_the_sweep(self):
        with open(self.path("out.csv"), "w") as f:
            f.write("kept\n")
        cases = [
            ("frames = [5\n", "sweep.sh: bad.toml: not TOML: "),
            (EXPERIMENT.replace("cells = 25\n", ""), "sweep.sh: bad.toml: parameters lacks cells"),
            (EXPERIMENT.replace("height", "heigth"),
             "sweep.sh: bad.toml: parameters: heigth is none of"),
        ]
        for text, said in cases:
            with self.subTest(said):
                with open(self.path("bad.toml"), "w") as f:
                    f.write(text)
                done = self.sweep("--summary", "s.csv", "bad.toml", "out.csv")
                self.assertEqual(done.returncode, 2)
                self.assertTrue(done.stderr.startswith(said), done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertEqual(text_of(self.path("out.csv")), "kept\n")
                self.assertEqual(sorted(os.listdir(self.folder)), ["bad.toml", "out.csv", "tmp"])
                self.assertEqual(os.listdir(self.tmp), [])


class Words(unittest.TestCase):
    def test_the_progress_line_and_durations(self):
        from blobule import progress

        cases = [
            ((0, 0, 90, 3.0), "sweep.sh: 0 of 90 runs done, 0 good, 0 failed"),
            ((30, 29, 90, 10.0), "sweep.sh: 30 of 90 runs done, 29 good, 1 failed, about 20 s "
             "left"),
            ((1, 1, 61, 3.0), "sweep.sh: 1 of 61 runs done, 1 good, 0 failed, about 3 min 0 s "
             "left"),
            ((89, 89, 90, 0.1), "sweep.sh: 89 of 90 runs done, 89 good, 0 failed, about 1 s left"),
            ((90, 88, 90, 50.0), "sweep.sh: 90 of 90 runs done, 88 good, 2 failed"),
        ]
        for given, said in cases:
            with self.subTest(said):
                self.assertEqual(progress.progress_line(*given), said)
        self.assertEqual(progress.duration(7384), "2 h 3 min")


@unittest.skipUnless(HEADLESS, "needs BLOBULE_HEADLESS, the program the sweep runs")
class Talking(helpers.FolderCase):
    """One progress line and one closing line on a terminal, nothing off one."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.folder, "grid"), "w") as f:
            # Runs of a second or so, one at a time, so that the line changes as they end.
            f.write("1500 1280 720 1..3 0.05 0.02 0.1 0.5 30 1 500\n")
            f.write("5 15 90 1 0.3 0.1 0.2 0.9 30 1 25\n")
        self.env = dict(os.environ, BLOBULE_HEADLESS=HEADLESS, TMPDIR=self.folder)

    def test_progress_and_closing_lines_on_a_pty(self):
        main, sub = os.openpty()
        try:
            sweep = subprocess.Popen(
                ["bash", SWEEP, "--summary", "s.csv", "grid", "out.csv", "1"], cwd=self.folder,
                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=sub)
        finally:
            os.close(sub)
        said = b""
        while True:
            try:
                got = os.read(main, 65536)
            except OSError:  # EIO: every writer has closed the pty
                break
            if not got:
                break
            said += got
        os.close(main)
        self.assertEqual(sweep.wait(timeout=300), 1)
        text = said.decode()
        updates = [u for u in re.split(r"[\r\n]+", text.replace("\x1b[K", "")) if u]
        self.assertEqual(updates[0], "sweep.sh: 0 of 4 runs done, 0 good, 0 failed")
        during = [u for u in updates
                  if re.fullmatch(r"sweep\.sh: [1-3] of 4 runs done, [0-3] good, [01] failed, "
                                  r"about ([0-9]+ min )?[0-9]+ s left", u)]
        self.assertTrue(during, text)
        # The line cleared before anything else is said, and the closing line last.
        self.assertIn("\r\x1b[Ksweep.sh: line 2 ", text)
        self.assertRegex(updates[-1], r"^sweep\.sh: 4 runs, 3 good, in [0-9]+ (min [0-9]+ )?s; "
                         r"rows in out\.csv, summary in s\.csv$")

    def test_quiet_off_a_terminal(self):
        done = subprocess.run(["bash", SWEEP, "grid", "out.csv", "2"], cwd=self.folder,
                              env=self.env, capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.splitlines()[0][:25], 'sweep.sh: line 2 "5 15 90')
        self.assertNotIn("runs done", done.stderr)
        self.assertNotIn("rows in", done.stderr)


if __name__ == "__main__":
    unittest.main()
