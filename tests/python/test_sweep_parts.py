"""The sweep's parts on their own: a grid read into entries (bad lines and their words, seed
ranges, branches), rows built from what the runs sent back (quoting, lost runs, staged worlds
named as the grid names them), the series, the options for parallel, and outputs written
complete or not at all."""

import os
import socket
import stat
import unittest

from blobule import figures, grid, outputs, rows, sweep

import helpers

FIGURES = figures.KNOWN
WORLD = "160 90 2 0.3 0.1 0.2 0.9 30 1 25"


def entries_of(text, points=None):
    return grid.grid_read(text.encode("utf-8", "surrogateescape"), points)[0]


class GridLines(unittest.TestCase):
    def test_each_line_is_a_run_or_a_bad_line_that_says_why(self):
        cases = [
            # (line, kind, message, the row's first fields)
            (f"40 {WORLD}", "run", "", ["40"] + WORLD.split()),
            (f"40 160 90 007 0.3 0.1 0.2 0.9 30 1 25", "run", "",
             ["40", "160", "90", "7", "0.3", "0.1", "0.2", "0.9", "30", "1", "25"]),
            (f"-5 {WORLD}", "bad_line", "not a frame count and ten numbers (frames -5)", None),
            (f"44 160 90 2 0.3,0.1 0.1 0.2 0.9 30 1 25", "bad_line",
             "not a frame count and ten numbers (initial_food 0.3,0.1)", None),
            (f"47 {WORLD} 9", "bad_line", "not a frame count and ten numbers (12 fields)",
             ["47"] + WORLD.split()),
            ("49 16\x01\x1b 90", "bad_line", "not a frame count and ten numbers (3 fields)",
             ["49", "16??", "90"] + [""] * 8),
            (f"40 160 90 4294967296 0.3 0.1 0.2 0.9 30 1 25", "bad_line",
             "a seed is a whole number from 0 to 4294967295, or a range A..B of them, not "
             "4294967296", None),
            (f"40 160 90 5..1 0.3 0.1 0.2 0.9 30 1 25", "bad_line",
             "a seed range runs from the smaller to the larger, not 5..1", None),
            (f"40 160 90 1...3 0.3 0.1 0.2 0.9 30 1 25", "bad_line",
             "the ends of a seed range are whole numbers from 0 to 4294967295, not 1...3", None),
            ("15 resume w.world", "bad_line",
             "not a frame count, resume, a saved world and a reseed value (3 fields)",
             ["15"] + [""] * 10),
            ("10 resume sp ace.world 1", "bad_line",
             "not a frame count, resume, a saved world and a reseed value (5 fields)",
             ["10"] + [""] * 10),
            ("x resume w.world 1", "bad_line",
             "not a frame count, resume, a saved world and a reseed value (frames x)", None),
            ("15 resume w.world -1", "bad_line",
             "a reseed is a whole number from 0 to 4294967295, or a range A..B of them, not -1",
             None),
        ]
        for line, kind, message, fields in cases:
            with self.subTest(line=line):
                (entry,) = entries_of(line + "\n")
                self.assertEqual((entry.kind, entry.message), (kind, message))
                if fields is not None:
                    self.assertEqual(entry.fields, fields)
                self.assertEqual(entry.run == "", kind == "bad_line")

    def test_a_bad_branch_keeps_its_words_in_frames_resume_and_reseed(self):
        for line, world, reseed in [
            ("10 resume sp ace.world 1", "sp ace.world", "1"),
            ("15 resume w.world", "w.world", ""),
            ("15 resume", "", ""),
        ]:
            with self.subTest(line=line):
                (entry,) = entries_of(line)
                self.assertEqual((entry.world, entry.reseed), (world, reseed))

    def test_line_ends_blanks_comments_and_a_byte_order_mark(self):
        data = (b"\xef\xbb\xbf40 " + WORLD.encode() + b"\r\n# no\n\n \t41\t" + WORLD.encode()
                + b" \r42 " + WORLD.encode())
        entries, branches = grid.grid_read(data)
        self.assertFalse(branches)
        self.assertEqual([(e.line, e.fields[0]) for e in entries],
                         [(1, "40"), (4, "41"), (5, "42")])
        self.assertEqual(entries[1].shown, "41 " + WORLD)

    def test_ranges_give_a_run_a_seed_labelled_by_it(self):
        entries = entries_of(f"9 160 90 3..5 0.3 0.1 0.2 0.9 30 1 25\n9 resume w.world 8..9\n")
        self.assertEqual([e.key for e in entries], [1, 2, 3, 4, 5])
        self.assertEqual([e.label for e in entries], [
            "line 1, seed 3", "line 1, seed 4", "line 1, seed 5", "line 2, reseed 8",
            "line 2, reseed 9"])
        self.assertEqual(entries[0].run, "1 9 160 90 3 0.3 0.1 0.2 0.9 30 1 25")
        self.assertEqual(entries[4].run, "5 9 resume w.world 9")
        self.assertEqual((entries[4].world, entries[4].reseed, entries[4].seed),
                         ("w.world", "9", "9"))

    def test_an_experiment_names_its_lines_by_point(self):
        entries = entries_of(f"9 {WORLD}\n9 {WORLD}\n", {1: "1", 2: "2"})
        self.assertEqual([(e.point, e.label) for e in entries],
                         [("1", "point 1, seed 2"), ("2", "point 2, seed 2")])

    def test_no_unicode_blank_splits_a_field(self):
        # U+00A0 is no blank to the grid: the field stays whole, and is no number.
        (entry,) = entries_of(f"40 160\u00a090 2 0.3 0.1 0.2 0.9 30 1 25 7")
        self.assertEqual(entry.message, "not a frame count and ten numbers (width 160\u00a090)")


