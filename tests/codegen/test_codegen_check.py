"""codegen_check.py on its own fixture (same_length_pairs.cpp), compiled as
the build compiles the real pairs: a pair that is the same code passes, and
one whose listings differ in a single instruction of the same length fails.

Configured by CTest: KO_MANIFEST, whose tools are the build's objdump and
nm; KO_OBJECT, the fixture's object.
"""
import os
import subprocess
import sys
import unittest

from harness import cases
from harness import target

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "codegen_check.py")


class SameLength(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.done = subprocess.run(
            [sys.executable, CHECK, "--objdump", target.TOOLS["objdump"], "--nm", target.TOOLS["nm"],
             "--object", os.environ["KO_OBJECT"], "--backend", "posix"],
            capture_output=True, text=True, timeout=60, check=False)
        cls.out = cls.done.stdout + cls.done.stderr

    def test_a_pair_that_differs_at_the_same_length_fails(self):
        self.assertEqual(self.done.returncode, 1, self.out)
        self.assertRegex(self.out, r"FAIL nextValue: \S+ and raw_nextValue differ")
        # The side by side of the two: rows changed in place, none only on one side.
        rows = self.out.split("FAIL nextValue:", 1)[1].split("\nFAIL ")[0].splitlines()[2:]
        self.assertIn("|", [row[:1] for row in rows], self.out)
        self.assertEqual([row for row in rows if row.startswith(("<", ">"))], [], self.out)

    def test_a_pair_of_the_same_code_passes(self):
        self.assertNotIn("FAIL previousValue", self.out)
        self.assertRegex(self.out, r"\n2 operations compared.*, 1 failed\n")


if __name__ == "__main__":
    cases.main()
