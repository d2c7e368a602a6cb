"""harness/targets.py's table of targets, from fixture builds: a folder with
a manifest, the JUnit file of a CTest run and its Python tests' own case
files, as a build leaves them. Each row is checked against the cells it must
print, and each note below the table against the builds that gave it:
- the counts of cases from every way a test passes, fails or skips;
- each reason once;
- the widths told apart;
- the runner and model;
- the guest kernels;
- a page's row of its own;
- a build that did not run.
"""
import contextlib
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest
from xml.sax.saxutils import escape, quoteattr

from harness import cases
from harness import targets


def manifest(build, processor, bits, libc, traits, kind, model="", kernels=(), page="",
             toolchain="GCC 12.2.0"):
    return {"build": build, "toolchain": f"{toolchain} for {build}-triplet",
            "target": {"system": "Linux", "processor": processor, "bits": bits, "libc": libc,
                       "traits": traits},
            "runner": {"kind": kind, "command": [], "model": model, "oldest_cpu_command": [],
                       "kernels": list(kernels)},
            "page": page}


def test(name, status="run", out="", message=None, python_cases=()):
    """A CTest test as its JUnit file records it: status run, fail, notrun
    (with CTest's message) or disabled; and the cases it wrote itself."""
    return name, status, out, message, list(python_cases)


def case(outcome, reason=""):
    """A Python test's case (harness/cases.py's outcome names)."""
    return outcome, reason


CXX = ["cxx-runtime", "cxx-library"]
CONTRACT = "thread value width: 64 bits (pthread_t: 32 bits)\n[  PASSED  ] 1 test.\n"
NO_LIMIT = "no real limit under an emulator"
GTEST_SKIP = f"tests/posix/contract_test.cpp:40: Skipped\n{NO_LIMIT}\n\n"
GTEST_SKIP_SILENT = "tests/posix/contract_test.cpp:41: Skipped\n\n"
NO_CODE = "no machine code for this processor"
WHOLE_SKIP = f"skipped: {NO_CODE}\n"
WIN64 = "thread value width: 64 bits (HANDLE: 64 bits)\n"
WIN64_POSIX = "thread value width: 64 bits (pthread_t: 64 bits)\n"
QEMU = "under qemu-user"
# A reason too long for one line of the notes.
LONG = ("sanitizer build: the instrumentation differs between the layer's functions and "
        "the bare calls, and no deliverable is built with it")
# A terminal's width that the whole table fits in.
COLUMNS = 120
ARM64 = "6.1.0-59-arm64 (aarch64), 2 CPUs, Debian 12"
MALTA = "6.1.0-50-5kc-malta (mips64), 1 CPU, Debian 12"


def boot(kernel):
    return f"guest kernel: {kernel}, from linux-image-{kernel.split()[0]} 6.1.195-1\n"


