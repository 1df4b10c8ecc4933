"""What the package's tests share: the source tree and the program under test as ctest names
them, the parameters' names, a file's text, and a test case with a scratch folder of its own."""

import os
import tempfile
import unittest

SOURCE = os.environ.get("BLOBULE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
HEADLESS = os.environ.get("BLOBULE_HEADLESS", "")
# The ten parameters by the names the CSV files give them, in their order.
PARAMETERS = ("width", "height", "seed", "initial_food", "prob_change_dir", "prob_resurrection",
              "prob_new_food", "freq", "workers", "cells")


def text_of(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class FolderCase(unittest.TestCase):
    """Each test with a scratch folder, self.folder, that goes once the test has ended."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, text):
        """The file name of the folder written with text; its path."""
        path = self.path(name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def words(self, name):
        """The lines of the file name of the folder, each split into words."""
        with open(self.path(name), encoding="utf-8") as f:
            return [line.split() for line in f]
