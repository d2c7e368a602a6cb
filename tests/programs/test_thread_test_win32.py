"""thread-test-win32 as a whole program: its output, its wait, its failures.

Besides runner.py's settings:
  KO_RUNS   how many runs must give the same output
  KO_SEAM   a build of the program whose section initialisation and thread
            creations go through the seam (KO_FAIL selects the failure)
"""
import os
import subprocess
import tempfile
import unittest

import runner
from runner import lines

SUCCESS = lines("kothreadwin", "", "Compiled OK.", "Counter value: 1", "Counter value: 2",
                "SUCCESS!")


def run_silent_to_file(program, env):
    """Like runner.run_with_silent_stdin, with standard output a file."""
    read_end, write_end = os.pipe()
    try:
        with open(read_end, "rb") as stdin, tempfile.TemporaryFile() as out:
            done = subprocess.run(runner.command(program), stdin=stdin, stdout=out,
                                  env=dict(os.environ, **env), timeout=runner.TIME_LIMIT)
            out.seek(0)
            return done.returncode, out.read()
    finally:
        os.close(write_end)


class NormalRun(runner.TestProgramRun, unittest.TestCase):
    EXPECTED = SUCCESS
    SHOWN = b"SUCCESS!"


class Failure(unittest.TestCase):
    """Each failure ends with status 2 without reading standard input, and its
    line reaches a pipe and a file alike, although the process ends through
    ExitProcess with no flush of the program's own."""

    HEAD = ("kothreadwin", "", "Compiled OK.")
    OUTPUTS = {"pipe": runner.run_with_silent_stdin, "file": run_silent_to_file}

    def check(self, fail, allowed):
        for target, run in self.OUTPUTS.items():
            with self.subTest(fail=fail, stdout=target):
                status, out = run(os.environ["KO_SEAM"], {"KO_FAIL": fail})
                self.assertIn(out, allowed)
                self.assertEqual(status, 2)

    def test_section_initialisation_fails(self):
        self.check("section", {lines("kothreadwin", "", "Cannot initialize critical section.")})

    def test_first_creation_fails(self):
        self.check("create:1", {lines(*self.HEAD, "Thread creation failed: 1")})

    def test_second_creation_fails(self):
        # The first worker is not waited for: its line may come before or
        # after the failure, or not at all.
        failure, counted = "Thread creation failed: 2", "Counter value: 1"
        self.check("create:2", {lines(*self.HEAD, failure),
                                lines(*self.HEAD, counted, failure),
                                lines(*self.HEAD, failure, counted)})


if __name__ == "__main__":
    runner.main()
