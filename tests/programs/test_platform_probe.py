"""A platform probe when standard output cannot take its text: it still ends
with status 0 and does not crash. (Its exact output is its normal run.)
"""
import contextlib
import os
import unittest

import runner


# Standard outputs that take no text, each as the run's stdout.
@contextlib.contextmanager
def closed():
    yield runner.CLOSED


@contextlib.contextmanager
def read_only_file():
    with open(os.devnull, "rb") as f:
        yield f


@contextlib.contextmanager
def full_device():
    with open("/dev/full", "wb") as f:
        yield f


@contextlib.contextmanager
def pipe_nobody_reads():
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        yield write_end
    finally:
        os.close(write_end)


class Output(unittest.TestCase):
    def test_status_0_when_standard_output_takes_nothing(self):
        for stdout in (closed, read_only_file, full_device, pipe_nobody_reads):
            with self.subTest(stdout.__name__), stdout() as stream:
                self.assertEqual(runner.run(stdout=stream).status, 0)


if __name__ == "__main__":
    runner.main()
