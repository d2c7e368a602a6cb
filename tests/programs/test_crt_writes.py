"""The project's run-time's console output when standard output takes fewer
bytes than asked, or fails part way (tests/crt/console_seam.c sets each
case): what reaches standard output, and what puts and printf return.
"""
import unittest

from harness import runner
from harness.expected import text as lines
from test_crt_edges import letters


class ShortWrites(unittest.TestCase):
    def test_output_and_results(self):
        status, out = runner.run()
        expected = (
            # Short writes: the rest is written again until all of it is.
            lines("a byte a write", "= 0",
                  "100% in 7 bytes a write", "= 24",  # its characters, not the CR
                  letters(600), "= 0")
            # A write that fails, or takes none, after the first 5 bytes: the
            # call fails, and nothing more of its text is written.
            + b"cut s" + lines("= -1")
            + b"cut s" + lines("= -1"))
        self.assertEqual(out, expected)
        self.assertEqual(status, 0)


if __name__ == "__main__":
    runner.main()