# (manifest, its last run's tests or None for no run, and each row it gives:
# build, target, runs on, thread bits, (pass, fail, skip), reasons).
BUILDS = [
    (manifest("linux-armhf", "arm", 32, "glibc", CXX, "qemu", "cortex-a8", kernels=["arm64"]),
     [test("contract.width", out=CONTRACT), test("kernel.arm64", out=boot(ARM64)),
      test("contract.limit", "notrun", GTEST_SKIP, "SKIP_REGULAR_EXPRESSION_MATCHED"),
      test("contract.silent", "notrun", GTEST_SKIP_SILENT, "SKIP_REGULAR_EXPRESSION_MATCHED"),
      test("codegen.posix", "notrun", WHOLE_SKIP, "SKIP_RETURN_CODE=77"),
      test("thread-test-posix.limits", python_cases=[
          case("passed"), case("passed"), case("passed"), case("passed"),
          case("skipped", QEMU), case("skipped", QEMU), case("skipped", QEMU)]),
      # Its cases passed, yet the test failed (a checker's status): one failure more.
      test("thread-test-posix.calls", "fail", python_cases=[case("passed"), case("passed")]),
      test("thread-test-posix.failures", "fail", python_cases=[case("failure"), case("error"), case("passed")]),
      test("thread-test-posix.normal", "fail"),
      # Not started: CTest fails it, and an earlier run's cases do not count.
      test("thread-test-posix.stress", "notrun", "Failed test dependencies: kernel.fetch",
           "Fixture dependency failed", python_cases=[case("passed")] * 5),
      test("thread-test-posix.gone", "notrun", "Unable to find executable", "Unable to find executable"),
      test("bench.off", "disabled", "Disabled")],
     [("linux-armhf", "arm glibc", "cortex-a8", "64 (pthread_t 32)", (9, 6, 7),
       {NO_LIMIT, targets.NO_REASON, NO_CODE, QEMU, targets.DISABLED})]),
    (manifest("win64", "x86_64", 64, "msvcrt", ["windows"] + CXX, "wine", toolchain="GCC 12.0.0"),
     [test("posix-contract.width", out=WIN64_POSIX), test("win32-contract.width", out=WIN64),
      test("win32-contract.limit", "notrun", GTEST_SKIP, "SKIP_REGULAR_EXPRESSION_MATCHED")],
     [("win64", "x86_64 msvcrt", "64-bit Wine", "64 (pthread_t 64, HANDLE 64)", (2, 0, 1), {NO_LIMIT})]),
    (manifest("linux-aarch64", "aarch64", 64, "glibc", CXX, "qemu", "cortex-a53", kernels=["arm64"]),
     [test("kernel.arm64", out=boot(ARM64))],
     [("linux-aarch64", "aarch64 glibc", "cortex-a53", "-", (1, 0, 0), set())]),
    (manifest("linux-i386", "i686", 32, "glibc", CXX, "host", "pentium2"),
     # The contract test run twice (under two checkers) prints its widths twice.
     [test("thread-test-posix.limits", python_cases=[case("skipped", QEMU)]),
      test("contract.helgrind", out=CONTRACT), test("contract.drd", out=CONTRACT)],
     [("linux-i386", "i686 glibc", "host; pentium2", "64 (pthread_t 32)", (2, 0, 1), {QEMU})]),
    (manifest("win32-clang", "i686", 32, "own", ["windows", "own-runtime"], "wine",
              toolchain="Clang 14.0.6"),
     None,
     [("win32-clang", "i686 own", "Wine", "no C++ library", None, set())]),
    (manifest("linux-musl", "x86_64", 64, "musl", ["cxx-runtime"], "host"),
     [test("thread-test-posix.hardening", python_cases=[case("passed"), case("skipped", LONG)])],
     [("linux-musl", "x86_64 musl", "host", "no C++ library", (1, 0, 1), {LONG})]),
    (manifest("linux-mipsel", "mipsel", 32, "glibc", CXX, "qemu", "24Kf",
              kernels=["4kc-malta", "5kc-malta"]),
     [test("kernel.4kc-malta", "fail"), test("kernel.5kc-malta", out=boot(MALTA))],
     [("linux-mipsel", "mipsel glibc", "24Kf", "-", (1, 1, 0), set())]),
    (manifest("linux-hppa", "hppa", 32, "glibc", CXX, "qemu", kernels=["parisc"]),
     [test("kernel.parisc", "fail"), test("codegen.posix", "notrun", WHOLE_SKIP, "SKIP_RETURN_CODE=77")],
     [("linux-hppa", "hppa glibc", "qemu-user", "-", (0, 1, 1), {NO_CODE})]),
    (manifest("wasm32", "wasm32", 32, "musl", CXX, "node", page="dist/web", toolchain="Clang 14.0.6"),
     [test("thread-test-posix.normal"), test("thread-test-posix.streams", "fail"),
      test(f"{targets.PAGE_TESTS}normal", python_cases=[case("passed"), case("passed"), case("passed")]),
      test(f"{targets.PAGE_TESTS}sandbox", python_cases=[case("passed"), case("skipped", NO_CODE)])],
     [("wasm32", "wasm32 musl", "Node.js", "-", (1, 1, 0), set()),
      ("wasm32 page", "wasm32 musl", "browsers", "-", (4, 0, 1), {NO_CODE})]),
]
# The guest kernels' note: each kernel booted, with its builds, and the
# builds that named kernels they did not boot.
KERNELS = {ARM64: ["linux-armhf", "linux-aarch64"], MALTA: ["linux-mipsel"],
           "not booted": ["linux-mipsel (1 of 2)", "linux-hppa (1 of 1)"]}


