"""The release as a user makes it: two clean copies of the sources, in
folders of different names, each run the release command
(scripts/release.sh). The two give the same bytes, every dist folder, every
Windows zip and Linux archive and SHA256SUMS alike; each archive holds
exactly what the builds of its dist folder ship; SHA256SUMS checks every
archive as sha256sum -c reads it; every Windows file is checked from its own
headers; Windows programs built from one unit print the same bytes.

Configured by the test's environment (set by CTest):
  KO_SOURCE   the source tree to copy
  KO_MANIFEST this build's manifest (how its Windows programs run)
"""
import glob
import hashlib
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

import expected
import pe
import runner
import target

# Not sources: what builds and checkouts leave in a tree.
NOT_SOURCES = shutil.ignore_patterns(".git", "build", "dist", "__pycache__")


ARCHIVE_SUFFIXES = (".zip", ".tar.gz")


def make(tree):
    """Runs the release command in `tree`; returns its combined output."""
    done = subprocess.run(["bash", "scripts/release.sh"], cwd=tree, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise AssertionError(f"scripts/release.sh failed in {tree}:\n{done.stdout[-4000:]}")
    return done.stdout


def archive_names(path):
    """The names an archive lists, in its order."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return archive.namelist()
    with tarfile.open(path) as archive:
        return archive.getnames()


def archive_read(path, name):
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return archive.read(name)
    with tarfile.open(path) as archive:
        return archive.extractfile(name).read()


def stop_wine_servers(trees):
    """Ends the Wine server of every build of the trees that has one, and
    waits until each has ended."""
    for tree in trees:
        for wrapper in sorted(glob.glob(os.path.join(tree, "build", "*", "wine-run"))):
            subprocess.run([wrapper, "--stop"], stdin=subprocess.DEVNULL, check=True, timeout=60)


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
        # Cleanups run last first: the trees' Wine servers, which save their
        # prefixes as they end, are ended before the trees are removed.
        cls.addClassCleanup(stop_wine_servers, cls.trees)
        # One after the other: a time stamp left in a file then differs.
        # The release command ends by naming the archives it made, then the
        # checksums.
        made = [[line for line in make(tree).splitlines() if line.startswith(tree)]
                for tree in cls.trees]
        cls.archives = [[line for line in lines if line.endswith(ARCHIVE_SUFFIXES)] for lines in made]
        cls.sums = [os.path.join(tree, "dist", "SHA256SUMS") for tree in cls.trees]
        # What each dist folder of the first tree holds, by the builds that
        # fill it: {dist: {name: (entry, build)}}.
        cls.dists = {}
        for path in sorted(glob.glob(os.path.join(cls.trees[0], "build", "*", "deliverables.json"))):
            build = target.load(path)
            if build["dist"]:
                files = cls.dists.setdefault(build["dist"], {})
                files.update({entry["name"]: (entry, build) for entry in build["files"]
                              if entry["shipped"]})

    def each_file(self):
        for dist, files in sorted(self.dists.items()):
            for name, (entry, build) in sorted(files.items()):
                with self.subTest(name, dist=os.path.basename(dist)):
                    yield os.path.join(dist, name), entry, build

    def test_both_trees_give_the_same_bytes(self):
        self.assertTrue(self.dists, "no build fills a dist folder")
        for dist in self.dists:
            first, second = (os.path.join(tree, os.path.relpath(dist, self.trees[0]))
                             for tree in self.trees)
            self.assertEqual(sorted(os.listdir(first)), sorted(os.listdir(second)))
            for name in sorted(os.listdir(first)):
                with self.subTest(name):
                    self.assertEqual(digest(os.path.join(first, name)),
                                     digest(os.path.join(second, name)))
        self.assertEqual([os.path.basename(a) for a in self.archives[0]],
                         [os.path.basename(a) for a in self.archives[1]])
        self.assertEqual([digest(a) for a in self.archives[0]],
                         [digest(a) for a in self.archives[1]])
        self.assertEqual(read(self.sums[0]), read(self.sums[1]))

    def test_each_archive_holds_exactly_the_shipped_files(self):
        self.assertEqual(len(self.archives[0]), len(self.dists))
        for dist, files in sorted(self.dists.items()):
            build = next(iter(files.values()))[1]
            stem = f"{build['project']}-{build['version']}-{os.path.basename(dist)}"
            suffix = ".zip" if build["target"]["system"] == "Windows" else ".tar.gz"
            archive_path = os.path.join(os.path.dirname(dist), stem + suffix)
            with self.subTest(os.path.basename(archive_path)):
                self.assertIn(archive_path, self.archives[0])
                self.assertEqual(sorted(os.listdir(dist)), sorted(files))
                # A tar archive lists its folder too.
                folder = [] if suffix == ".zip" else [stem]
                self.assertEqual(archive_names(archive_path),
                                 folder + [f"{stem}/{name}" for name in sorted(files)])
                for name in files:
                    self.assertEqual(archive_read(archive_path, f"{stem}/{name}"),
                                     read(os.path.join(dist, name)), name)

    def test_checksums_check_every_archive(self):
        folder = os.path.dirname(self.sums[0])
        done = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=folder,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(sorted(line.rpartition(": ")[0] for line in done.stdout.splitlines()),
                         sorted(os.path.basename(a) for a in self.archives[0]))

    def test_every_windows_file_is_hardened_with_exactly_its_imports(self):
        for path, entry, build in self.each_file():
            if build["target"]["system"] == "Windows" and pe.is_windows_file(entry["name"]):
                self.assertEqual(pe.problems(path, entry["name"], entry["imports"],
                                             build["target"]["bits"]), [])

    def test_programs_from_one_unit_print_the_same_bytes(self):
        units = {}
        for path, entry, build in self.each_file():
            if entry["unit"] and build["target"]["system"] == "Windows":
                units.setdefault(entry["unit"], []).append((path, build))
        shared = {unit: runs for unit, runs in units.items() if len(runs) > 1}
        self.assertTrue(shared, "no two deliverables are built from one unit")
        for unit, runs in sorted(shared.items()):
            for path, build in runs:
                normal = expected.normal_run_of(unit, build["target"])
                with self.subTest(os.path.basename(path)):
                    self.assertEqual(runner.run(path, under=build["runner"]["command"]),
                                     (normal.status, normal.output))

    def test_an_unpacked_zips_programs_run_and_without_their_dll_say_why(self):
        windows = {dist: files for dist, files in self.dists.items()
                   if next(iter(files.values()))[1]["target"]["system"] == "Windows"}
        self.assertTrue(windows, "no build fills a Windows dist folder")
        removed = set()
        for dist, files in sorted(windows.items()):
            build = next(iter(files.values()))[1]
            stem = f"{build['project']}-{build['version']}-{os.path.basename(dist)}"
            folder = self.enterContext(tempfile.TemporaryDirectory())
            with zipfile.ZipFile(os.path.join(os.path.dirname(dist), stem + ".zip")) as archive:
                archive.extractall(folder)
            unpacked, aside = os.path.join(folder, stem), os.path.join(folder, "aside")
            os.mkdir(aside)
            for name, (entry, build) in sorted(files.items()):
                if not entry["unit"]:
                    continue
                with self.subTest(name, zip=stem):
                    # Started from its folder, as a user does, through the
                    # wine-run of the build that made it.
                    program, under = os.path.join(unpacked, name), build["runner"]["command"]
                    normal = expected.normal_run_of(entry["unit"], build["target"])
                    shipped_imports = [dll for dll in entry["imports"] if dll in files]
                    removed.update(shipped_imports)
                    done = runner.run(program, under=under, cwd=unpacked)
                    self.assertEqual((done, done.err), ((normal.status, normal.output), b""))
                    for dll in shipped_imports:
                        os.rename(os.path.join(unpacked, dll), os.path.join(aside, dll))
                        failed, reason = runner.missing_dll(dll)
                        done = runner.run(program, under=under, cwd=unpacked)
                        os.rename(os.path.join(aside, dll), os.path.join(unpacked, dll))
                        self.assertEqual(done, failed, dll)
                        self.assertRegex(done.err, reason)
        self.assertTrue(removed, "no program of a Windows zip imports a DLL that ships in it")


if __name__ == "__main__":
    unittest.main(verbosity=2)
