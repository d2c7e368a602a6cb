"""A native deliverable under Valgrind's thread checkers, Helgrind and DRD:
neither may report an error, and the run is the normal run, exact output and
status.

Besides runner.py's settings:
  KO_VALGRIND  the valgrind program
"""
import os
import subprocess
import unittest

import runner
from deliverables import normal_run

NORMAL = normal_run()
CHECKER_FOUND_ERRORS = 99


class ThreadCheckers(unittest.TestCase):
    def test_no_reports_and_the_normal_run(self):
        for tool in ("helgrind", "drd"):
            with self.subTest(tool=tool):
                done = subprocess.run(
                    [os.environ["KO_VALGRIND"], f"--tool={tool}", "--quiet",
                     f"--error-exitcode={CHECKER_FOUND_ERRORS}", runner.PROGRAM],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    timeout=runner.TIME_LIMIT)
                report = done.stderr.decode(errors="replace")
                self.assertEqual(report, "")
                self.assertEqual(done.stdout, NORMAL.output)
                self.assertEqual(done.returncode, NORMAL.status, report)


if __name__ == "__main__":
    runner.main()
