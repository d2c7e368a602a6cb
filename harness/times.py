#!/usr/bin/env python3
"""Prints where the test command's time went: each step's time (a build's
workflow, the release), the slowest test of each build, then the slowest
tests of all, as the JUnit files of the builds' CTest runs record them.

Usage: python3 -m harness.times STEPS_FILE
  STEPS_FILE  a line per step, tab-separated: its name, its seconds, and its
              build folder (empty for a step that is no build)
"""
import os
import sys
import xml.etree.ElementTree as ET

from harness import targets

SLOWEST = 5


def tests_of(build_dir):
    """(seconds, name) of each test the build's last CTest run recorded."""
    path = os.path.join(build_dir, targets.JUNIT)
    if not build_dir or not os.path.exists(path):
        return []
    return [(float(case.get("time", 0)), case.get("name", ""))
            for case in ET.parse(path).getroot().iter("testcase")]


def report(steps):
    """The lines for [(name, seconds, build_dir)]."""
    width = max((len(name) for name, _, _ in steps), default=0)
    lines, every = [], []
    for name, seconds, build_dir in steps:
        tests = sorted(tests_of(build_dir), reverse=True)
        every += [(time, f"{name} {test}") for time, test in tests]
        slowest = f"  slowest: {tests[0][1]} {tests[0][0]:.1f} s" if tests else ""
        lines.append(f"{name:<{width}} {seconds:>6} s{slowest}")
    lines.append(f"the {SLOWEST} slowest tests:")
    lines += [f"{time:8.1f} s  {test}" for time, test in sorted(every, reverse=True)[:SLOWEST]]
    return lines


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        raise SystemExit(__doc__.split("\n\n")[1])
    with open(argv[0], encoding="utf-8") as f:
        steps = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    print("\n".join(report([(name, int(seconds), build_dir) for name, seconds, build_dir in steps])))


if __name__ == "__main__":
    main()
