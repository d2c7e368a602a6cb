"""harness.leftovers, run as scripts/test.sh runs it, against processes
this test starts with a mark of its own:
- one that outlives the grace fails it and is named;
- one that ends within the grace does not;
- the script's callers carry the mark and are left out;
- a process without the mark is not looked at.
Every process started here is ended and waited for.
"""
import os
import subprocess
import sys
import time
import unittest

from harness import cases

SCRIPT = ["-m", "harness.leftovers"]
# Longer than the script's grace, so a process this long stays after it.
OUTLIVES = 60
TIME_LIMIT = 30


class Leftovers(unittest.TestCase):
    def setUp(self):
        self.mark = f"KO_LEFTOVERS_TEST={os.getpid()}-{time.monotonic_ns()}"

    def start(self, seconds, marked=True):
        """A process that sleeps for `seconds`, carrying the mark or not."""
        name, _, value = self.mark.partition("=")
        env = dict(os.environ, **({name: value} if marked else {}))
        proc = subprocess.Popen(["sleep", str(seconds)], env=env)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return proc

    def leftovers(self, under_marked_shell=False):
        """The script's status and output, as a child of this test or of a
        shell that carries the mark, as test.sh does."""
        command = [sys.executable, *SCRIPT, self.mark]
        env = dict(os.environ)
        if under_marked_shell:
            name, _, value = self.mark.partition("=")
            env[name] = value
            # The shell stays: no exec of its one command.
            command = ["sh", "-c", '"$@"; exit $?', "sh", *command]
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=TIME_LIMIT)
        return done.returncode, done.stdout

    def test_a_marked_process_that_stays_fails_it_by_name(self):
        proc = self.start(OUTLIVES)
        status, out = self.leftovers()
        self.assertEqual(status, 1)
        self.assertEqual(out, f"still running: {proc.pid} sleep {OUTLIVES}\n")

    def test_a_marked_process_that_ends_within_the_grace_passes(self):
        self.start(1)
        self.assertEqual(self.leftovers(), (0, ""))

    def test_its_marked_callers_are_left_out(self):
        self.assertEqual(self.leftovers(under_marked_shell=True), (0, ""))

    def test_an_unmarked_process_is_not_a_leftover(self):
        self.start(OUTLIVES, marked=False)
        self.assertEqual(self.leftovers(), (0, ""))

    def test_a_mark_that_is_no_assignment_is_refused(self):
        done = subprocess.run([sys.executable, *SCRIPT, "KO_LEFTOVERS_TEST"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=TIME_LIMIT)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("Usage: python3 -m harness.leftovers NAME=VALUE", done.stderr)


if __name__ == "__main__":
    cases.main()
