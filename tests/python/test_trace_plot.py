"""The plot of a few frames of a trace: what each box, share, frame line and counter point drawn
is, from a small trace made by hand, and what it refuses."""

import json
import os
import unittest

from blobule import trace_plot

import helpers


def step(name, tid, ts, dur, frame, cat=None):
    cat = cat or ("wait" if name.startswith("wait ") else "step")
    return {"name": name, "cat": cat, "ph": "X", "pid": 1, "tid": tid, "ts": ts, "dur": dur,
            "args": {"frame": frame}}


def share(worker, tid, ts, dur, frame):
    return {"name": f"share {worker}", "cat": "share", "ph": "X", "pid": 1, "tid": tid,
            "ts": ts, "dur": dur, "args": {"frame": frame, "worker": worker}}


def counter(name, ts, value):
    return {"name": name, "ph": "C", "pid": 1, "tid": 1, "ts": ts, "args": {name: value}}


def thread(tid, name):
    return {"name": "thread_name", "ph": "M", "pid": 1, "tid": tid, "args": {"name": name}}


# Frames 1 to 3 of two threads, times in µs: the display (tid 1) and worker 0's thread (tid 2),
# which runs shares 0 and 2 in frame 2; every barrier waited at once in frame 2.
FRAME_2 = [
    step("phase 1", 2, 2000, 300, 2), share(0, 2, 2010, 140, 2), share(2, 2, 2150, 140, 2),
    step("wait WB", 2, 2300, 50, 2), step("wait WB", 1, 2000, 350, 2),
    step("phase 2", 1, 2350, 100, 2), step("phase 2", 2, 2350, 100, 2),
    step("wait D1", 1, 2450, 10, 2), step("wait D1", 2, 2450, 10, 2),
    step("apply", 1, 2460, 20, 2), step("wait C2", 1, 2480, 5, 2),
    step("cells", 1, 2485, 10, 2), step("wait C3", 1, 2495, 5, 2),
    step("place", 1, 2500, 10, 2), step("wait C4", 1, 2510, 5, 2),
    step("strips", 1, 2515, 80, 2), step("wait D5", 1, 2595, 5, 2),
    step("wait D5", 2, 2460, 140, 2),
]
TRACE = [thread(1, "display (crew member 0)"), thread(2, "worker 0"),
         counter("threads", 500, 2), counter("cores lacking", 900, 0.25),
         step("phase 1", 2, 1000, 300, 1), step("wait D5", 2, 1300, 200, 1),
         step("phase 2", 1, 1100, 400, 1),
         *FRAME_2,
         counter("threads", 2700, 3),
         step("phase 1", 2, 3000, 100, 3), step("phase 2", 1, 3050, 300, 3),
         counter("cores lacking", 3200, 0.5), counter("threads", 9000, 1)]


class Data(helpers.FolderCase):
    def plot(self, events, first, last):
        path = os.path.join(self.folder, "trace.json")
        with open(path, "w") as f:
            json.dump({"displayTimeUnit": "ms", "traceEvents": events}, f)
        return trace_plot.main([path, self.folder, str(first), str(last)])

    def test_every_barrier_has_a_colour_of_its_own(self):
        self.assertEqual(self.plot(TRACE, 2, 2), 0)
        boxes = self.words("boxes.dat")
        self.assertEqual(len(boxes), len([e for e in FRAME_2 if e["cat"] != "share"]))
        colour_of = {}
        for e, box in zip([e for e in FRAME_2 if e["cat"] != "share"], boxes):
            colour_of.setdefault(e["name"], set()).add(box[3])
            # The middle and half the length, in ms from the first step shown, on its row.
            self.assertAlmostEqual(float(box[0]), (e["ts"] - 2000 + e["dur"] / 2) / 1000)
            self.assertAlmostEqual(float(box[1]), e["dur"] / 2000)
            self.assertEqual(int(box[2]), e["tid"])
        # One colour a name, and no two names alike: each wait tells its barrier.
        self.assertTrue(all(len(c) == 1 for c in colour_of.values()), colour_of)
        self.assertEqual(len({c.pop() for c in colour_of.values()}), len(colour_of))
        self.assertEqual(len([n for n in colour_of if n.startswith("wait ")]), 6)
        with open(os.path.join(self.folder, "plot.gp")) as f:
            script = f.read()
        for name in colour_of:
            self.assertIn(f"title '{name}'", script)

    def test_shares_sit_on_the_row_of_the_thread_that_ran_them(self):
        self.assertEqual(self.plot(TRACE, 1, 3), 0)
        self.assertEqual(self.words("shares.dat"),
                         [["1.080000", "0.070000", "2", "0"], ["1.220000", "0.070000", "2", "2"]])
        with open(os.path.join(self.folder, "plot.gp")) as f:
            script = f.read()
        # Wide enough to be numbered on the row.
        self.assertIn("set label '2' at 1.220000, 2 center", script)

    def test_frames_begin_at_their_first_step_and_others_are_left_out(self):
        self.assertEqual(self.plot(TRACE, 2, 3), 0)
        self.assertEqual(self.words("frames.dat"), [["0.000000", "2"], ["1.000000", "3"]])
        self.assertTrue(all(float(b[0]) >= 0 for b in self.words("boxes.dat")))
        self.assertEqual(len(self.words("boxes.dat")),
                         len([e for e in FRAME_2 if e["cat"] != "share"]) + 2)

    def test_counters_carry_the_value_in_force_across_the_frames(self):
        table = [
            # frames, threads points, cores lacking points
            # A change after the last step shown is not drawn.
            ((2, 2), [["0.000000", "2"], ["0.600000", "2"]],
             [["0.000000", "0.25"], ["0.600000", "0.25"]]),
            ((1, 3), [["0.000000", "2"], ["1.700000", "3"], ["2.350000", "3"]],
             [["0.000000", "0.25"], ["2.200000", "0.5"], ["2.350000", "0.5"]]),
        ]
        for frames, threads, lacking in table:
            with self.subTest(frames=frames):
                self.assertEqual(self.plot(TRACE, *frames), 0)
                self.assertEqual(self.words("threads.dat"), threads)
                self.assertEqual(self.words("lacking.dat"), lacking)

    def test_frames_without_a_window_say_so(self):
        events = [e for e in TRACE if e.get("name") != "cores lacking"]
        self.assertEqual(self.plot(events, 2, 2), 0)
        self.assertEqual(self.words("lacking.dat"), [])
        with open(os.path.join(self.folder, "plot.gp")) as f:
            self.assertIn("no window measured in these frames", f.read())

    def test_refusals(self):
        self.assertEqual(self.plot(TRACE, 4, 9), 3)
        self.assertEqual(self.plot([share(0, 2, 10, 10, 1)], 1, 1), 3)  # shares alone
        path = os.path.join(self.folder, "cut.json")
        with open(path, "w") as f:
            f.write('{"traceEvents":[{"name":"phase 1"')
        self.assertEqual(trace_plot.main([path, self.folder, "1", "3"]), 2)
        self.assertEqual(trace_plot.main([path + ".none", self.folder, "1", "3"]), 2)


if __name__ == "__main__":
    unittest.main()
