"""Runs a deliverable many times while stress-ng keeps every core busy; every
run must give the normal run's status and exact output. Reports the runs
made, the mismatches and the slowest run.

Besides runner.py's settings:
  KO_RUNS     how many runs (default 300)
  KO_LOAD     "0" to run without the load
  KO_SUMMARY  a file to add the report's line to
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import expected
import runner
import target

NORMAL = expected.normal_run(runner.DELIVERABLE)
# On a terminal a line that is rewritten in place; elsewhere (a log) a line
# every 30 s, as the scripts' status line does (scripts/progress.sh).
PROGRESS_EVERY = 1.0 if sys.stderr.isatty() else 30.0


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
    """Runs done of the total, elapsed time and mismatches so far."""

    def __init__(self, name, total):
        self.name, self.total = name, total
        self.began = self.shown = time.monotonic()

    def show(self, done, mismatches, final=False):
        now = time.monotonic()
        if not final and now - self.shown < PROGRESS_EVERY:
            return
        self.shown = now
        line = (f"{self.name}: {done}/{self.total} runs, {mismatches} mismatches, "
                f"{now - self.began:.0f} s")
        if sys.stderr.isatty():
            print(f"\r{line}", end="\n" if final else "", file=sys.stderr, flush=True)
        elif not final:
            print(line, file=sys.stderr, flush=True)


class Stress(unittest.TestCase):
    def test_every_run_is_the_normal_run_under_load(self):
        runs = int(os.environ.get("KO_RUNS", "300"))
        if os.environ.get("KO_LOAD", "1") != "0":
            self.addCleanup(stop_load, start_load())
        name = f"{target.MANIFEST['build']} {runner.DELIVERABLE}"
        progress = Progress(name, runs)
        repeated = runner.Repeated(NORMAL.status, NORMAL.output)
        repeated.make(runs, lambda: progress.show(repeated.made, repeated.mismatches))
        progress.show(runs, repeated.mismatches, final=True)
        report = (f"{name}: {runs} runs, {repeated.mismatches} mismatches, "
                  f"slowest run {repeated.slowest:.3f} s (run {repeated.slowest_run})")
        print(f"\n{report}", file=sys.stderr)
        if os.environ.get("KO_SUMMARY"):
            with open(os.environ["KO_SUMMARY"], "a", encoding="utf-8") as f:
                print(report, file=f)
        for line in repeated.unlike_normal():
            print(f"  {line}", file=sys.stderr)
        self.assertEqual(repeated.mismatches, 0)


if __name__ == "__main__":
    runner.main()
