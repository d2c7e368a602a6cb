"""What each test program asks of the platform, in order: its calls and their
arguments, recorded by the seam (tests/posix/call_record.h), against one
table per program. Output alone cannot show a section never deleted or left
entered, handles never closed, a spin count changed, the workers joined out
of order, or a failure that ends the process some other way.

Threads and handles are named by creation order, the Win32 program's section
and routine by whether they are its own, the POSIX program's routine and
mutex by first use. The main thread writes every line. Each seam keeps a
worker's lock and unlock (section) calls until the main thread's join (wait)
has seen that worker end, and writes them there. So the order is the main
thread's and the table exact on every run. Each seam also holds each
worker's first lock (entry) until both workers have reached theirs, so that
the normal run's output, compared here as well, shows a counter touched
outside the lock.

Each program's table has a case for each failure its seam injects
(KO_FAIL), beside its normal run.

The POSIX seam also runs a faulty variant of the program
(tests/posix/faulty_workers.cpp), one fault at a time. These checks must find
each: a counter read outside the lock, a second mutex, a lock that fails.

Configured by runner.py's settings: KO_DELIVERABLE picks the table, KO_SEAM
is the seam that records the calls. KO_FAULTY is the faulty program, built
to run through that seam, where the build makes it.
"""
import os
import re
import tempfile
import unittest

from harness import expected
from harness import runner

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


# The faulty program's faults (KO_FAULTY_WORKERS), each with the check that
# must find it and what that check sees: the record's lines or the output.
FAULTY = {
    # The seam holds each worker's first lock: both read the counter before either locks.
    "unlocked-read": ("check_outcome", re.compile(r"Counter value: 1\nCounter value: 1\n")),
    # The seam names the mutexes apart.
    "two-mutexes": ("check_record", re.compile(r"^second: pthread_mutex_lock\(mutex 2\) = 0$", re.M)),
    # The seam records each lock's own result: the error-checking mutex's refusal.
    "failed-lock": ("check_record", re.compile(r": pthread_mutex_lock\(mutex 1\) = [1-9]\d*$", re.M)),
}


class Calls(unittest.TestCase):
    maxDiff = None

    def run_recorded(self, env, program=None):
        """The run of the program (or another built for the seam) through the
        seam, and its record's lines."""
        with tempfile.TemporaryDirectory() as folder:
            record = os.path.join(folder, "calls")
            seamed, env = runner.through_seam(dict(env, KO_CALLS=record))
            done = runner.run(program or seamed, env=env)
            with open(record, encoding="ascii") as calls:
                return done, calls.read().splitlines()

    def check_record(self, fail, done, recorded):
        self.assertEqual(recorded, CALLS[runner.DELIVERABLE][fail], "- recorded, + expected")

    def check_outcome(self, fail, done, recorded):
        if fail is None:
            normal = expected.normal_run(runner.DELIVERABLE)
            self.assertEqual((done.status, done.out), (normal.status, normal.output))
        else:
            self.assertEqual(done.status, 2)

    def test_calls_in_order_with_their_arguments(self):
        for fail in CALLS[runner.DELIVERABLE]:
            with self.subTest(fail=fail):
                done, recorded = self.run_recorded({} if fail is None else {"KO_FAIL": fail})
                self.check_record(fail, done, recorded)
                self.check_outcome(fail, done, recorded)

    @unittest.skipUnless(os.environ.get("KO_FAULTY"),
                         "this build makes no faulty program: only the Linux builds do, "
                         "and the seam is the same header in every build")
    def test_the_checks_find_each_fault_of_a_faulty_program(self):
        # Its workers race on purpose: ThreadSanitizer's report of that, which
        # ends the program before the seam records it all, is no finding.
        quiet = {"TSAN_OPTIONS": "report_bugs=0"} if "TSAN_OPTIONS" in os.environ else {}
        for fault, (check, sign) in FAULTY.items():
            with self.subTest(fault=fault):
                done, recorded = self.run_recorded({"KO_FAULTY_WORKERS": fault, **quiet},
                                                   os.environ["KO_FAULTY"])
                seen = {"check_record": "\n".join(recorded),
                        "check_outcome": done.out.decode("ascii", "replace")}[check]
                with self.assertRaises(AssertionError, msg=f"{check} passed on:\n{seen}"):
                    getattr(self, check)(None, done, recorded)
                self.assertRegex(seen, sign)


if __name__ == "__main__":
    runner.main()
