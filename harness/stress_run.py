#!/usr/bin/env python3
"""Runs the long stress run of programs that are built, their Wine sessions
up: every program many times (tests/programs/stress.py, one job a program)
while stress-ng keeps every core busy, several programs at once; reports
the runs, the mismatches and the slowest run of each, and fails on any
mismatch. scripts/stress.sh builds the programs and calls it.

Usage: python3 -m harness.stress_run MANIFEST...
  MANIFEST  a build's deliverables.json; every program it delivers runs
NATIVE_RUNS, EMULATED_RUNS: how many runs of a program that runs natively,
or under an emulator (default 10000 and 1000); JOBS: programs run at once
(default: the cores).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from harness import status_line, target

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STRESS = os.path.join(ROOT, "tests", "programs", "stress.py")
# Longer than any run: the load ends with the script at the latest.
LOAD_SECONDS = 7200


def read_programs(manifests):
    """(manifest's path, deliverable, file, runner kind) of each program the
    builds deliver."""
    return [(path, name, file, kind) for path in manifests
            for name, file, kind, _ in target.programs(target.load(path))]


def summary(path):
    """A job's report (stress.py's KO_SUMMARY), or None while it has none."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def start_job(i, program, logs, runs):
    """One program's stress.py, its output in its log: (process, log, report)."""
    manifest, name, file, kind = program
    log = open(os.path.join(logs, f"{i}.log"), "wb")
    report = os.path.join(logs, f"{i}.json")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])),
               KO_MANIFEST=os.path.abspath(manifest), KO_PROGRAM=file, KO_DELIVERABLE=name,
               KO_LOAD="0", KO_SUMMARY=report, KO_LONG_RUNS=str(runs[kind == "host"]))
    proc = subprocess.Popen([sys.executable, STRESS], stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, env=env)
    return proc, log, report


def run_all(programs, logs, jobs, runs):
    """Every program's job, `jobs` at once, with a status line of the
    programs done; (index, status, report) of each that ended."""
    line = status_line.StatusLine()
    began = time.monotonic()
    running, done = {}, []
    try:
        waiting = list(enumerate(programs))
        while waiting or running:
            while waiting and len(running) < jobs:
                i, program = waiting.pop(0)
                running[i] = start_job(i, program, logs, runs)
            for i, (proc, log, report) in list(running.items()):
                if proc.poll() is not None:
                    log.close()
                    done.append((i, proc.returncode, summary(report)))
                    del running[i]
            mismatches = sum(s["mismatches"] for _, _, s in done if s)
            line.show(f"{len(done)} of {len(programs)} programs done, {mismatches} mismatches, "
                      f"{time.monotonic() - began:.0f} s")
            time.sleep(1)
    finally:
        for proc, log, _ in running.values():
            proc.kill()
            proc.wait()
            log.close()
        line.clear()
    return done


def failed(done, logs):
    """Prints each program's report, or the log of one that left none;
    whether any failed or differed from its normal run."""
    any_failed = False
    for i, status, report in sorted(done):
        if report is None:
            any_failed = True
            with open(os.path.join(logs, f"{i}.log"), encoding="utf-8", errors="replace") as f:
                print(f.read(), end="")
            continue
        print(report["line"])
        for unlike in report["unlike_normal"]:
            print(f"  {unlike}")
        any_failed = any_failed or status != 0 or report["mismatches"] != 0
    return any_failed


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    programs = read_programs(sys.argv[1:])
    # Runs of a program under an emulator, and natively.
    runs = (int(os.environ.get("EMULATED_RUNS", "1000")), int(os.environ.get("NATIVE_RUNS", "10000")))
    jobs = int(os.environ.get("JOBS", "0")) or os.cpu_count()
    logs = tempfile.mkdtemp(prefix="kothread-stress-")
    began = time.monotonic()
    # The load is this script's own, not each job's.
    load = subprocess.Popen(["stress-ng", "--cpu", "0", "--timeout", str(LOAD_SECONDS), "--quiet"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        done = run_all(programs, logs, jobs, runs)
    finally:
        load.terminate()
        load.wait()
    print(f"== {len(programs)} programs, {time.monotonic() - began:.0f} s under load")
    any_failed = failed(done, logs)
    shutil.rmtree(logs)
    return 1 if any_failed else 0


if __name__ == "__main__":
    sys.exit(main())
