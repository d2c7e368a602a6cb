"""The Windows distribution as a user makes it: two clean copies of the
sources, in folders of different names, each run the zip command
(scripts/zip.sh). The two give the same bytes; the zip holds exactly what
the builds deliver; every delivered file is checked from its own headers;
programs built from one unit print the same bytes.

Configured by the test's environment (set by CTest):
  KO_SOURCE   the source tree to copy
  KO_MANIFEST this build's manifest (how its Windows programs run)
  KO_OBJDUMP  objdump for the Windows target
"""
import glob
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import expected
import pe
import runner
import target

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
            build = target.load(path)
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
        self.assertTrue(windows_files, "the builds deliver no Windows file")
        for name, entry in sorted(windows_files.items()):
            with self.subTest(name):
                self.assertEqual(pe.problems(os.environ["KO_OBJDUMP"], os.path.join(self.dist, name),
                                             name, entry["imports"]), [])

    def test_programs_from_one_unit_print_the_same_bytes(self):
        units = {}
        for name, entry in self.entries.items():
            if entry["unit"]:
                units.setdefault(entry["unit"], []).append(name)
        shared = {unit: names for unit, names in units.items() if len(names) > 1}
        self.assertTrue(shared, "no two deliverables are built from one unit")
        for unit, names in sorted(shared.items()):
            normal = expected.normal_run_of(unit)
            for name in sorted(names):
                with self.subTest(name):
                    self.assertEqual(runner.run(os.path.join(self.dist, name)),
                                     (normal.status, normal.output))

if __name__ == "__main__":
    unittest.main(verbosity=2)