def write_build(folder, build, tests):
    build_dir = os.path.join(folder, build["build"])
    os.makedirs(os.path.join(build_dir, targets.CASES))
    with open(os.path.join(build_dir, "deliverables.json"), "w", encoding="utf-8") as f:
        json.dump(build, f)
    if tests is None:
        return build_dir
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', f'<testsuite tests="{len(tests)}">']
    for name, status, out, message, python_cases in tests:
        skipped = "" if message is None else f"<skipped message={quoteattr(message)}/>"
        lines.append(f'<testcase name="{name}" status="{status}">{skipped}'
                     f'<system-out>{escape(out)}</system-out></testcase>')
        if python_cases:
            cases.junit(name, [(f"case{i}", outcome, reason, 0.0)
                               for i, (outcome, reason) in enumerate(python_cases)]).write(
                os.path.join(build_dir, targets.CASES, f"{name}.xml"), encoding="utf-8")
    lines.append("</testsuite>")
    with open(os.path.join(build_dir, targets.JUNIT), "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    return build_dir


def printed(build_dirs):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        targets.main(build_dirs)
    return out.getvalue().splitlines()


def rows_of(lines):
    """{build: [cells]} of the table, cut at its header's columns."""
    header = lines[0]
    starts = [header.index(column) for column in targets.HEADER] + [None]
    rows = {}
    for line in lines[1:lines.index("")]:
        cells = [line[start:end].strip() for start, end in zip(starts, starts[1:])]
        rows[cells[0]] = cells
    return rows


def notes_of(lines, title):
    """{text: [builds]} of a note below the table, and each text's number."""
    section = lines[lines.index(f"{title}:") + 1:]
    section = section[:section.index("")] if "" in section else section
    entries = []
    for line in section:
        if line.startswith(" " * 5):
            entries[-1] += " " + line.strip()
        else:
            entries.append(line.strip())
    notes, numbers = {}, {}
    for number, entry in enumerate(entries, 1):
        text, builds = entry.rsplit(": ", 1)
        text = re.sub(r"^\d+  ", "", text)
        notes[text], numbers[text] = builds.split(", "), number
    return notes, numbers


class Table(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as folder:
            cls.lines = printed([write_build(folder, build, tests) for build, tests, _ in BUILDS])
        cls.rows = rows_of(cls.lines)
        cls.reasons, cls.numbers = notes_of(cls.lines, "Skip reasons")

    def test_each_build_gives_its_row(self):
        expected = [row for _, _, rows in BUILDS for row in rows]
        self.assertEqual(list(self.rows), [row[0] for row in expected])
        for name, target, runs_on, bits, counts, reasons in expected:
            with self.subTest(name):
                cells = self.rows[name]
                self.assertEqual(cells[1:4], [target, runs_on, bits])
                self.assertEqual(cells[4].split(), list(map(str, counts)) if counts else ["not", "run"])
                numbers = {int(number) for number in cells[5].split()}
                self.assertEqual(numbers, {self.numbers[reason] for reason in reasons})

    def test_each_reason_stands_once_with_the_builds_that_skipped_for_it(self):
        expected = {}
        for _, _, rows in BUILDS:
            for row in rows:
                for reason in row[5]:
                    expected.setdefault(reason, []).append(row[0])
        self.assertEqual(self.reasons, expected)
        # The reason of the most builds is the first.
        self.assertEqual(self.numbers[NO_CODE], 1)

    def test_each_guest_kernel_stands_once_with_its_builds(self):
        self.assertEqual(notes_of(self.lines, "Guest kernels, full-system")[0], KERNELS)

    def test_compilers_stand_once_with_their_builds(self):
        self.assertEqual(notes_of(self.lines, "Compilers")[0], {
            "GCC 12.2.0": ["linux-armhf", "linux-aarch64", "linux-i386", "linux-musl", "linux-mipsel",
                           "linux-hppa"],
            "GCC 12.0.0": ["win64"], "Clang 14.0.6": ["win32-clang", "wasm32"]})

    def test_it_fits_on_a_screen(self):
        self.assertLessEqual(max(map(len, self.lines)), COLUMNS, "\n".join(self.lines))
        # A note too long for a line goes on, indented, on the next.
        wrapped = [i for i, line in enumerate(self.lines) if LONG.split()[0] in line]
        self.assertEqual(len(wrapped), 1)
        self.assertTrue(self.lines[wrapped[0] + 1].startswith(" " * 5), self.lines[wrapped[0] + 1])

    def test_no_build_is_broken_over_two_lines(self):
        notes = targets.Notes("Guest kernels")
        builds = [f"linux-build{i} (1 of {i})" for i in range(40)]
        for build in builds:
            notes.add("not booted", build)
        lines = notes.lines()
        self.assertGreater(len(lines), 3, lines)
        for build in builds:
            self.assertTrue(any(build in line for line in lines), (build, lines))


# A Python test of the project's own form (cases.main), with subtests.
SUBTESTS = textwrap.dedent("""\
    import unittest
    from harness import cases

    class Subtests(unittest.TestCase):
        def test_all_pass(self):
            for i in range(3):
                with self.subTest(i=i):
                    pass

        def test_each_way(self):
            for i in range(3):
                with self.subTest(i=i):
                    if i == 1:
                        self.skipTest("not here")
                    self.assertEqual(i, 0)

        def test_plain(self):
            pass

    cases.main()
    """)


class PythonCases(unittest.TestCase):
    def test_a_test_with_subtests_is_its_subtests(self):
        with tempfile.TemporaryDirectory() as folder:
            build = manifest("linux-x64", "x86_64", 64, "glibc", CXX, "host")
            build_dir = write_build(folder, build, [test("scripts.subtests", "fail")])
            script = os.path.join(folder, "test_subtests.py")
            with open(script, "w", encoding="utf-8") as f:
                f.write(SUBTESTS)
            env = dict(os.environ, KO_CASES=os.path.join(build_dir, targets.CASES, "scripts.subtests.xml"))
            run = subprocess.run([sys.executable, script], env=env, capture_output=True, text=True,
                                 timeout=60, check=False)
            self.assertEqual(run.returncode, 1, run.stderr)
            rows = rows_of(printed([build_dir]))
        # test_all_pass's 3, test_each_way's first and test_plain pass; one
        # subtest fails, one skips; no test counts beside its subtests.
        self.assertEqual(rows["linux-x64"][4].split(), ["5", "1", "1"])


if __name__ == "__main__":
    cases.main()
