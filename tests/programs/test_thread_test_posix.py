"""thread-test-posix as a whole program: its output, its wait, its failures.

Besides runner.py's settings:
  KO_RUNS        how many runs must give the same output
  KO_SEAM        how creation failures are injected: "preload:LIB" to preload
                 an interposer into KO_PROGRAM, "program:EXE" to run a build of
                 the program whose creations go through the seam
"""
import errno
import os
import unittest

import runner
from runner import EOL, lines

BANNER = ("kothreadpthread", "", "This is testmain", "Compiled OK.")
SUCCESS = lines(*BANNER, "Counter value: 1", "Counter value: 2", "Success!", "")


def seam(fail_at, err):
    kind, _, path = os.environ["KO_SEAM"].partition(":")
    env = {"KO_FAIL_CREATE": f"{fail_at}:{err}"}
    if kind == "preload":
        return runner.PROGRAM, dict(env, LD_PRELOAD=path)
    return path, env


class NormalRun(runner.TestProgramRun, unittest.TestCase):
    EXPECTED = SUCCESS
    SHOWN = b"Success!"


class CreationFailure(unittest.TestCase):
    CASES = [(1, errno.EAGAIN), (1, errno.EPERM), (2, errno.EAGAIN), (2, errno.EPERM)]

    def test_failure_line_and_status_2(self):
        for fail_at, err in self.CASES:
            with self.subTest(worker=fail_at, err=errno.errorcode[err]):
                program, env = seam(fail_at, err)
                status, out = runner.run_with_silent_stdin(program, env)
                self.assertEqual(status, 2)
                text = out.decode()
                failure = f"Thread creation failed: {-err}{EOL}"
                head = "".join(t + EOL for t in BANNER)
                self.assertTrue(text.startswith(head), text)
                rest = text[len(head):]
                self.assertIn(failure, rest)
                # The first worker is not waited for: when the second fails,
                # its line may come before or after the failure, or not at all.
                counted = rest.replace(failure, "", 1)
                allowed = {""} if fail_at == 1 else {"", f"Counter value: 1{EOL}"}
                self.assertIn(counted, allowed, text)
                self.assertNotIn("Success!", text)


if __name__ == "__main__":
    runner.main()
