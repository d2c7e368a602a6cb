"""What each test program asks of the platform, in order: its calls and their
arguments, recorded by the seam (tests/posix/call_record.h), against one
table per program. Output alone cannot show a section never deleted or left
entered, handles never closed, a spin count changed, the workers joined out
of order, or a failure that ends the process some other way.

Threads and handles are named by creation order, the Win32 program's section
and routine by whether they are its own, the POSIX program's routine and
mutex by first use. The main thread writes every line: each seam keeps a
worker's lock and unlock (section) calls until the main thread's join (wait)
has seen that worker end, and writes them there, so the order is the main
thread's and the table exact on every run. Each seam also holds each
worker's first lock (entry) until both workers have reached theirs, so that
the normal run's output, compared here as well, shows a counter touched
outside the lock.

Each program's table has a case for each failure its seam injects
(KO_FAIL), beside its normal run.

Configured by runner.py's settings: KO_DELIVERABLE picks the table, KO_SEAM
is the seam that records the calls.
"""
import os
import tempfile
import unittest

import expected
import runner

# The Win32 program's calls up to its first creation.
WIN32_START = [
    'puts("kothreadwin\\n")',
    "InitializeCriticalSectionAndSpinCount(&CriticalSection, 1024) = 1",
    'puts("Compiled OK.")',
]


# The stack size of 1 with STACK_SIZE_PARAM_IS_A_RESERVATION (0x10000);
# INFINITE is 0xffffffff, WAIT_OBJECT_0 is 0.
def created(thread):
    return f"CreateThread(NULL, 1, MyThreadFunction, NULL, 0x10000, non-NULL) = {thread}"


def worker(thread):
    """A Win32 worker's calls, once the main thread has seen it end."""
    return [f"{thread}: EnterCriticalSection(&CriticalSection)",
            f"{thread}: LeaveCriticalSection(&CriticalSection)"]


def posix_worker(thread):
    """A POSIX worker's calls, once the main thread has joined it."""
    return [f"{thread}: pthread_mutex_lock(mutex 1) = 0",
            f"{thread}: pthread_mutex_unlock(mutex 1) = 0"]


# The POSIX program's calls up to its first creation.
POSIX_START = [
    'puts("kothreadpthread\\n")',
    'puts("This is testmain")',
    'puts("Compiled OK.")',
]
POSIX_CREATED = "pthread_create(NULL, routine 1, NULL) = 0, "

# Each program's record by the seam's failure setting; None is the normal run.
CALLS = {
    "thread-test-posix": {
        None: [
            *POSIX_START, POSIX_CREATED + "first", POSIX_CREATED + "second",
            "pthread_join(first, NULL) = 0", *posix_worker("first"),
            "pthread_join(second, NULL) = 0", *posix_worker("second"),
            'puts("Success!\\n")',
        ],
        # The failure line is printf's; exit ends the process at once.
        "create:1:11": [*POSIX_START, "pthread_create(NULL, routine 1, NULL) = 11"],
        # The seam joins the first worker before it fails the second creation.
        "create:2:11": [*POSIX_START, POSIX_CREATED + "first", *posix_worker("first"),
                        "pthread_create(NULL, routine 1, NULL) = 11"],
    },
    "thread-test-win32": {
        None: [
            *WIN32_START, created("first"), created("second"),
            "WaitForSingleObject(first, 0xffffffff) = 0", *worker("first"),
            "WaitForSingleObject(second, 0xffffffff) = 0", *worker("second"),
            "CloseHandle(first) = 1",
            "CloseHandle(second) = 1",
            "DeleteCriticalSection(&CriticalSection)",
            'puts("SUCCESS!")',
        ],
        # No section, so none to delete; main returns.
        "section": [
            'puts("kothreadwin\\n")',
            "InitializeCriticalSectionAndSpinCount(&CriticalSection, 1024) = 0",
            'puts("Cannot initialize critical section.")',
        ],
        # The process ends at once: no handle closed, the section not deleted.
        "create:1": [*WIN32_START, created("NULL"), 'puts("Thread creation failed: 1")',
                     "ExitProcess(2)"],
        # The seam waits for the first worker before it fails the second creation.
        "create:2": [*WIN32_START, created("first"), *worker("first"), created("NULL"),
                     'puts("Thread creation failed: 2")', "ExitProcess(2)"],
    },
}


class Calls(unittest.TestCase):
    maxDiff = None

    def run_recorded(self, env):
        """The run of the program through the seam, and its record's lines."""
        with tempfile.TemporaryDirectory() as folder:
            record = os.path.join(folder, "calls")
            program, env = runner.through_seam(dict(env, KO_CALLS=record))
            done = runner.run(program, env=env)
            with open(record, encoding="ascii") as calls:
                return done, calls.read().splitlines()

    def test_calls_in_order_with_their_arguments(self):
        normal = expected.normal_run(runner.DELIVERABLE)
        for fail, calls in CALLS[runner.DELIVERABLE].items():
            with self.subTest(fail=fail):
                done, recorded = self.run_recorded({} if fail is None else {"KO_FAIL": fail})
                self.assertEqual(recorded, calls, "- recorded, + expected")
                if fail is None:
                    self.assertEqual((done.status, done.out), (normal.status, normal.output))
                else:
                    self.assertEqual(done.status, 2)


if __name__ == "__main__":
    runner.main()
