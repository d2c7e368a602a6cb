"""thread-test-win32's failures: the section that cannot be initialised, and a
worker that cannot be created, the first or the second, injected through
runner.py's KO_SEAM.
"""
import subprocess
import unittest

from harness import expected
from harness import runner
from harness.expected import text


class Failure(unittest.TestCase):
    """Each failure ends with status 2 without reading standard input, and its
    line reaches a pipe and a file alike, although the process ends through
    ExitProcess with no flush of the program's own."""

    OUTPUTS = {"pipe": subprocess.PIPE, "file": runner.FILE}

    def check(self, fail, allowed):
        for name, stdout in self.OUTPUTS.items():
            with self.subTest(fail=fail, stdout=name):
                program, env = runner.through_seam({"KO_FAIL": fail})
                status, out = runner.run(program, stdin=runner.SILENT, stdout=stdout, env=env)
                self.assertIn(out, allowed)
                self.assertEqual(status, 2)

    def test_section_initialisation_fails(self):
        self.check("section", {text("kothreadwin", "", "Cannot initialize critical section.")})

    def test_first_creation_fails(self):
        self.check("create:1", {text(*expected.WIN32_BANNER, "Thread creation failed: 1")})

    def test_second_creation_fails(self):
        # The first worker is not waited for: its line may come before or
        # after the failure, or not at all.
        head, failure, counted = expected.WIN32_BANNER, "Thread creation failed: 2", expected.COUNTED[0]
        self.check("create:2", {text(*head, failure), text(*head, counted, failure),
                                text(*head, failure, counted)})


if __name__ == "__main__":
    runner.main()
