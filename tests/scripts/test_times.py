"""harness/times.py's account of the test command's time, from fixture
builds' JUnit files:
- each step's line with its build's slowest test;
- a step with no build (the release) and a build with no CTest run;
- the slowest tests of all builds together, in order, no more than five.
The same again
from a steps file, as the test command writes it, in a folder with a space.
"""
import contextlib
import io
import os
import tempfile
import unittest

from harness import cases
from harness import targets
from harness import times


def junit(tests):
    return "\n".join(['<?xml version="1.0" encoding="UTF-8"?>', f'<testsuite tests="{len(tests)}">']
                     + [f'<testcase name="{name}" time="{time}" status="run"/>'
                        for name, time in tests] + ["</testsuite>"])


# Each build's (name, seconds) of its tests, or None for no run.
BUILDS = {
    "linux-x64": [("a.normal", "1.5"), ("a.stress", "40.25"), ("b.streams", "0.1")],
    "win32": [("w.normal", "12"), ("w.stress", "55.0"), ("wine.prefix", "3"), ("w.calls", "9.9")],
    "linux-sparc": None,
}


# The lines of the steps of fixture_builds().
REPORT = [
    "linux-x64      100 s  slowest: a.stress 40.2 s",
    "win32          101 s  slowest: w.stress 55.0 s",
    "linux-sparc    102 s",
    "release        340 s",
    "the 5 slowest tests:",
    "    55.0 s  win32 w.stress",
    "    40.2 s  linux-x64 a.stress",
    "    12.0 s  win32 w.normal",
    "     9.9 s  win32 w.calls",
    "     3.0 s  win32 wine.prefix",
]


def fixture_builds(folder):
    """Each build's folder in FOLDER with its JUnit file, and the steps:
    (name, seconds, build folder), the release last with no build."""
    steps = []
    for build, tests in BUILDS.items():
        build_dir = os.path.join(folder, build)
        os.mkdir(build_dir)
        if tests is not None:
            with open(os.path.join(build_dir, targets.JUNIT), "w", encoding="utf-8") as f:
                f.write(junit(tests))
        steps.append((build, 100 + len(steps), build_dir))
    steps.append(("release", 340, ""))
    return steps


class Times(unittest.TestCase):
    maxDiff = None

    def test_each_step_then_the_slowest_of_all(self):
        with tempfile.TemporaryDirectory() as folder:
            lines = times.report(fixture_builds(folder))
        self.assertEqual(lines, REPORT)

    def test_from_the_steps_file(self):
        # The test command writes a line per step, tab-separated; a folder
        # may hold spaces, and the release's line ends in an empty field.
        with tempfile.TemporaryDirectory() as folder:
            builds = os.path.join(folder, "the builds")
            os.mkdir(builds)
            path = os.path.join(folder, "steps.tsv")
            with open(path, "w", encoding="utf-8") as f:
                f.writelines(f"{name}\t{seconds}\t{build_dir}\n"
                             for name, seconds, build_dir in fixture_builds(builds))
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                times.main([path])
        self.assertEqual(out.getvalue().splitlines(), REPORT)


if __name__ == "__main__":
    cases.main()
