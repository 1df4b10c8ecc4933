"""The scaling plot's data: each line's frames/s and its speed-up over its own one worker, the
ideal line to the most workers measured, and the tables it refuses."""

import os
import subprocess
import unittest

from blobule import scaling_plot

import helpers
from helpers import SOURCE

HEADER = "world,program,workers,frames_per_s,speedup\n"


class Data(helpers.FolderCase):
    def plot(self, text, cores=""):
        path = self.write("table.csv", text)
        return scaling_plot.main([path, self.folder] + ([cores] if cores else []))

    def script(self):
        with open(os.path.join(self.folder, "plot.gp")) as f:
            return f.read()

    def test_speed_up_is_over_each_lines_own_one_worker(self):
        # Rows out of order, a baseline first: its lines dashed, each its own speed-up.
        table = HEADER + (
            "HD,baseline,4,300,3.00\n"
            "HD,baseline,1,100,1.00\n"
            "HD,this,1,150,1.50\n"
            "HD,this,4,450,4.50\n"
            "HD,this,12,1200,12.00\n"
            "4K,baseline,1,10,1.00\n"
            "4K,this,1,20,2.00\n"
        )
        self.assertEqual(self.plot(table, "15"), 0)
        self.assertEqual(self.words("line0.dat"),
                         [["1", "100.000", "1.0000"], ["4", "300.000", "3.0000"]])
        self.assertEqual(self.words("line1.dat"), [["1", "150.000", "1.0000"],
                                                  ["4", "450.000", "3.0000"],
                                                  ["12", "1200.000", "8.0000"]])
        self.assertEqual(self.words("line3.dat"), [["1", "20.000", "1.0000"]])
        # The ideal runs to the most workers of the table.
        self.assertEqual(self.words("ideal.dat"), [["1", "1"], ["12", "12"]])
        script = self.script()
        self.assertIn('"line0.dat" using 1:2 with linespoints lw 1 dt 2 pt 6 lc 1 '
                      "title 'HD (before)'", script)
        self.assertIn('"line1.dat" using 1:2 with linespoints lw 2 pt 7 lc 1 title \'HD\'', script)
        self.assertIn('"line2.dat" using 1:3 with linespoints lw 1 dt 2 pt 6 lc 2', script)
        self.assertIn("(15 cores)", script)
        self.assertIn("one worker already runs on two threads", script)

    def test_a_line_without_its_one_worker_has_no_speed_up(self):
        self.assertEqual(self.plot(HEADER + "4K,this,2,50,1.00\n4K,this,8,150,3.00\n"), 0)
        self.assertEqual(self.words("line0.dat"),
                         [["2", "50.000", "NaN"], ["8", "150.000", "NaN"]])
        self.assertNotIn("cores)", self.script())

    def test_refusals(self):
        cases = [
            ("", "does not begin with"),
            ("workers,frames\n1,2\n", "does not begin with"),
            (HEADER, "holds no measure"),
            (HEADER + "HD,this,1\n", "line 2: 3 fields, not 5"),
            (HEADER + "HD,this,one,5,1\n", "line 2: no workers and frames/s"),
            (HEADER + "HD,this,0,5,1\n", "line 2: 0 workers at 5.0 frames/s"),
            (HEADER + "HD,this,1,nan,1\n", "line 2: 1 workers at nan frames/s"),
        ]
        for text, said in cases:
            with self.subTest(text=text):
                with self.assertRaises(scaling_plot.ScalingError) as caught:
                    scaling_plot.plot_write(self.write("table.csv", text), self.folder)
                self.assertIn(said, str(caught.exception))

    def test_the_script_draws_a_table_again_or_says_why_not(self):
        table = self.write("table.csv", HEADER + "HD,this,1,100,1.00\nHD,this,2,180,1.80\n")
        png = os.path.join(self.folder, "out.png")
        script = os.path.join(SOURCE, "scripts/scaling.sh")
        done = subprocess.run(["bash", script, "--plot", table, png], capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        other = self.write("table.csv", "frame,alive\n1,2\n")
        done = subprocess.run(["bash", script, "--plot", other, png], capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr, f"scaling.sh: {other} is not a table of scripts/scaling.sh\n")


if __name__ == "__main__":
    unittest.main()
