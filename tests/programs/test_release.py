"""The release as a user makes it. The release command (scripts/release.sh)
runs in the source tree, from the builds the test command made there. It also
runs in one clean copy of the sources, in a folder whose name has spaces and
non-ASCII letters (test_release_variations.py varies all else).
- The two give the same bytes: every dist folder, every Windows zip and Linux
  archive and SHA256SUMS alike.
- Each archive holds exactly what the builds of its dist folder ship, each
  entry in its fixed mode, time and owner.
- SHA256SUMS is sha256sum's own form, a line per archive, and checks every
  archive.
- Every Windows file is checked from its own headers.
- The zips' README.txt names each program's oldest Windows as its header
  says it.
- Windows programs built from one unit print the same bytes.
A release whose
build fails names that build and leaves no archive and no SHA256SUMS, not
even an earlier release's.

A step of the test command (scripts/test.sh), after the builds; configured
by its environment:
  KO_SOURCE   the source tree, whose builds are made
  KO_MANIFEST a dist build's manifest (how its Windows programs run)
"""
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

from harness import expected
from harness import pe
from harness import runner
from harness import target

from harness import c_locale
from harness import cases

# Not sources: what builds and checkouts leave in a tree.
NOT_SOURCES = shutil.ignore_patterns(".git", "build", "dist", "__pycache__")


ARCHIVE_SUFFIXES = (".zip", ".tar.gz")
# What pack.py gives every entry:
# - a zip's files are plain files made on Unix (system 3, so that the mode is
#   read), at the earliest time a zip carries;
# - a tar's are owned by 0/0 with no names, at time 0.
ZIP_FILE = ("0o100644", 3, (1980, 1, 1, 0, 0, 0))
TAR_OWNER = (0, 0, 0, "", "")

# The second tree's folder: a name with spaces and non-ASCII letters, which
# reprotest cannot give.
OTHER_FOLDER = "a second tree, élan ñandú"


def release(tree):
    """Runs the release command in `tree`; returns how it ended, with its
    output and standard error in one."""
    return subprocess.run(["bash", "scripts/release.sh"], cwd=tree, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          encoding="utf-8", errors="replace")


def make(tree):
    """Runs the release command in `tree`; returns its output."""
    done = release(tree)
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


def dist_builds(tree):
    """The builds the release command of `tree` makes, in its order."""
    return subprocess.run([sys.executable, "-m", "harness.presets", "dist"], cwd=tree, check=True,
                          capture_output=True, text=True).stdout.split()


