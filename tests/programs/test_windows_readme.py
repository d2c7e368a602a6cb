"""The Windows zip's README.txt (package/README.txt.in, its lists made from
the ko_deliverable calls), against the programs this build ships. Each is
listed once with what it does and once with its oldest Windows as its header
has it. Its entry says "press Enter" exactly where its normal run waits for
input. It ends its normal run with status 0, as the README says of all of
them. Every
Windows build writes the same README, so the builds that share a zip check
it for all of its programs between them.

The README that `cmake --install` puts in a folder names what the folder
holds. With this build installed alone, it lists its own programs, then
those it lacks, each with a build of this folder's that makes it. Installed
beside the other programs, it is the README this build wrote, byte for byte.

Configured by the test's environment (set by CTest): KO_MANIFEST, the
build's manifest. The README this build wrote lies beside it, whether the
build ships it or not (a Clang build's zip takes the other build's).
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

from harness import cases
from harness import expected
from harness import target

TIME_LIMIT = 120

# A program's line: its file name, then its text from the column of the rest.
LISTED = re.compile(r"^(\S+\.exe) +(\S.*)$")


def lists(text):
    """The README's two lists, each {file name: its text, continued lines
    joined}: what each program does, then its oldest Windows."""
    found, current, name = [], None, None
    for line in text.split("\r\n"):
        listed = LISTED.match(line)
        if listed:
            if current is None:
                current = {}
                found.append(current)
            name = listed[1]
            current.setdefault(name, []).append(listed[2])
        elif line.startswith(" ") and current is not None:
            current[name].append(line.strip())
        else:
            current = None
    return [{name: " ".join(parts) for name, parts in entries.items()} for entries in found]


README = os.path.join(os.path.dirname(target.PATH), "README.txt")


class Readme(unittest.TestCase):
    def setUp(self):
        with open(README, "rb") as f:
            self.text = f.read().decode("ascii")
        self.shipped = [e for e in target.MANIFEST["files"] if e["unit"] and e["shipped"]]
        self.assertTrue(self.shipped, "this build ships no program")

    def test_two_lists_of_the_same_programs(self):
        found = lists(self.text)
        self.assertEqual(len(found), 2, "not a list of programs and one of their oldest Windows")
        about, oldest = found
        self.assertEqual(list(about), list(oldest))

    def test_each_shipped_program_is_listed_as_it_is(self):
        about, oldest = lists(self.text)
        for entry in self.shipped:
            with self.subTest(entry["name"]):
                self.assertIn(entry["name"], about)
                self.assertTrue(oldest.get(entry["name"], "").endswith(f"({entry['windows']})"),
                                oldest.get(entry["name"]))
                normal = expected.normal_run(entry["deliverable"])
                self.assertEqual("press Enter" in about[entry["name"]], normal.reads_input)
                self.assertEqual(normal.status, 0)


def install(folder):
    """This build's files and README installed into folder, as a user does."""
    subprocess.run(["cmake", "--install", os.path.dirname(target.PATH), "--prefix", folder],
                   check=True, stdout=subprocess.DEVNULL, timeout=TIME_LIMIT)
    with open(os.path.join(folder, "README.txt"), "rb") as f:
        return f.read()


class Installed(unittest.TestCase):
    def setUp(self):
        with open(README, "rb") as f:
            self.built = f.read()
        self.about, self.oldest = lists(self.built.decode("ascii"))
        self.own = {e["name"] for e in target.MANIFEST["files"] if e["unit"] and e["shipped"]}
        self.others = sorted(set(self.about) - self.own)
        if not self.others:
            self.skipTest("this build makes every program of its folder")
        self.folder = tempfile.mkdtemp(prefix="kothread-readme-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.folder], check=True)

    def test_alone_it_lists_what_it_holds_and_names_what_it_lacks(self):
        found = lists(install(self.folder).decode("ascii"))
        self.assertEqual(len(found), 3, "not the programs held, those lacking and their oldest Windows")
        about, lacking, oldest = found
        self.assertEqual(about, {name: self.about[name] for name in self.about if name in self.own})
        self.assertEqual(oldest, {name: self.oldest[name] for name in self.oldest if name in self.own})
        self.assertEqual(sorted(lacking), self.others)
        writers = subprocess.run([sys.executable, "-m", "harness.presets", "writers",
                                  target.MANIFEST["dist"]], check=True, stdout=subprocess.PIPE,
                                 text=True, timeout=TIME_LIMIT).stdout
        builds = {line.split("\t")[0] for line in writers.splitlines()} - {target.MANIFEST["build"]}
        for name, maker in lacking.items():
            with self.subTest(name):
                self.assertIn(re.fullmatch(r"the (\S+) build", maker)[1], builds, maker)

    def test_beside_the_other_programs_it_is_the_built_one(self):
        for name in self.others:
            open(os.path.join(self.folder, name), "wb").close()
        self.assertEqual(install(self.folder), self.built)


if __name__ == "__main__":
    cases.main()
