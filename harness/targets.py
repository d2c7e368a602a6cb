#!/usr/bin/env python3
"""Prints the table of targets as the last test command left them.

A row per build, from its manifest and the JUnit file its CTest run wrote:
its target, where it runs, the thread value's width beside the platform
thread type's, and its cases passed, failed and skipped. A case is a
GoogleTest case, a Python test's case from its own JUnit file, or another
CTest test. Facts that many builds share stand once below the table, each
with its builds: every reason a case gave for skipping, numbered in the
rows, the compilers, and the guest kernels booted.

Usage: python3 -m harness.targets BUILD_DIR...
"""
import os
import re
import sys
import textwrap
import xml.etree.ElementTree as ET

from harness import target

# The test presets' outputJUnitFile, in the build folder.
JUNIT = "junit.xml"
# Each Python test's own cases, a JUnit file a test (harness/cases.py).
CASES = "cases"
# The tests of a build's page (cmake/Web.cmake) have a row of their own: the
# page runs in browsers, not under the build's runner.
PAGE_TESTS = "web-page."
# The terminal's columns that the notes wrap to.
SCREEN = 120
NBSP = "\N{NO-BREAK SPACE}"

RUNS = {"host": "host", "wine": "Wine", "node": "Node.js"}
WIDTH = re.compile(r"^thread value width: (\d+) bits \((\w+): (\d+) bits\)", re.M)
# GoogleTest's GTEST_SKIP() message, and a whole test that skips (the
# machine-code test's "skipped: REASON").
SKIPPED = re.compile(r": Skipped\n(.+)|^skipped: (.+)", re.M)
# test_own_kernel.py's line for each boot.
GUEST_KERNEL = re.compile(r"^guest kernel: (\S+ \(\w+\), \d+ CPUs?, Debian \d+),", re.M)
# A skip whose case printed no reason still gets a note, so it shows.
NO_REASON = "no reason printed"
DISABLED = "disabled in CMake"
COUNTS = ("pass", "fail", "skip")
HEADER = ["build", "target", "runs on", "thread bits", " ".join(COUNTS), "skip reasons"]


def ctest_outcome(test, out):
    """(outcome, reason) of a CTest test taken as one case."""
    status = test.get("status")
    if status == "run":
        return "pass", ""
    if status == "disabled":
        return "skip", DISABLED
    skipped = test.find("skipped")
    # CTest marks a test that skips by its status (SKIP_*). It counts as
    # failed one it could not start (a fixture failed, a program is missing).
    if skipped is None or not skipped.get("message", "").startswith("SKIP_"):
        return "fail", ""
    found = SKIPPED.search(out)
    return "skip", next(filter(None, found.groups())) if found else NO_REASON


def python_cases(build_dir, name):
    """(outcome, reason) of each case the Python test wrote to its own JUnit file."""
    path = os.path.join(build_dir, CASES, f"{name}.xml")
    if not os.path.exists(path):
        return []
    found = []
    for case in ET.parse(path).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if skipped is not None:
            found.append(("skip", skipped.get("message") or NO_REASON))
        elif case.find("failure") is not None or case.find("error") is not None:
            found.append(("fail", ""))
        else:
            found.append(("pass", ""))
    return found


def last_run(build_dir):
    """[(test name, its cases as (outcome, reason), its output)] of the build's
    last CTest run; None where it has not run."""
    path = os.path.join(build_dir, JUNIT)
    if not os.path.exists(path):
        return None
    tests = []
    for test in ET.parse(path).getroot().iter("testcase"):
        name, status = test.get("name", ""), test.get("status")
        out = test.findtext("system-out") or ""
        # A test that did not start may have left an earlier run's cases.
        cases = python_cases(build_dir, name) if status in ("run", "fail") else []
        # A test can fail beside its cases (a crash after them, a checker's
        # status): that failure is one case more.
        if cases and status == "fail" and ("fail", "") not in cases:
            cases.append(("fail", ""))
        tests.append((name, cases or [ctest_outcome(test, out)], out))
    return tests


def load(build_dir):
    return target.load(os.path.join(build_dir, "deliverables.json"))


def widths(outs, build):
    """'64 (pthread_t 32)': the thread value's bits and the platform type's,
    as the contract tests printed them."""
    by_value = {}
    for out in outs:
        for value, kind, bits in WIDTH.findall(out):
            kinds = by_value.setdefault(value, [])
            if f"{kind} {bits}" not in kinds:
                kinds.append(f"{kind} {bits}")
    if by_value:
        return ", ".join(f"{value} ({', '.join(kinds)})" for value, kinds in by_value.items())
    # The contract tests are GoogleTest programs, which need the C++ library.
    return "-" if "cxx-library" in build["target"]["traits"] else "no C++ library"


