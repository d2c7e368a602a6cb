"""A deliverable's normal run (harness/expected.py): its exact output
and status with standard input at its end, the same on every repeated run,
and, for a program that reads input, the wait for one character at a
terminal. How many runs must give the same output is the manifest's
runs.repeated, or runs.oldest_cpu on the oldest processor model.
"""
import unittest

from harness import expected
from harness import runner
from harness import target

NORMAL = expected.normal_run(runner.DELIVERABLE)


class NormalRun(runner.ProgramCase):
    def test_exact_output_and_status_with_input_at_its_end(self):
        self.assertEqual(self.run_program(), runner.Run(NORMAL.status, NORMAL.output))

    def test_repeated_runs_never_differ(self):
        # Standard error too: nothing but the program writes there, and it
        # writes nothing.
        runs = target.RUNS["oldest_cpu" if target.OLDEST_CPU else "repeated"]
        repeated = self.repeated(NORMAL.status, NORMAL.output)
        repeated.make(runs)
        self.assertEqual(repeated.unlike_normal(), [])
        self.assertEqual(repeated.counts, {repeated.normal: runs})

    @unittest.skipUnless(NORMAL.reads_input, "the program reads no input")
    def test_shows_its_output_then_waits_for_one_character(self):
        term = self.terminal()
        self.addCleanup(term.close)
        shown = NORMAL.output.replace(b"\r\n", b"\n")
        self.assertTrue(term.wait_for(shown), term.screen)
        self.assertTrue(term.running_after(1.0), "ended without waiting for input")
        self.assertTrue(term.taking_keys(), "the console never took the terminal's keys")
        term.type(b"\r")  # Enter: one character in the terminal's line mode
        self.assertEqual(term.status(), NORMAL.status)


if __name__ == "__main__":
    runner.main()
