#!/usr/bin/env python3
"""Prints the table of targets as the last test command left them, from each
build's manifest and the JUnit file its CTest run wrote: its target,
toolchain and runner, the processor model it runs on, the guest kernels its
full-system boots reported (release, processors and Debian release), the thread value width
and the platform's thread type width as its contract tests printed them, how
many of its tests passed, and every reason a test gave for skipping a case.

Usage: python3 -m harness.targets BUILD_DIR...
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

from harness import target

RUNS = {"host": "natively", "qemu": "qemu-user", "wine": "Wine", "node": "Node.js"}
# The test presets' outputJUnitFile, in the build folder.
JUNIT = "junit.xml"
# Each Python test's own cases, a JUnit file a test (harness/cases.py).
CASES = "cases"
WIDTH = re.compile(r"^thread value width: (\d+) bits \((\w+): (\d+) bits\)", re.M)
# GoogleTest's GTEST_SKIP() message, and a whole test that skips (the
# machine-code test's "skipped: REASON").
SKIPPED = re.compile(r": Skipped\n(.+)|^skipped: (.+)", re.M)
# test_own_kernel.py's line for each boot.
GUEST_KERNEL = re.compile(r"^guest kernel: (\S+) \((\w+)\), (\d+ CPUs?), (Debian \d+),", re.M)


# The tests of a build's page (cmake/Web.cmake), which have a row of their
# own: the page runs in a browser, not under the build's runner.
PAGE_TESTS = "web-page."


def last_run(build_dir, page=False):
    """'N passed, N failed, N skipped' of the build's last CTest run (of its
    page's tests, or of the others), the widths its contract tests printed,
    the reasons its cases gave for skipping and the guest kernels its boots
    reported."""
    path = os.path.join(build_dir, JUNIT)
    if not os.path.exists(path):
        return "not run", [], set(), []
    counts = {"run": 0, "fail": 0, "notrun": 0}
    widths, reasons, kernels = [], set(), []
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.get("name", "").startswith(PAGE_TESTS) != page:
            continue
        counts[case.get("status")] = counts.get(case.get("status"), 0) + 1
        out = (case.findtext("system-out") or "").replace("\r", "")
        reasons.update(next(filter(None, found)) for found in SKIPPED.findall(out))
        reasons.update(skipped_cases(build_dir, case.get("name")))
        widths += [f"{m[1]} ({m[2]} {m[3]})" for m in WIDTH.finditer(out)]
        kernels += [f"{m[1]}, {m[3]}, {m[4]}" for m in GUEST_KERNEL.finditer(out)]
    tests = f"{counts['run']} passed, {counts['fail']} failed, {counts['notrun']} skipped"
    return tests, widths, reasons, kernels


def skipped_cases(build_dir, test):
    """The reasons the Python test's cases gave for skipping, from its own
    JUnit file; none for a test that wrote none."""
    path = os.path.join(build_dir, CASES, f"{test}.xml")
    if not os.path.exists(path):
        return set()
    return {skipped.get("message", "") for skipped in ET.parse(path).getroot().iter("skipped")}


# Why a build has no contract test, by what its target lacks.
NO_CONTRACT_TEST = {
    "own-runtime": "no contract test: the project's own run-time has no C++ library",
    "cxx-library": "no contract test: Debian has no C++ library for this C library",
}


def no_contract_test(build, page=False):
    traits = build["target"]["traits"]
    if page:
        return "no contract test in the page"
    if "own-runtime" in traits:
        return NO_CONTRACT_TEST["own-runtime"]
    if "cxx-library" not in traits:
        return NO_CONTRACT_TEST["cxx-library"]
    return "no contract test"


def rows(build_dir):
    """The build's row, and its page's where it makes one."""
    build = target.load(os.path.join(build_dir, "deliverables.json"))
    yield row(build_dir, build)
    if build.get("page"):
        yield row(build_dir, build, page=True)


def row(build_dir, build, page=False):
    target = build["target"]
    runs = RUNS[build["runner"]["kind"]]
    if build["runner"]["kind"] == "wine" and target["bits"] == 64:
        runs = "64-bit Wine"
    # qemu's processor model: emulated builds run on it, a native one once.
    model = build["runner"]["model"] or "default"
    if build["runner"]["kind"] != "qemu":
        model = f"host; {model}, one run" if build["runner"]["model"] else "host"
    tests, widths, reasons, kernels = last_run(build_dir, page)
    # The kernels it boots (the manifest's) that reported none did not boot.
    booted = "; ".join(kernels) or ("not booted" if build["runner"].get("kernels") and not page else "none")
    name, where = f"`{build['build']}`", ""
    if page:
        name, where, runs, model = f"{name} page", ", in a page", "Chromium, Firefox ESR, WebKitGTK", "host"
    return " | ".join([
        name, f"{target['system']} {target['processor']} ({target['libc']}){where}",
        build["toolchain"], runs, model, booted, "; ".join(widths) or no_contract_test(build, page),
        tests, "; ".join(sorted(reasons)) or "none"])


def main(build_dirs=None):
    if build_dirs is None:
        if len(sys.argv) < 2:
            raise SystemExit(__doc__)
        build_dirs = sys.argv[1:]
    print("| build | target | toolchain | runs | CPU model | own kernel, full-system "
          "| thread value (platform's thread type) bits | tests | skipped cases |")
    print("|---|---|---|---|---|---|---|---|---|")
    for build_dir in build_dirs:
        for line in rows(build_dir):
            print(f"| {line} |")


if __name__ == "__main__":
    main()