def result_line(key, status="0", rate="10.000", figures="1,2,3,4,5,6,7,8", message=""):
    return f"R\t{key}\t{status}\t{rate}\t{figures}\t{message}"


class Rows(unittest.TestCase):
    def test_fields_are_quoted_only_when_they_must_be(self):
        for text, quoted in [("plain", "plain"), ("a,b", '"a,b"'), ('say "x"', '"say ""x"""'),
                             ("a b", '"a b"'), ("a\tb", '"a\tb"'), ("w\u00f6rld", "w\u00f6rld"),
                             ("", "")]:
            with self.subTest(text=text):
                self.assertEqual(rows.csv_field(text), quoted)

    def test_what_came_back_is_a_row_only_in_its_shape(self):
        cases = [
            (result_line(1), True),
            (result_line(1, status="not_found", rate="", figures=""), True),
            (result_line(1, figures="1,2,3"), False),
            (result_line(1, figures="1,2,3,4,5,6,7,x"), False),
            (result_line(1, rate="fast"), False),
            (result_line(1, message="a\x1bb"), False),
            (result_line("x"), False),
            (result_line(1) + "\tmore", False),
        ]
        for line, kept in cases:
            with self.subTest(line=line):
                self.assertEqual(1 in rows.results_read(line + "\n", FIGURES), kept)

    def test_every_entry_has_a_row_whatever_came_back(self):
        entries = entries_of(f"9 {WORLD}\n9 15 90 2 0.3 0.1 0.2 0.9 30 1 25\nno\n9 {WORLD}\n"
                             "9 resume w.world 4\n")
        entries[4].staged = "/tmp/x/1.world"
        entries[4].fields[1:] = WORLD.split()
        said = "\n".join([
            result_line(1, message="a note, to say"),
            result_line(2, status="1", rate="", figures="", message="width 15"),
            result_line(5, status="3", rate="", figures="",
                        message="cannot open /tmp/x/1.world"),
        ])
        results = rows.results_read(said, FIGURES)
        text, messages, status = rows.rows_gather(
            entries, results, {4: "its last try, on h1, ended with status 255"}, FIGURES,
            False, True)
        self.assertEqual(status, 1)
        lines = text.splitlines()
        self.assertEqual(lines[0], rows.header_of(FIGURES, False, True))
        self.assertTrue(lines[0].endswith(",food_spawned,message,resume,reseed"))
        self.assertEqual(lines[1], f"9,{WORLD.replace(' ', ',')},0,10.000,1,2,3,4,5,6,7,8,"
                                   '"a note, to say",,')
        self.assertEqual(lines[2], "9,15,90,2,0.3,0.1,0.2,0.9,30,1,25,1,,,,,,,,,,"
                                   '"width 15",,')
        self.assertEqual(lines[3], 'no,,,,,,,,,,,bad_line,,,,,,,,,,'
                                   '"not a frame count and ten numbers (1 fields)",,')
        self.assertTrue(lines[4].endswith(
            ',lost,,,,,,,,,,"no row came back: its last try, on h1, ended with status 255",,'))
        # The staged copy is named as the grid names the world.
        self.assertTrue(lines[5].endswith(',3,,,,,,,,,,"cannot open w.world",w.world,4'), lines[5])
        self.assertEqual(messages, [
            f'sweep.sh: line 1 "9 {WORLD}": a note, to say',
            'sweep.sh: line 2 "9 15 90 2 0.3 0.1 0.2 0.9 30 1 25": status 1: width 15',
            'sweep.sh: line 3 "no": bad_line: not a frame count and ten numbers (1 fields)',
            f'sweep.sh: line 4 "9 {WORLD}": lost: no row came back: its last try, on h1, ended '
            "with status 255",
            'sweep.sh: line 5 "9 resume w.world 4": status 3: cannot open w.world',
            "sweep.sh: 4 of 5 lines did not run to the end with status 0",
        ])

    def test_a_long_line_is_cut_between_characters(self):
        text = "\u00e9" * 80
        cut = rows.shown(text)
        self.assertTrue(cut.endswith("..."))
        self.assertLessEqual(len(cut[:-3].encode()), 100)
        self.assertEqual(rows.shown("short"), "short")

    def test_the_series_keeps_whole_rows_of_runs_that_ended_well(self):
        entries = entries_of(f"3 160 90 1..2 0.3 0.1 0.2 0.9 30 1 25\n")
        said = "\n".join([result_line(1), result_line(2, status="1", rate="", figures="")])
        results = rows.results_read(said, FIGURES)
        series = "\n".join(["S\t2\t1,1,1,1,1,1,1,1,1", "S\t1\t2,2,2,2,2,2,2,2,2",
                            "S\t1\t1,1,1,1,1,1,1,1,1", "S\t1\t3,3", "S\t1\tx,3,3,3,3,3,3,3,3"])
        text = rows.series_gather(entries, results, series, FIGURES, False, False)
        self.assertEqual(text, "line,seed,frame," + ",".join(FIGURES) + "\n"
                         "1,1,2,2,2,2,2,2,2,2,2\n1,1,1,1,1,1,1,1,1,1,1\n")