def runs_on(build):
    """qemu-user's processor model, or the runner that is no emulator of one."""
    runner = build["runner"]
    if runner["kind"] == "qemu":
        return runner["model"] or "qemu-user"
    how = RUNS[runner["kind"]]
    if runner["kind"] == "wine" and build["target"]["bits"] == 64:
        return "64-bit Wine"
    # A native build with a model runs once on it under qemu-user too.
    return f"{how}; {runner['model']}" if runner["model"] else how


class Notes:
    """Texts that rows share, each once with the rows that gave it, in the
    order they came. Numbered ones put those of the most builds first, so
    the rows' numbers stay short."""

    def __init__(self, title, numbered=False):
        self.title = title
        self.numbered = numbered
        self.builds = {}

    def add(self, text, build):
        builds = self.builds.setdefault(text, [])
        if build not in builds:
            builds.append(build)

    def ordered(self):
        if not self.numbered:
            return list(self.builds)
        return sorted(self.builds, key=lambda text: -len(self.builds[text]))

    def number(self, text):
        return self.ordered().index(text) + 1

    def lines(self):
        if not self.builds:
            return []
        lines = ["", f"{self.title}:"]
        for number, text in enumerate(self.ordered(), 1):
            mark = f"{number:>3}  " if self.numbered else "  "
            # No build's name, nor its "(1 of 2)", is broken over two lines.
            builds = ", ".join(build.replace(" ", NBSP) for build in self.builds[text])
            lines += [line.replace(NBSP, " ") for line in textwrap.wrap(
                f"{mark}{text}: {builds}", SCREEN, subsequent_indent=" " * (len(mark) + 4),
                break_on_hyphens=False)]
        return lines


class Table:
    def __init__(self):
        # Each row's cells but the last, and the reasons its cases skipped for.
        self.rows = []
        self.reasons = Notes("Skip reasons", numbered=True)
        self.compilers = Notes("Compilers")
        self.kernels = Notes("Guest kernels, full-system")

    def add(self, build_dir):
        build = load(build_dir)
        tests = last_run(build_dir)
        self.compilers.add(build["toolchain"].split(" for ")[0], build["build"])
        self.add_row(build, tests, page=False)
        if build.get("page"):
            self.add_row(build, tests, page=True)

    def add_row(self, build, tests, page):
        name = f"{build['build']} page" if page else build["build"]
        target = build["target"]
        row = [name, f"{target['processor']} {target['libc']}", "browsers" if page else runs_on(build)]
        if tests is None:
            self.rows.append((row + [widths([], build), "not run"], []))
            return
        tests = [test for test in tests if test[0].startswith(PAGE_TESTS) == page]
        outs = [out for _, _, out in tests]
        booted = [kernel for out in outs for kernel in GUEST_KERNEL.findall(out)]
        for kernel in booted:
            self.kernels.add(kernel, name)
        named = [] if page else build["runner"]["kernels"]
        if len(booted) < len(named):
            self.kernels.add("not booted", f"{name} ({len(named) - len(booted)} of {len(named)})")
        cases = [case for _, found, _ in tests for case in found]
        # In the cases' order, so that notes of as many builds keep one order.
        reasons = list(dict.fromkeys(reason for outcome, reason in cases if outcome == "skip"))
        for reason in reasons:
            self.reasons.add(reason, name)
        # Each count right-aligned under its header's word.
        counts = " ".join(f"{sum(1 for outcome, _ in cases if outcome == count):>{len(count)}}"
                          for count in COUNTS)
        self.rows.append((row + ["-" if page else widths(outs, build), counts], reasons))

    def lines(self):
        rows = [HEADER] + [cells + [" ".join(map(str, sorted(map(self.reasons.number, reasons))))]
                           for cells, reasons in self.rows]
        sizes = [max(len(row[i]) for row in rows) for i in range(len(HEADER))]
        lines = ["  ".join(cell.ljust(size) for cell, size in zip(row, sizes)).rstrip() for row in rows]
        return lines + self.reasons.lines() + self.compilers.lines() + self.kernels.lines()


def main(build_dirs=None):
    if build_dirs is None:
        if len(sys.argv) < 2:
            raise SystemExit(__doc__)
        build_dirs = sys.argv[1:]
    table = Table()
    for build_dir in build_dirs:
        table.add(build_dir)
    print("\n".join(table.lines()))


if __name__ == "__main__":
    main()
