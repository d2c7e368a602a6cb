"""What each test program asks of the platform, in order: its calls and their
arguments, recorded by the seam (tests/posix/call_record.h), against one
table per program. Output alone cannot show a section never deleted, handles
never closed, a spin count changed or the workers joined out of order.

Threads and handles are named by creation order, the Win32 program's section
and routine by whether they are its own. The workers make none of the
recorded calls (they lock, print and unlock), so the order is the main
thread's and the table exact on every run.

Besides runner.py's settings, whose KO_DELIVERABLE picks the table:
  KO_SEAM  "preload:LIB" to preload the recording interposer into KO_PROGRAM,
           "program:EXE" to run a build of the program that records through
           the seam
"""
import os
import tempfile
import unittest

import runner

CALLS = {
    "thread-test-posix": [
        'puts("kothreadpthread\\n")',
        'puts("This is testmain")',
        'puts("Compiled OK.")',
        "pthread_create(NULL, routine 1, NULL) = 0, first",
        "pthread_create(NULL, routine 1, NULL) = 0, second",
        "pthread_join(first, NULL) = 0",
        "pthread_join(second, NULL) = 0",
        'puts("Success!\\n")',
    ],
    # The stack size of 1 with STACK_SIZE_PARAM_IS_A_RESERVATION (0x10000);
    # INFINITE is 0xffffffff, WAIT_OBJECT_0 is 0.
    "thread-test-win32": [
        'puts("kothreadwin\\n")',
        "InitializeCriticalSectionAndSpinCount(&CriticalSection, 1024) = 1",
        'puts("Compiled OK.")',
        "CreateThread(NULL, 1, MyThreadFunction, NULL, 0x10000, non-NULL) = first",
        "CreateThread(NULL, 1, MyThreadFunction, NULL, 0x10000, non-NULL) = second",
        "WaitForSingleObject(first, 0xffffffff) = 0",
        "WaitForSingleObject(second, 0xffffffff) = 0",
        "CloseHandle(first) = 1",
        "CloseHandle(second) = 1",
        "DeleteCriticalSection(&CriticalSection)",
        'puts("SUCCESS!")',
    ],
}


class Calls(unittest.TestCase):
    maxDiff = None

    def test_calls_in_order_with_their_arguments(self):
        kind, _, path = os.environ["KO_SEAM"].partition(":")
        with tempfile.TemporaryDirectory() as folder:
            record = os.path.join(folder, "calls")
            env = {"KO_CALLS": record}
            if kind == "preload":
                program, env["LD_PRELOAD"] = runner.PROGRAM, path
            else:
                program = path
            status, _ = runner.run(program, env=env)
            with open(record, encoding="ascii") as calls:
                self.assertEqual(calls.read().splitlines(), CALLS[os.environ["KO_DELIVERABLE"]],
                                 "- recorded, + expected")
        self.assertEqual(status, 0)


if __name__ == "__main__":
    runner.main()
