"""An experiment's expansion into grid lines, against a table of cases."""

import os
import subprocess
import sys
import tempfile
import unittest

from blobule import experiment

WORLD = {
    "width": 160,
    "height": 90,
    "initial_food": 0.3,
    "prob_change_dir": 0.1,
    "prob_resurrection": 0.2,
    "prob_new_food": 0.9,
    "freq": 30,
    "workers": 1,
    "cells": 25,
}


def with_(**changes):
    parameters = dict(WORLD, **changes)
    return {k: v for k, v in parameters.items() if v is not None}


class Expansion(unittest.TestCase):
    def test_the_cartesian_product_of_the_values(self):
        cases = [
            (
                "one value each, a seed in the parameters",
                {"frames": 10, "parameters": with_(seed=7)},
                [(1, "10 160 90 7 0.3 0.1 0.2 0.9 30 1 25")],
            ),
            (
                "a list and a seed range of replicates: one line a point",
                {
                    "frames": 10,
                    "parameters": with_(initial_food=[0.1, 0.25]),
                    "replicates": {"seeds": "1..10"},
                },
                [
                    (1, "10 160 90 1..10 0.1 0.1 0.2 0.9 30 1 25"),
                    (2, "10 160 90 1..10 0.25 0.1 0.2 0.9 30 1 25"),
                ],
            ),
            (
                "a list of seeds: a line a seed, one point",
                {"frames": 5, "parameters": with_(), "replicates": {"seeds": [3, 9]}},
                [
                    (1, "5 160 90 3 0.3 0.1 0.2 0.9 30 1 25"),
                    (1, "5 160 90 9 0.3 0.1 0.2 0.9 30 1 25"),
                ],
            ),
            (
                "decimal steps, the stop included and reached exactly",
                {"frames": 5, "parameters": with_(seed=1, prob_resurrection="0.1:0.3:0.1")},
                [
                    (1, "5 160 90 1 0.3 0.1 0.1 0.9 30 1 25"),
                    (2, "5 160 90 1 0.3 0.1 0.2 0.9 30 1 25"),
                    (3, "5 160 90 1 0.3 0.1 0.3 0.9 30 1 25"),
                ],
            ),
            (
                "a step that overshoots the stop stops short of it",
                {"frames": 5, "parameters": with_(seed=1, prob_new_food="0.5:1:0.3")},
                [
                    (1, "5 160 90 1 0.3 0.1 0.2 0.5 30 1 25"),
                    (2, "5 160 90 1 0.3 0.1 0.2 0.8 30 1 25"),
                ],
            ),
            (
                "a whole range, the frames first and the last parameter fastest",
                {"frames": [5, 6], "parameters": with_(seed=1, cells="25..26")},
                [
                    (1, "5 160 90 1 0.3 0.1 0.2 0.9 30 1 25"),
                    (2, "5 160 90 1 0.3 0.1 0.2 0.9 30 1 26"),
                    (3, "6 160 90 1 0.3 0.1 0.2 0.9 30 1 25"),
                    (4, "6 160 90 1 0.3 0.1 0.2 0.9 30 1 26"),
                ],
            ),
            (
                "a whole parameter in decimal steps, and whole floats",
                {"frames": 5.0, "parameters": with_(seed=1, width="160:200:20.0")},
                [
                    (1, "5 160 90 1 0.3 0.1 0.2 0.9 30 1 25"),
                    (2, "5 180 90 1 0.3 0.1 0.2 0.9 30 1 25"),
                    (3, "5 200 90 1 0.3 0.1 0.2 0.9 30 1 25"),
                ],
            ),
            (
                "branches of saved worlds",
                {"frames": 20, "replicates": {"worlds": ["a.world", "b.world"], "reseeds": "1..3"}},
                [(1, "20 resume a.world 1..3"), (2, "20 resume b.world 1..3")],
            ),
            (
                "a list of reseeds of one world",
                {"frames": 20, "replicates": {"worlds": "a.world", "reseeds": [4, 5]}},
                [(1, "20 resume a.world 4"), (1, "20 resume a.world 5")],
            ),
        ]
        for name, given, lines in cases:
            with self.subTest(name):
                self.assertEqual(experiment.expand(given), lines)

    def test_what_is_refused_says_why(self):
        cases = [
            ({"parameters": with_(seed=1)}, "frames is not given"),
            ({"frames": 5, "parameters": with_()}, "parameters lacks seed"),
            ({"frames": 5, "parameters": with_(cells=None, seed=1)}, "parameters lacks cells"),
            (
                {"frames": 5, "parameters": dict(with_(seed=1), prob_resurection=0.1)},
                "parameters: prob_resurection is none of width, height, seed,",
            ),
            ({"frames": 5, "parametres": with_(seed=1)}, "parametres is none of frames"),
            (
                {"frames": 5, "parameters": with_(seed=1), "replicates": {"seeds": "1..3"}},
                "seed is given by the replicates' seeds",
            ),
            ({"frames": 5, "parameters": with_(seed=1, width=160.5)}, "width takes whole numbers"),
            ({"frames": 5, "parameters": with_(seed=1, width=True)}, "width takes numbers"),
            (
                {"frames": 5, "parameters": with_(seed=4294967296)},
                "seed takes whole numbers from 0",
            ),
            ({"frames": 5, "parameters": with_(seed=1, cells=[])}, "cells: an empty list"),
            ({"frames": 5, "parameters": with_(seed=1, cells="30..25")}, "from the smaller"),
            ({"frames": 5, "parameters": with_(seed=1, freq="1e3")}, "not a number, a list"),
            ({"frames": 5, "parameters": with_(seed=1, initial_food="0:1:0")}, "step of 0:1:0"),
            (
                {"frames": 5, "parameters": with_(seed=1, width="16:20:0.5")},
                "whole numbers, not 16.5",
            ),
            (
                {"frames": 5, "parameters": with_(), "replicates": {"seeds": "1..4294967296"}},
                "seeds: whole numbers from 0 to 4294967295",
            ),
            (
                {"frames": 5, "replicates": {"worlds": "a.world"}},
                "give both worlds and reseeds",
            ),
            (
                {"frames": 5, "parameters": with_(seed=1),
                 "replicates": {"worlds": "a.world", "reseeds": 1}},
                "the parameters of a branch are its saved world's",
            ),
            (
                {"frames": 5, "replicates": {"worlds": "sp ace.world", "reseeds": 1}},
                "a name without blanks",
            ),
            (
                {
                    "frames": 5,
                    "parameters": with_(seed="1..1000", cells="1..1000", width="16..1000"),
                },
                "more than 1000000 runs",
            ),
        ]
        for given, said in cases:
            with self.subTest(said):
                with self.assertRaises(experiment.ExperimentError) as refused:
                    experiment.expand(given)
                self.assertIn(said, str(refused.exception))


