"""Runs a deliverable many times while stress-ng keeps every core busy; every
run must give the normal run's status and exact output. Reports the runs
made, the mismatches and the slowest run.

Besides runner.py's settings:
  KO_LONG_RUNS  how many runs, for the long stress run (scripts/stress.sh);
                by default the manifest's runs.stress
  KO_LOAD     "0" to run without the load
  KO_SUMMARY  a file to write the report to, as JSON: its line, the runs,
              the mismatches and a line for each outcome unlike the normal run
"""
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

from harness import expected
from harness import runner
from harness import target

from harness import status_line

NORMAL = expected.normal_run(runner.DELIVERABLE)


def end_with_this_process():
    """In the load's child: a SIGTERM when the test process dies, so that a
    test killed by its time limit does not leave the load running."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def start_load():
    """stress-ng on every online core until it is ended (at most an hour)."""
    stress_ng = shutil.which("stress-ng")
    if stress_ng is None:
        raise unittest.SkipTest("stress-ng is not installed")
    load = subprocess.Popen([stress_ng, "--cpu", "0", "--timeout", "3600", "--quiet"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            preexec_fn=end_with_this_process)
    time.sleep(0.5)  # let its workers start
    if load.poll() is not None:
        raise AssertionError(f"stress-ng ended at once with status {load.returncode}")
    return load


def stop_load(load):
    load.terminate()
    try:
        load.wait(timeout=30)
    except subprocess.TimeoutExpired:
        load.kill()
        load.wait()


class Progress:
    """Runs done of the total, elapsed time and mismatches so far, on the
    scripts' status line (harness/status_line.py), on standard error."""

    def __init__(self, name, total):
        self.name, self.total = name, total
        self.began = time.monotonic()
        self.line = status_line.StatusLine(sys.stderr)

    def show(self, done, mismatches):
        self.line.show(f"{self.name}: {done}/{self.total} runs, {mismatches} mismatches, "
                       f"{time.monotonic() - self.began:.0f} s")


class Stress(unittest.TestCase):
    def test_every_run_is_the_normal_run_under_load(self):
        runs = int(os.environ.get("KO_LONG_RUNS") or target.RUNS["stress"])
        if os.environ.get("KO_LOAD", "1") != "0":
            self.addCleanup(stop_load, start_load())
        name = f"{target.MANIFEST['build']} {runner.DELIVERABLE}"
        progress = Progress(name, runs)
        repeated = runner.Repeated(NORMAL.status, NORMAL.output)
        repeated.make(runs, lambda: progress.show(repeated.made, repeated.mismatches))
        progress.line.clear()
        report = (f"{name}: {runs} runs, {repeated.mismatches} mismatches, "
                  f"slowest run {repeated.slowest:.3f} s (run {repeated.slowest_run})")
        print(f"\n{report}", file=sys.stderr)
        unlike = repeated.unlike_normal()
        if os.environ.get("KO_SUMMARY"):
            with open(os.environ["KO_SUMMARY"], "w", encoding="utf-8") as f:
                json.dump({"line": report, "runs": runs, "mismatches": repeated.mismatches,
                           "unlike_normal": unlike}, f)
        for line in unlike:
            print(f"  {line}", file=sys.stderr)
        self.assertEqual(repeated.mismatches, 0)


if __name__ == "__main__":
    runner.main()