def setUpModule():
    """The clean copy, shared by the release and the failed release that
    follows it (load_tests): that one then rebuilds only what it changes."""
    global SCRATCH, COPY
    SCRATCH = tempfile.TemporaryDirectory(prefix="kothread-release-")
    unittest.addModuleCleanup(SCRATCH.cleanup)
    COPY = os.path.join(SCRATCH.name, OTHER_FOLDER)
    shutil.copytree(os.environ["KO_SOURCE"], COPY, ignore=NOT_SOURCES, symlinks=True)
    # Cleanups run last first: the trees' Wine servers, which save their
    # prefixes as they end, are ended before the copy is removed.
    unittest.addModuleCleanup(stop_wine_servers, [os.environ["KO_SOURCE"], COPY])


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.trees = [os.path.realpath(os.environ["KO_SOURCE"]), COPY]
        # One after the other: a time stamp left in a file then differs.
        # The release command ends by naming the archives it made, then the
        # checksums.
        made = [[line for line in make(tree).splitlines() if line.startswith(tree)]
                for tree in cls.trees]
        cls.archives = [[line for line in lines if line.endswith(ARCHIVE_SUFFIXES)] for lines in made]
        cls.sums = [os.path.join(tree, "dist", "SHA256SUMS") for tree in cls.trees]
        # What each dist folder of the first tree holds, by the builds that
        # fill it: {dist: {name: (entry, build)}}; the source tree has the
        # test command's other builds too.
        cls.dists = {}
        for preset in dist_builds(cls.trees[0]):
            build = target.load(os.path.join(cls.trees[0], "build", preset, "deliverables.json"))
            if build["dist"]:
                files = cls.dists.setdefault(build["dist"], {})
                files.update({entry["name"]: (entry, build) for entry in build["files"]
                              if entry["shipped"]})

    def archive_of(self, dist):
        """The path of the first tree's archive of the dist folder, and the
        folder it holds."""
        build = next(iter(self.dists[dist].values()))[1]
        stem = f"{build['project']}-{build['version']}-{os.path.basename(dist)}"
        suffix = ".zip" if build["target"]["system"] in ("Windows", "Emscripten") else ".tar.gz"
        return os.path.join(os.path.dirname(dist), stem + suffix), stem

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
                with self.subTest(name, dist=os.path.basename(dist)):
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
            archive_path, stem = self.archive_of(dist)
            with self.subTest(os.path.basename(archive_path)):
                self.assertIn(archive_path, self.archives[0])
                self.assertEqual(sorted(os.listdir(dist)), sorted(files))
                # A tar archive lists its folder too.
                folder = [] if archive_path.endswith(".zip") else [stem]
                self.assertEqual(archive_names(archive_path),
                                 folder + [f"{stem}/{name}" for name in sorted(files)])
                for name in files:
                    self.assertEqual(archive_read(archive_path, f"{stem}/{name}"),
                                     read(os.path.join(dist, name)), name)

    def test_each_entry_has_its_fixed_mode_time_and_owner(self):
        for dist, files in sorted(self.dists.items()):
            archive_path, stem = self.archive_of(dist)
            with self.subTest(os.path.basename(archive_path)):
                if archive_path.endswith(".zip"):
                    with zipfile.ZipFile(archive_path) as archive:
                        found = {info.filename: (oct(info.external_attr >> 16), info.create_system,
                                                 info.date_time) for info in archive.infolist()}
                    wanted = {f"{stem}/{name}": ZIP_FILE for name in files}
                else:
                    # The folder and the programs run; the other files are read.
                    with tarfile.open(archive_path) as archive:
                        found = {m.name: (m.type, oct(m.mode), m.mtime, m.uid, m.gid,
                                          m.uname, m.gname) for m in archive.getmembers()}
                    wanted = {stem: (tarfile.DIRTYPE, "0o755", *TAR_OWNER)}
                    wanted.update({f"{stem}/{name}": (tarfile.REGTYPE, "0o755" if entry["unit"]
                                                      else "0o644", *TAR_OWNER)
                                   for name, (entry, _) in files.items()})
                self.assertEqual(sorted(found.items()), sorted(wanted.items()))

    def test_checksums_are_sha256sums_own_form_a_line_per_archive(self):
        # Two spaces between digest and name: sha256sum reads one space too,
        # even with --strict.
        self.assertEqual(read(self.sums[0]).decode(),
                         "".join(f"{digest(path)}  {os.path.basename(path)}\n"
                                 for path in sorted(self.archives[0])))

    def test_checksums_check_every_archive(self):
        folder = os.path.dirname(self.sums[0])
        done = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=folder,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env=c_locale.environment())
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(sorted(done.stdout.splitlines()),
                         sorted(f"{os.path.basename(a)}: OK" for a in self.archives[0]))

    def test_every_windows_file_is_hardened_with_exactly_its_imports(self):
        for path, entry, build in self.each_file():
            if build["target"]["system"] == "Windows" and pe.is_windows_file(entry["name"]):
                self.assertEqual(pe.problems(path, entry["name"], entry["imports"],
                                             bool(entry["unit"]), build["target"]["bits"]), [])

    def test_each_zips_readme_names_each_programs_oldest_windows(self):
        for dist, files in sorted(self.dists.items()):
            build = next(iter(files.values()))[1]
            if build["target"]["system"] == "Windows":
                with self.subTest(os.path.basename(dist)):
                    programs = {name: os.path.join(dist, name)
                                for name, (entry, _) in files.items() if entry["unit"]}
                    self.assertEqual(pe.naming_problems(os.path.join(dist, "README.txt"),
                                                        programs, build["target"]["bits"]), [])

    def test_programs_from_one_unit_print_the_same_bytes(self):
        units = {}
        for path, entry, build in self.each_file():
            if entry["unit"] and build["target"]["system"] == "Windows":
                units.setdefault(entry["unit"], []).append((path, build))
        shared = {unit: runs for unit, runs in units.items() if len(runs) > 1}
        self.assertTrue(shared, "no two deliverables are built from one unit")
        for unit, runs in sorted(shared.items()):
            for path, build in runs:
                normal = expected.normal_run_of(expected.deliverable(path), build["target"])
                with self.subTest(os.path.basename(path)):
                    self.assertEqual(runner.run(path, under=build["runner"]["command"]),
                                     runner.Run(normal.status, normal.output))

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
                    normal = expected.normal_run_of(expected.deliverable(entry["name"]), build["target"])
                    shipped_imports = [dll for dll in entry["imports"] if dll in files]
                    removed.update(shipped_imports)
                    done = runner.run(program, under=under, cwd=unpacked)
                    self.assertEqual((done, done.err), (runner.Run(normal.status, normal.output), b""))
                    for dll in shipped_imports:
                        os.rename(os.path.join(unpacked, dll), os.path.join(aside, dll))
                        failed, reason = runner.missing_dll(dll)
                        done = runner.run(program, under=under, cwd=unpacked)
                        os.rename(os.path.join(aside, dll), os.path.join(unpacked, dll))
                        self.assertEqual(done, failed, dll)
                        self.assertRegex(done.err, reason)
        self.assertTrue(removed, "no program of a Windows zip imports a DLL that ships in it")