class Command(unittest.TestCase):
    def test_writes_the_grid_and_its_points_or_one_line_and_status_2(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "e.toml")
            grid, points = os.path.join(folder, "grid"), os.path.join(folder, "points")
            with open(path, "w") as f:
                f.write(
                    "frames = 5\n[parameters]\nwidth = 160\nheight = 90\n"
                    "initial_food = [0.1, 0.2]\nprob_change_dir = 0.1\nprob_resurrection = 0.2\n"
                    "prob_new_food = 0.9\nfreq = 30\nworkers = 1\ncells = 25\n"
                    "[replicates]\nseeds = [1, 2]\n"
                )
            done = subprocess.run([sys.executable, "-m", "blobule.experiment", path, grid, points])
            self.assertEqual(done.returncode, 0)
            with open(grid) as f:
                self.assertEqual(f.read().splitlines(), [
                    "5 160 90 1 0.1 0.1 0.2 0.9 30 1 25",
                    "5 160 90 2 0.1 0.1 0.2 0.9 30 1 25",
                    "5 160 90 1 0.2 0.1 0.2 0.9 30 1 25",
                    "5 160 90 2 0.2 0.1 0.2 0.9 30 1 25",
                ])
            with open(points) as f:
                self.assertEqual(f.read(), "1\t1\n2\t1\n3\t2\n4\t2\n")
            with open(path, "w") as f:
                f.write("frames = [5\n")
            done = subprocess.run(
                [sys.executable, "-m", "blobule.experiment", path, grid, points],
                capture_output=True, text=True,
            )
            self.assertEqual(done.returncode, 2)
            self.assertTrue(done.stderr.startswith("not TOML: "), done.stderr)
            self.assertEqual(done.stderr.count("\n"), 1, done.stderr)


if __name__ == "__main__":
    unittest.main()
