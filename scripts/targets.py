#!/usr/bin/env python3
"""Prints the table of targets as the last test command left them: for each
build, its target, toolchain and runner, the thread value width and the
platform's thread type width as its contract tests report them, how many of
its tests passed, and every reason a test gave for skipping a case.

Usage: targets.py BUILD_DIR...
"""
import glob
import json
import os
import re
import subprocess
import sys

RUNS = {"host": "natively", "qemu": "qemu-user", "wine": "Wine"}
WIDTH = re.compile(r"^thread value width: (\d+) bits \((\w+): (\d+) bits\)", re.M)
# unittest in verbose mode, and GoogleTest's GTEST_SKIP() message.
SKIPPED = re.compile(r"\.\.\. skipped '([^']*)'|: Skipped\n(.+)")


def widths(build_dir, build):
    """'64 (pthread_t 64)' for each contract test of the build."""
    found = []
    tests = glob.glob(os.path.join(build_dir, "tests", "*", "*contract-test"))
    tests += glob.glob(os.path.join(build_dir, "tests", "*", "*contract-test.exe"))
    for test in sorted(tests):
        done = subprocess.run([*build["runner"]["command"], test, "--gtest_filter=*ThreadValue*"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                              timeout=300)
        match = WIDTH.search(done.stdout.replace("\r", ""))
        found.append(f"{match[1]} ({match[2]} {match[3]})" if match else "not reported")
    return found


def last_run(build_dir):
    """'N passed, N failed, N skipped' of the build's last CTest run, and the
    reasons its cases gave for skipping."""
    path = os.path.join(build_dir, "Testing", "Temporary", "LastTest.log")
    if not os.path.exists(path):
        return "not run", set()
    with open(path, encoding="utf-8", errors="replace") as f:
        log = f.read()
    reasons = {a or b for a, b in SKIPPED.findall(log)}
    skipped = log.count("\nTest Pass Reason:\nSkip regular expression found")
    passed = log.count("\nTest Passed.") + log.count("\nTest Pass Reason:") - skipped
    return f"{passed} passed, {log.count(chr(10) + 'Test Failed.')} failed, {skipped} skipped", reasons


# Why a build has no contract test, by what its target lacks.
NO_CONTRACT_TEST = {
    "own-runtime": "no contract test: the project's own run-time has no C++ library",
    "cxx-library": "no contract test: Debian has no C++ library for this C library",
}


def no_contract_test(build):
    traits = build["target"]["traits"]
    if "own-runtime" in traits:
        return NO_CONTRACT_TEST["own-runtime"]
    if "cxx-library" not in traits:
        return NO_CONTRACT_TEST["cxx-library"]
    return "no contract test"


def row(build_dir):
    with open(os.path.join(build_dir, "deliverables.json"), encoding="utf-8") as f:
        build = json.load(f)
    target = build["target"]
    runs = RUNS[build["runner"]["kind"]]
    if build["runner"]["kind"] == "wine" and target["bits"] == 64:
        runs = "64-bit Wine"
    tests, reasons = last_run(build_dir)
    return " | ".join([
        f"`{build['build']}`", f"{target['system']} {target['processor']} ({target['libc']})",
        build["toolchain"], runs, "; ".join(widths(build_dir, build)) or no_contract_test(build),
        tests, "; ".join(sorted(reasons)) or "none"])


def main(build_dirs):
    print("| build | target | toolchain | runs | thread value (platform's thread type) bits "
          "| tests | skipped cases |")
    print("|---|---|---|---|---|---|---|")
    for build_dir in build_dirs:
        print(f"| {row(build_dir)} |")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    main(sys.argv[1:])
