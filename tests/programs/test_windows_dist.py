"""The Windows distribution as a user makes it: two clean copies of the
sources, in folders of different names, each run the zip command
(scripts/zip.sh). The two give the same bytes; the zip holds exactly what
the builds deliver; every delivered file is checked from its own headers;
the two probes print the same.

Configured by the test's environment (set by CTest):
  KO_SOURCE   the source tree to copy
  KO_RUNNER   the command that runs a Windows program (the Wine wrapper)
  KO_OBJDUMP  objdump for the Windows target
"""
import glob
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import pe
import runner
from test_platform_probe import OUTPUT as PROBE_OUTPUT

# Not sources: what builds and checkouts leave in a tree.
NOT_SOURCES = shutil.ignore_patterns(".git", "build", "dist", "__pycache__")


def make(tree):
    """Runs the zip command in `tree`; returns its combined output."""
    done = subprocess.run(["bash", "scripts/zip.sh"], cwd=tree, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise AssertionError(f"scripts/zip.sh failed in {tree}:\n{done.stdout[-4000:]}")
    return done.stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


def digest(path):
    return hashlib.sha256(read(path)).hexdigest()


class Distribution(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="kothread-dist-")
        cls.addClassCleanup(cls.scratch.cleanup)
        cls.trees = [os.path.join(cls.scratch.name, name)
                     for name in ("one", "a-second-tree-elsewhere")]
        for tree in cls.trees:
            shutil.copytree(os.environ["KO_SOURCE"], tree, ignore=NOT_SOURCES, symlinks=True)
        # One after the other: a time stamp left in a file then differs.
        outputs = [make(tree) for tree in cls.trees]
        cls.zips = [out.strip().splitlines()[-1] for out in outputs]
        cls.dist = os.path.join(cls.trees[0], "dist", "windows")
        cls.builds = []
        for path in sorted(glob.glob(os.path.join(cls.trees[0], "build", "*", "deliverables.json"))):
            with open(path, encoding="utf-8") as f:
                build = json.load(f)
            if build["dist"] == cls.dist:
                cls.builds.append(build)
        cls.entries = {e["name"]: e for build in cls.builds for e in build["files"]}

    def test_both_trees_give_the_same_bytes(self):
        first, second = (os.path.join(tree, "dist", "windows") for tree in self.trees)
        self.assertEqual(sorted(os.listdir(first)), sorted(os.listdir(second)))
        for name in sorted(os.listdir(first)):
            with self.subTest(name):
                self.assertEqual(digest(os.path.join(first, name)),
                                 digest(os.path.join(second, name)))
        self.assertEqual(os.path.basename(self.zips[0]), os.path.basename(self.zips[1]))
        self.assertEqual(digest(self.zips[0]), digest(self.zips[1]))

    def test_the_zip_holds_exactly_the_delivered_files(self):
        build = self.builds[0]
        stem = f"{build['project']}-{build['version']}-windows"
        self.assertEqual(os.path.basename(self.zips[0]), stem + ".zip")
        self.assertEqual(sorted(os.listdir(self.dist)), sorted(self.entries))
        with zipfile.ZipFile(self.zips[0]) as archive:
            self.assertEqual(archive.namelist(), [f"{stem}/{name}" for name in sorted(self.entries)])
            for name in self.entries:
                with self.subTest(name):
                    self.assertEqual(archive.read(f"{stem}/{name}"),
                                     read(os.path.join(self.dist, name)))

    def test_every_windows_file_is_hardened_with_exactly_its_imports(self):
        windows_files = {n: e for n, e in self.entries.items() if pe.is_windows_file(n)}
        for name in ("thread-test-posix.exe", "platform-probe.exe", "platform-probe-2.exe",
                     "libwinpthread-1.dll"):
            self.assertIn(name, windows_files)
        for name, entry in sorted(windows_files.items()):
            with self.subTest(name):
                self.assertEqual(pe.problems(os.environ["KO_OBJDUMP"], os.path.join(self.dist, name),
                                             name, entry["imports"]), [])

    def test_both_probes_print_the_same_bytes(self):
        results = [runner.run(os.path.join(self.dist, probe))
                   for probe in ("platform-probe.exe", "platform-probe-2.exe")]
        self.assertEqual(results[0], results[1])
        self.assertEqual(results[0], (0, PROBE_OUTPUT))


if __name__ == "__main__":
    unittest.main(verbosity=2)
