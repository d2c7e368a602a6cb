"""A deliverable with hostile standard streams: input closed, at its end, a
directory, or a terminal that ends input; output closed, a full device, a
file open only for reading, or a pipe whose reader has gone. None may crash or hang; the status is the normal
run's (output failures go undetected), and output that arrives is exact.
"""
import os
import signal
import subprocess

from harness import expected
from harness import runner
from harness import target

NORMAL = expected.normal_run(runner.DELIVERABLE)


class Input(runner.ProgramCase):
    def test_input_that_gives_no_character(self):
        directory = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, directory)
        cases = {"closed": runner.CLOSED, "at its end": subprocess.DEVNULL,
                 "a directory": directory}
        for name, stdin in cases.items():
            with self.subTest(stdin=name):
                self.assertEqual(self.run_program(stdin=stdin), runner.Run(NORMAL.status, NORMAL.output))

    def test_terminal_that_ends_input(self):
        term = self.terminal()
        self.addCleanup(term.close)
        shown = NORMAL.output.replace(b"\r\n", b"\n")
        if NORMAL.reads_input:
            self.assertTrue(term.wait_for(shown), term.screen)
            self.assertTrue(term.taking_keys(), "the console never took the terminal's keys")
            term.type(target.END_OF_INPUT)
        self.assertEqual(term.status(), NORMAL.status, term.screen)
        screen = runner.plain(term.screen)
        self.assertTrue(screen.startswith(shown), screen)
        # After the output only the echo of the typed line end, if any.
        self.assertEqual(screen[len(shown):].strip(b"\n"), b"", screen)


class Output(runner.ProgramCase):
    def test_output_that_fails(self):
        read_end, broken_pipe = os.pipe()
        os.close(read_end)
        self.addCleanup(os.close, broken_pipe)
        full = open("/dev/full", "wb")
        self.addCleanup(full.close)
        read_only = open(os.devnull, "rb")
        self.addCleanup(read_only.close)
        # Writing to a pipe with no reader raises SIGPIPE on Linux, which ends
        # the program; Wine's programs get an error from the write instead.
        broken = {NORMAL.status} | (set() if target.WINDOWS else {-signal.SIGPIPE})
        cases = {"closed": (runner.CLOSED, {NORMAL.status}),
                 "a full device": (full, {NORMAL.status}),
                 "a file open only for reading": (read_only, {NORMAL.status}),
                 "a pipe with no reader": (broken_pipe, broken)}
        for name, (stdout, statuses) in cases.items():
            with self.subTest(stdout=name):
                self.assertIn(self.run_program(stdout=stdout).status, statuses)


if __name__ == "__main__":
    runner.main()
