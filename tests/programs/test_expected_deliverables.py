"""Every program this build delivers has its normal run in expected.py under
its deliverable's name: a deliverable added or renamed without one fails
here, by name, even where another deliverable is built from the same unit.

Configured by the test's environment (set by CTest): KO_MANIFEST.
"""
import unittest

from harness import cases
from harness import expected
from harness import target


class NormalRuns(unittest.TestCase):
    def test_every_delivered_program_has_its_own(self):
        programs = {expected.deliverable(e["name"]) for e in target.MANIFEST["files"] if e["unit"]}
        self.assertTrue(programs, "this build delivers no program")
        self.assertEqual(sorted(programs - expected.NORMAL.keys()), [],
                         "delivered, with no normal run in harness/expected.py")


if __name__ == "__main__":
    cases.main()
