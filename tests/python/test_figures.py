"""The figures as files name them, and as blobule-headless lists them: the --stats header it
writes, and every page that shows its columns, agree with its list."""

import os
import re
import subprocess
import tempfile
import unittest

from blobule import figures

from helpers import HEADLESS, SOURCE


class FromHeaders(unittest.TestCase):
    def test_each_kind_of_file(self):
        cases = [
            (figures.frames_figures, "frame,alive,food", ("alive", "food")),
            (figures.frames_figures, "line,seed,frame,alive,food", ("alive", "food")),
            (figures.frames_figures, "point,width,reseed,frame,weight", ("weight",)),
            (figures.frames_figures, "point,width", ()),
            (figures.sweep_figures, "frames,seed,status,frames_per_s,alive,food,message",
             ("alive", "food")),
            # A branch's rows have two columns after the message.
            (figures.sweep_figures,
             "point,frames,status,frames_per_s,alive,message,resume,reseed", ("alive",)),
            (figures.sweep_figures, "frames,status,message", ()),
            (figures.summary_figures,
             "point,frames,runs,good,alive_mean,alive_sd,alive_min,alive_max,"
             "food_eaten_mean,food_eaten_sd,food_eaten_min,food_eaten_max,failed",
             ("alive", "food_eaten")),
            # A statistic missing: no figure of the summary.
            (figures.summary_figures, "point,alive_mean,alive_sd,alive_max,failed", ()),
        ]
        for read, header, expected in cases:
            with self.subTest(header):
                self.assertEqual(read(header.split(",")), expected)

    def test_a_program_that_lists_none_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            cases = {
                "old": "#!/bin/sh\necho 'blobule-headless: unknown option --figures' >&2\nexit 2\n",
                "silent": "#!/bin/sh\nexit 0\n",
                "other": "#!/bin/sh\nprintf 'alive\\tlive cells\\n'\n",
            }
            for name, text in cases.items():
                path = os.path.join(folder, name)
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, 0o755)
                with self.subTest(name), self.assertRaises(figures.FiguresError) as refused:
                    figures.program_figures(path)
                self.assertIn(path, str(refused.exception))
            with self.assertRaises(figures.FiguresError):
                figures.program_figures(os.path.join(folder, "missing"))


@unittest.skipUnless(HEADLESS, "needs BLOBULE_HEADLESS, the program that lists the figures")
class HeldToTheProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        listed = subprocess.run([HEADLESS, "--figures"], capture_output=True, text=True,
                                check=True).stdout
        cls.listing = [tuple(line.split("\t")) for line in listed.splitlines()]
        cls.columns = figures.program_columns(HEADLESS)

    def test_the_stats_header_is_the_list(self):
        self.assertEqual(self.columns, tuple(name for name, _ in self.listing))
        with tempfile.TemporaryDirectory() as folder:
            stats = os.path.join(folder, "run.csv")
            subprocess.run([HEADLESS, "--frames", "2", "--stats", stats, "--width", "160",
                            "--height", "90"], capture_output=True, check=True)
            with open(stats) as f:
                header = f.readline().rstrip("\n").split(",")
        self.assertEqual(tuple(header), self.columns)
        self.assertEqual(figures.frames_figures(header), figures.program_figures(HEADLESS))

    def test_the_pages_table_is_the_list(self):
        with open(os.path.join(SOURCE, "docs", "headless.md"), encoding="utf-8") as f:
            page = f.read()
        section = page[page.index("## The figures"):]
        section = section[:section.index("\n## ")]
        rows = re.findall(r"^\| `([a-z_]+)` \| (.*) \|$", section, re.M)
        self.assertEqual([(name, meaning.replace("`", "")) for name, meaning in rows],
                         self.listing)

    def test_the_known_figures_are_the_programs(self):
        self.assertEqual(figures.KNOWN, figures.program_figures(HEADLESS))

    def test_a_sweep_takes_the_programs_figures_or_the_known_ones(self):
        with tempfile.TemporaryDirectory() as folder:
            # A program that names a figure otherwise, and writes the same rows.
            renamed = os.path.join(folder, "renamed")
            with open(renamed, "w") as f:
                f.write('#!/bin/sh\nif [ "$1" = --figures ]; then\n'
                        f'    "{HEADLESS}" --figures | sed "s/^alive\t/living\t/"\n'
                        f'else\n    exec "{HEADLESS}" "$@"\nfi\n')
            os.chmod(renamed, 0o755)
            with open(os.path.join(folder, "grid"), "w") as f:
                f.write("3 160 90 2 0.3 0.1 0.2 0.9 30 1 25\n")
            cases = [
                (renamed, ("living",) + figures.KNOWN[1:], "0"),
                (os.path.join(folder, "missing"), figures.KNOWN, "not_found"),
            ]
            for program, expected, status in cases:
                with self.subTest(program):
                    out = os.path.join(folder, "out.csv")
                    done = subprocess.run(
                        ["bash", os.path.join(SOURCE, "scripts", "sweep.sh"),
                         os.path.join(folder, "grid"), out, "1"],
                        env=dict(os.environ, BLOBULE_HEADLESS=program), capture_output=True,
                        text=True, timeout=120, check=False)
                    with open(out) as f:
                        header, row = f.read().splitlines()
                    header = header.split(",")
                    self.assertEqual(figures.sweep_figures(header), expected, done.stderr)
                    self.assertEqual(row.split(",")[header.index("status")], status)
                    self.assertEqual(len(row.split(",")), len(header))

    def test_every_page_that_shows_the_columns_shows_them_all(self):
        # A header shown anywhere runs through the figures in the program's order.
        shown = ",".join(figures.program_figures(HEADLESS))
        pages = [os.path.join(SOURCE, "README.md")]
        for folder in ("docs", "man"):
            pages += [os.path.join(SOURCE, folder, n)
                      for n in sorted(os.listdir(os.path.join(SOURCE, folder)))
                      if n.endswith((".md", ".in"))]
        seen = 0
        for page in pages:
            with open(page, encoding="utf-8") as f:
                for number, line in enumerate(f, start=1):
                    if re.search(r"(^|,)alive,mass_total(,|$)", line):
                        seen += 1
                        with self.subTest(f"{page}:{number}"):
                            self.assertIn("," + shown + ",", "," + line.strip() + ",")
        self.assertGreater(seen, 0)


if __name__ == "__main__":
    unittest.main()
