#!/usr/bin/env python3
"""Prints a build's thread value widths, as its contract tests report them:
a line per contract test, or that the build has none.

Usage: widths.py BUILD_DIR
"""
import glob
import json
import os
import subprocess
import sys


def main(build_dir):
    with open(os.path.join(build_dir, "deliverables.json"), encoding="utf-8") as f:
        build = json.load(f)
    tests = sorted(glob.glob(os.path.join(build_dir, "tests", "*", "*contract-test*")))
    if not tests:
        print(f"{build['build']}: no contract test")
    for test in tests:
        done = subprocess.run([*build["runner"]["command"], test, "--gtest_filter=*ThreadValue*"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                              timeout=120)
        lines = [line for line in done.stdout.replace("\r", "").splitlines()
                 if line.startswith("thread value width:")]
        print(f"{build['build']} {os.path.basename(test)}: "
              f"{lines[0] if lines else 'no width reported'}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    main(sys.argv[1])
