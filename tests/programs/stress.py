"""Runs a deliverable many times while stress-ng keeps every core busy; every
run must give the normal run's status and exact output. Reports the runs
made, the mismatches and the slowest run.

Besides runner.py's settings:
  KO_RUNS  how many runs (default 300)
  KO_LOAD  "0" to run without the load
"""
import collections
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import runner
from deliverables import normal_run

NORMAL = normal_run()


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


class Stress(unittest.TestCase):
    def test_every_run_is_the_normal_run_under_load(self):
        runs = int(os.environ.get("KO_RUNS", "300"))
        if os.environ.get("KO_LOAD", "1") != "0":
            self.addCleanup(stop_load, start_load())
        mismatches = collections.Counter()
        errors = {}  # the standard error of the first run of each mismatch
        slowest, slowest_run = 0.0, 0
        for run in range(1, runs + 1):
            began = time.monotonic()
            done = subprocess.run(runner.command(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=runner.TIME_LIMIT)
            took = time.monotonic() - began
            if took > slowest:
                slowest, slowest_run = took, run
            if (done.returncode, done.stdout) != (NORMAL.status, NORMAL.output):
                mismatches[(done.returncode, done.stdout)] += 1
                errors.setdefault((done.returncode, done.stdout), done.stderr)
        print(f"\n{os.path.basename(runner.PROGRAM)}{' under Wine' if runner.UNDER_WINE else ''}: "
              f"{runs} runs, {sum(mismatches.values())} mismatches, "
              f"slowest run {slowest:.3f} s (run {slowest_run})", file=sys.stderr)
        for (status, out), count in mismatches.items():
            print(f"  {count} x status {status}, output {out!r}, first one's standard error "
                  f"{errors[(status, out)]!r}", file=sys.stderr)
        self.assertEqual(dict(mismatches), {})


if __name__ == "__main__":
    runner.main()
