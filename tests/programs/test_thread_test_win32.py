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


# Under Wine 8 on a busy machine, a prefix's server shuts down after each
# program and starts again for the next one; a program that connects while it
# shuts down now and then dies with "recvmsg: Connection reset by peer" and no
# output. One copy of the program, waiting for input for the whole module,
# keeps the server up.
keeper = None


def setUpModule():
    global keeper
    if runner.UNDER_WINE:
        keeper = subprocess.Popen(runner.command(), stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL)


def tearDownModule():
    if keeper is not None:
        keeper.stdin.close()
        try:
            keeper.wait(timeout=runner.TIME_LIMIT)
        except subprocess.TimeoutExpired:
            keeper.kill()
            keeper.wait()


class Output(unittest.TestCase):
    def test_exact_output_and_status_with_input_at_its_end(self):
        status, out = runner.run()
        self.assertEqual(out, SUCCESS)
        self.assertEqual(status, 0)

    def test_repeated_runs_never_differ(self):
        runs = int(os.environ.get("KO_RUNS", "100"))
        seen = {}
        for _ in range(runs):
            status, out = runner.run()
            seen[(status, out)] = seen.get((status, out), 0) + 1
        self.assertEqual(seen, {(0, SUCCESS): runs})


class Wait(unittest.TestCase):
    def test_shows_success_then_waits_for_one_character(self):
        term = runner.Terminal()
        self.addCleanup(term.close)
        self.assertTrue(term.read_until(b"SUCCESS!"), term.screen)
        self.assertTrue(term.running_after(1.0), "ended without waiting for input")
        term.type(b"\r")  # Enter: one character in the terminal's line mode
        self.assertEqual(term.status(), 0)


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
