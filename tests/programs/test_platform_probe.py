"""A platform probe as a whole program: its exact output and status, also
when standard output cannot take it.
"""
import contextlib
import os
import subprocess
import unittest

import runner
from runner import lines

# The facts of the 32-bit Windows target, as both toolchains' headers give them.
OUTPUT = lines("Windows!",
               "sizeof(CRITICAL_SECTION) = 24",
               "sizeof(CONDITION_VARIABLE) = 4",
               "STACK_SIZE_PARAM_IS_A_RESERVATION = 65536",
               "INFINITE = -1")


# Standard outputs that take no text, each as the run's keywords.
@contextlib.contextmanager
def closed():
    yield {"preexec_fn": lambda: os.close(1)}


@contextlib.contextmanager
def read_only_file():
    with open(os.devnull, "rb") as f:
        yield {"stdout": f}


@contextlib.contextmanager
def full_device():
    with open("/dev/full", "wb") as f:
        yield {"stdout": f}


@contextlib.contextmanager
def pipe_nobody_reads():
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        yield {"stdout": write_end}
    finally:
        os.close(write_end)


class Output(unittest.TestCase):
    def test_exact_output_and_status(self):
        status, out = runner.run()
        self.assertEqual(out, OUTPUT)
        self.assertEqual(status, 0)

    def test_status_0_when_standard_output_takes_nothing(self):
        for stdout in (closed, read_only_file, full_device, pipe_nobody_reads):
            with self.subTest(stdout.__name__), stdout() as keywords:
                done = subprocess.run(runner.command(), stdin=subprocess.DEVNULL,
                                      timeout=runner.TIME_LIMIT, **keywords)
                self.assertEqual(done.returncode, 0)


if __name__ == "__main__":
    runner.main()
