"""The ten parameters of a world, by the names the CSV header gives them, in the order a command
line takes them."""

PARAMETERS = (
    "width",
    "height",
    "seed",
    "initial_food",
    "prob_change_dir",
    "prob_resurrection",
    "prob_new_food",
    "freq",
    "workers",
    "cells",
)
# All but the seed: the world that a grid point's replicates share.
WORLD_PARAMETERS = tuple(p for p in PARAMETERS if p != "seed")