class ParallelOptions(unittest.TestCase):
    def test_hosts_are_counted_and_this_machine_gets_jobs(self):
        opts, logins, hosts, remote, basefile = sweep.parallel_opts_read(
            ["--sshlogin", "4/a,:,b", "-Sc", "--basefile", "/p", "--retries", "2"], 3)
        self.assertEqual(opts, ["--sshlogin", "4/a,3/:,b", "-S", "c", "--basefile", "/p",
                                "--retries", "2"])
        self.assertEqual(logins, ["--sshlogin", "4/a,3/:,b", "-S", "c"])
        self.assertEqual((hosts, remote, basefile), (4, True, True))
        self.assertEqual(sweep.parallel_opts_read(["--eta"], 3), (["--eta"], [], 0, False, False))

    def test_a_login_option_needs_a_value(self):
        with self.assertRaises(sweep.Failure) as said:
            sweep.parallel_opts_read(["--sshlogin"], 1)
        self.assertEqual(str(said.exception), "--sshlogin needs a value")

    def test_names_reach_the_shell_as_data(self):
        command = sweep.run_command("/a;touch PWNED;b/blobule-headless", False)
        self.assertIn("'/a;touch PWNED;b/blobule-headless' false {}", command)


class Outputs(helpers.FolderCase):
    def test_a_file_is_replaced_whole_with_its_mode_through_a_link(self):
        with open(self.path("out.csv"), "w") as f:
            f.write("old\n")
        os.chmod(self.path("out.csv"), 0o640)
        os.symlink("out.csv", self.path("link.csv"))
        output = outputs.output_add(self.path("link.csv"))
        self.assertEqual(output.target, os.path.realpath(self.path("out.csv")))
        outputs.output_write(output, b"new\n")
        # Nothing is in place before the commit.
        with open(self.path("out.csv")) as f:
            self.assertEqual(f.read(), "old\n")
        outputs.outputs_commit([output])
        with open(self.path("out.csv")) as f:
            self.assertEqual(f.read(), "new\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out.csv")).st_mode), 0o640)
        self.assertTrue(os.path.islink(self.path("link.csv")))
        self.assertEqual(sorted(os.listdir(self.folder)), ["link.csv", "out.csv"])

    def test_an_abandoned_output_leaves_the_target_and_no_temporary(self):
        output = outputs.output_add(self.path("out.csv"))
        self.assertEqual(len(os.listdir(self.folder)), 1)
        outputs.output_write(output, b"rows\n")
        outputs.outputs_abandon([output])
        self.assertEqual(os.listdir(self.folder), [])

    def test_what_is_no_regular_file_is_refused_or_written_through(self):
        os.mkdir(self.path("dir"))
        os.symlink("loop", self.path("loop"))
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(self.path("sock"))
        for name, said in [
            ("dir", "it is a directory"),
            ("dir/", "it names a directory"),
            ("sock", "it is a socket"),
            ("loop", "Too many levels of symbolic links"),
            ("none/out.csv", "no directory " + self.path("none")),
        ]:
            with self.subTest(name=name):
                with self.assertRaises(outputs.OutputError) as refused:
                    outputs.output_add(self.path(name))
                self.assertEqual(str(refused.exception),
                                 f"cannot write {self.path(name)}: {said}")
        os.mkfifo(self.path("fifo"))
        through = outputs.output_add(self.path("fifo"))
        self.assertEqual(through.hidden, "")
        self.assertEqual(outputs.output_add("/dev/stdout").fd, 1)

    def test_an_output_that_is_an_input_or_another_output_is_refused(self):
        with open(self.path("grid"), "w") as f:
            f.write("9\n")
        os.link(self.path("grid"), self.path("hard"))
        cases = [
            ([self.path("hard")], [self.path("grid")],
             f"{self.path('hard')} is {self.path('grid')} itself, which is read: name another "
             "file"),
            ([self.path("a.csv"), self.path("a.csv")], [],
             f"{self.path('a.csv')} and {self.path('a.csv')} are one file: name two files"),
        ]
        for names, inputs, said in cases:
            with self.subTest(names=names):
                made = [outputs.output_add(n) for n in names]
                with self.assertRaises(outputs.OutputError) as refused:
                    outputs.outputs_check(made, inputs)
                self.assertEqual(str(refused.exception), said)
                outputs.outputs_abandon(made)
        # /dev/null takes any number of outputs.
        outputs.outputs_check([outputs.output_add("/dev/null"), outputs.output_add("/dev/null")],
                              [])

    def test_a_target_that_turned_into_a_folder_is_not_replaced(self):
        output = outputs.output_add(self.path("out.csv"))
        outputs.output_write(output, b"rows\n")
        os.mkdir(self.path("out.csv"))
        with self.assertRaises(outputs.OutputError) as refused:
            outputs.outputs_commit([output])
        self.assertEqual(str(refused.exception),
                         f"cannot write {self.path('out.csv')}: it is now a directory")
        outputs.outputs_abandon([output])
        self.assertEqual(os.listdir(self.folder), ["out.csv"])


if __name__ == "__main__":
    unittest.main()
