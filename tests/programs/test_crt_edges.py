"""The project's own run-time, through a program that uses more of it than
the probe: the order its constructors run in, a frame of several pages, what
it writes, what puts and printf return, and the exit status.
"""
import string
import unittest

from harness import runner
from harness.expected import text as lines
from harness.target import EOL


def letters(length):
    return "".join(string.ascii_lowercase[i % 26] for i in range(length))


ENDS = "-2147483648 2147483647 0 -7%\n"
UNKNOWN = "%x %s 100%"


class Output(unittest.TestCase):
    def test_output_results_and_status(self):
        status, out = runner.run()
        expected = (lines("abc")  # the constructors, by priority
                    + lines(*(letters(n) for n in (254, 255, 256, 599, 3 * 4096 - 1)))
                    + ENDS.replace("\n", EOL).encode()
                    + (UNKNOWN + EOL).encode()
                    + lines("")
                    # printf counts characters of text, not the CRs it adds
                    + lines(f"{len(ENDS)} {len(UNKNOWN)} 1 0"))
        self.assertEqual(out, expected)
        self.assertEqual(status, 3)


if __name__ == "__main__":
    runner.main()
