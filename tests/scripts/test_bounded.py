"""harness/bounded.py on shell commands: the status and both streams of one
that ends; one that leaves a process in the background, which is killed when
the command ends; and one that outlasts its limit while a process outside
its leader holds the output open, which raises at about the limit, with
every process of its group killed.
"""
import os
import subprocess
import tempfile
import time
import unittest

from harness import bounded
from harness import cases

# Seconds a sleeper would run if nothing ended it.
OUTLIVES = 60
LIMIT = 2
# Seconds a killed process may take to die: the signal is delivered after
# killpg returns.
DYING = 5


def running(pid):
    """Whether the process is still alive once it has had DYING seconds to
    die: neither gone nor a zombie left to reap."""
    deadline = time.monotonic() + DYING
    while True:
        try:
            with open(f"/proc/{pid}/stat", encoding="ascii") as f:
                if f.read().rpartition(")")[2].split()[0] == "Z":
                    return False
        except FileNotFoundError:
            return False
        if time.monotonic() > deadline:
            return True
        time.sleep(0.05)


class Bounded(unittest.TestCase):
    def setUp(self):
        self.folder = self.enterContext(tempfile.TemporaryDirectory())
        self.pids = os.path.join(self.folder, "pids")

    def started(self):
        with open(self.pids, encoding="ascii") as f:
            return [int(pid) for pid in f.read().split()]

    def test_status_and_output(self):
        self.assertEqual(bounded.run(["sh", "-c", "echo out; echo err >&2; exit 3"], LIMIT),
                         (3, b"out\nerr\n"))

    def test_background_process_killed_at_the_end(self):
        command = f'sleep {OUTLIVES} >/dev/null 2>&1 & echo $! > "$1"'
        self.assertEqual(bounded.run(["sh", "-c", command, "sh", self.pids], LIMIT), (0, b""))
        [pid] = self.started()
        self.assertFalse(running(pid), f"the background sleeper {pid} still runs")

    def test_past_the_limit(self):
        # The background sleeper keeps the output open after its leader is killed.
        command = f'sleep {OUTLIVES} & echo $! > "$1"; echo $$ >> "$1"; exec sleep {OUTLIVES}'
        began = time.monotonic()
        with self.assertRaises(subprocess.TimeoutExpired):
            bounded.run(["sh", "-c", command, "sh", self.pids], LIMIT)
        took = time.monotonic() - began
        self.assertLess(took, LIMIT + bounded.KILLED_LIMIT, "the run outlasted its limit")
        for pid in self.started():
            self.assertFalse(running(pid), f"{pid} still runs past the limit")


if __name__ == "__main__":
    cases.main()