class FailedRelease(unittest.TestCase):
    def test_a_failed_build_is_named_and_leaves_no_archive(self):
        """The second dist build's configuring fails (a link that is neither
        dynamic nor static), in the copy, whose dist/ holds an earlier release."""
        tree = COPY
        builds = dist_builds(tree)
        presets_file = os.path.join(tree, "CMakePresets.json")
        presets = json.loads(read(presets_file))
        failing = next(p for p in presets["configurePresets"] if p["name"] == builds[1])
        failing.setdefault("cacheVariables", {})["KO_LINK"] = "neither"
        with open(presets_file, "w", encoding="utf-8") as f:
            json.dump(presets, f)
        dist = os.path.join(tree, "dist")
        os.makedirs(dist, exist_ok=True)
        for name in ("SHA256SUMS", "kothread-1.0.0-windows.zip",
                     "kothread-1.0.0-linux-amd64.tar.gz"):
            with open(os.path.join(dist, name), "w", encoding="utf-8") as f:
                f.write("an earlier release\n")
        done = release(tree)
        self.assertNotEqual(done.returncode, 0, done.stdout[-4000:])
        lines = done.stdout.splitlines()
        self.assertIn(f"== release: build 1 of {len(builds)}, {builds[0]}", lines)
        self.assertIn(f"== release FAILED at build {builds[1]}: dist/ holds no archive and no "
                      "SHA256SUMS", lines, done.stdout[-4000:])
        # What the first build copied stays, its folder, beside no archive.
        left = {name: os.path.isdir(os.path.join(dist, name)) for name in os.listdir(dist)}
        self.assertEqual([name for name, folder in left.items() if not folder], [])
        self.assertTrue(left, "the first build filled no dist folder")


def load_tests(loader, tests, pattern):
    """The release first: the failed one breaks the copy's presets."""
    return unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in (Release, FailedRelease))


if __name__ == "__main__":
    cases.main()
