"""A native deliverable under Valgrind's thread checkers, Helgrind and DRD:
neither may report an error, and the run is the normal run, exact output and
status.
Valgrind is the build's own (the manifest's tools).
"""
import subprocess
import unittest

from harness import expected
from harness import runner
from harness import target

NORMAL = expected.normal_run(runner.DELIVERABLE)
CHECKER_FOUND_ERRORS = 99


class ThreadCheckers(unittest.TestCase):
    def test_no_reports_and_the_normal_run(self):
        for tool in ("helgrind", "drd"):
            with self.subTest(tool=tool):
                done = runner.run(stderr=subprocess.PIPE, under=[
                    target.TOOLS["valgrind"], f"--tool={tool}", "--quiet",
                    f"--error-exitcode={CHECKER_FOUND_ERRORS}"])
                report = done.err.decode(errors="replace")
                self.assertEqual(report, "")
                self.assertEqual(done.out, NORMAL.output)
                self.assertEqual(done.status, NORMAL.status, report)


if __name__ == "__main__":
    runner.main()
