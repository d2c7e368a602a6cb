"""thread-test-posix's failures: a worker that cannot be created, the first
or the second, with two error numbers, injected through runner.py's KO_SEAM.
"""
import errno
import unittest

from harness import expected
from harness import runner


class CreationFailure(unittest.TestCase):
    CASES = [(1, errno.EAGAIN), (1, errno.EPERM), (2, errno.EAGAIN), (2, errno.EPERM)]

    def test_failure_line_and_status_2(self):
        for fail_at, err in self.CASES:
            with self.subTest(worker=fail_at, err=errno.errorcode[err]):
                program, env = runner.through_seam({"KO_FAIL": f"create:{fail_at}:{err}"})
                status, out = runner.run(program, stdin=runner.SILENT, env=env)
                self.assertEqual(status, 2)
                head = expected.text(*expected.POSIX_BANNER)
                failure = expected.text(f"Thread creation failed: {-err}")
                self.assertTrue(out.startswith(head), out)
                rest = out[len(head):]
                self.assertIn(failure, rest)
                # The first worker is not waited for: when the second fails,
                # its line may come before or after the failure, or not at all.
                counted = rest.replace(failure, b"", 1)
                allowed = {b""} if fail_at == 1 else {b"", expected.text(expected.COUNTED[0])}
                self.assertIn(counted, allowed, out)


if __name__ == "__main__":
    runner.main()
