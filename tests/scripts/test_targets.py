"""harness/targets.py's table of targets, from fixture builds: a folder with
a manifest, the JUnit file of a CTest run and its Python tests' own case
files, as a build leaves them. Each row against the row it must print: a
width told apart from the other (a thread value of 64 bits over a 32-bit
pthread_t), the test counts, the reasons for skipping from each runner's way
of saying them, the runner and processor model, and a build with no contract
test or no run at all, and a build with a page, whose tests have a row of
their own.
"""
import contextlib
import io
import json
import os
import tempfile
import unittest
from xml.sax.saxutils import escape

from harness import cases
from harness import targets


def manifest(build, system, processor, bits, libc, traits, kind, model="", kernels=(), page=""):
    return {"build": build, "toolchain": f"GCC 12.2.0 for {build}",
            "target": {"system": system, "processor": processor, "bits": bits, "libc": libc,
                       "traits": traits},
            "runner": {"kind": kind, "command": [], "model": model, "oldest_cpu_command": [],
                       "kernels": list(kernels)},
            "page": page}


# (status, output) of each test case a CTest run recorded.
CONTRACT = "thread value width: 64 bits (pthread_t: 32 bits)\n[  PASSED  ] 1 test.\n"
GTEST_SKIP = "tests/posix/contract_test.cpp:40: Skipped\nno real limit under an emulator\n\n"
WHOLE_SKIP = "skipped: no machine code for this processor\n"
WIN64 = "thread value width: 64 bits (HANDLE: 64 bits)\r\n"
ARM64_KERNEL = "guest kernel: 6.1.0-59-arm64 (aarch64), 2 CPUs, Debian 12, from linux-image-6.1.0-59-arm64 6.1.195-1\n"
MIPS_KERNEL = "guest kernel: 6.1.0-50-5kc-malta (mips64), 1 CPU, Debian 12, from linux-image-6.1.0-50-5kc-malta 6.1.176-1\n"

# A Python test's own cases (harness/cases.py): one skipped.
PYTHON_CASES = [("__main__.Limits.test_limit", "skipped", "under qemu-user", 0.0),
                ("__main__.Limits.test_other", "passed", "", 0.0)]

# (name, manifest, the CTest run's tests (status, output, its Python cases,
# its name) or None for no run, the row or, for a build with a page, both).
CASES = [
    ("widths apart, every way to skip, qemu's model",
     manifest("linux-armhf", "Linux", "arm", 32, "glibc", ["cxx-runtime", "cxx-library"], "qemu",
              "cortex-a8"),
     [("run", CONTRACT), ("run", "", PYTHON_CASES), ("notrun", GTEST_SKIP),
      ("notrun", WHOLE_SKIP), ("fail", "")],
     "`linux-armhf` | Linux arm (glibc) | GCC 12.2.0 for linux-armhf | qemu-user | cortex-a8 | none | "
     "64 (pthread_t 32) | 2 passed, 1 failed, 2 skipped | no machine code for this processor; "
     "no real limit under an emulator; under qemu-user"),
    ("64-bit Wine, CRLF output",
     manifest("win64", "Windows", "AMD64", 64, "msvcrt", ["windows", "cxx-runtime", "cxx-library"],
              "wine"),
     [("run", WIN64)],
     "`win64` | Windows AMD64 (msvcrt) | GCC 12.2.0 for win64 | 64-bit Wine | host | none | "
     "64 (HANDLE 64) | 1 passed, 0 failed, 0 skipped | none"),
    ("a native build also run once on its oldest model",
     manifest("linux-i386", "Linux", "i686", 32, "glibc", ["cxx-runtime", "cxx-library"], "host",
              "pentium2"),
     [("run", "")],
     "`linux-i386` | Linux i686 (glibc) | GCC 12.2.0 for linux-i386 | natively | "
     "host; pentium2, one run | none | no contract test | 1 passed, 0 failed, 0 skipped | none"),
    ("the project's own run-time, not run",
     manifest("win32-clang", "Windows", "x86", 32, "own", ["windows", "own-runtime"], "wine"),
     None,
     "`win32-clang` | Windows x86 (own) | GCC 12.2.0 for win32-clang | Wine | host | none | "
     "no contract test: the project's own run-time has no C++ library | not run | none"),
    ("a C library without a C++ library",
     manifest("linux-musl", "Linux", "x86_64", 64, "musl", ["cxx-runtime"], "host"),
     [("run", "")],
     "`linux-musl` | Linux x86_64 (musl) | GCC 12.2.0 for linux-musl | natively | host | none | "
     "no contract test: Debian has no C++ library for this C library | "
     "1 passed, 0 failed, 0 skipped | none"),
    ("its own kernels: one booted on two processors, one on one, one not at all",
     manifest("linux-mipsel", "Linux", "mips", 32, "glibc", ["cxx-runtime", "cxx-library"], "qemu",
              "24Kf", kernels=["arm64", "5kc-malta", "4kc-malta"]),
     [("run", ARM64_KERNEL), ("run", MIPS_KERNEL), ("fail", "")],
     "`linux-mipsel` | Linux mips (glibc) | GCC 12.2.0 for linux-mipsel | qemu-user | 24Kf | "
     "6.1.0-59-arm64, 2 CPUs, Debian 12; 6.1.0-50-5kc-malta, 1 CPU, Debian 12 | no contract test | "
     "2 passed, 1 failed, 0 skipped | none"),
    ("its kernels in the manifest, none booted",
     manifest("linux-s390x", "Linux", "s390x", 64, "glibc", ["cxx-runtime", "cxx-library"], "qemu",
              "z900", kernels=["s390x"]),
     [("fail", "")],
     "`linux-s390x` | Linux s390x (glibc) | GCC 12.2.0 for linux-s390x | qemu-user | z900 | "
     "not booted | no contract test | 0 passed, 1 failed, 0 skipped | none"),
    ("a page, its tests apart from the others",
     manifest("wasm32", "Emscripten", "x86", 32, "musl", ["cxx-runtime", "cxx-library"], "node",
              page="dist/web"),
     [("run", ""), ("fail", ""), ("run", "", [], f"{targets.PAGE_TESTS}normal"),
      ("notrun", WHOLE_SKIP, [], f"{targets.PAGE_TESTS}sandbox")],
     ("`wasm32` | Emscripten x86 (musl) | GCC 12.2.0 for wasm32 | Node.js | host | none | "
      "no contract test | 1 passed, 1 failed, 0 skipped | none",
      "`wasm32` page | Emscripten x86 (musl), in a page | GCC 12.2.0 for wasm32 | "
      "Chromium, Firefox ESR, WebKitGTK | host | none | no contract test in the page | "
      "1 passed, 0 failed, 1 skipped | no machine code for this processor")),
]


def write_run(build_dir, tests):
    """CTest's JUnit file of the tests, and each Python test's own."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', f'<testsuite tests="{len(tests)}">']
    for i, (status, out, *rest) in enumerate(tests):
        python_cases = rest[0] if rest else []
        name = rest[1] if len(rest) > 1 else f"case{i}"
        lines.append(f'<testcase name="{name}" status="{status}">'
                     f'<system-out>{escape(out)}</system-out></testcase>')
        if python_cases:
            os.makedirs(os.path.join(build_dir, targets.CASES), exist_ok=True)
            cases.junit(name, python_cases).write(
                os.path.join(build_dir, targets.CASES, f"{name}.xml"), encoding="utf-8")
    lines.append("</testsuite>")
    with open(os.path.join(build_dir, targets.JUNIT), "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


class Table(unittest.TestCase):
    maxDiff = None

    def test_each_build_gives_its_row(self):
        with tempfile.TemporaryDirectory() as folder:
            dirs, rows = [], []
            for name, build, tests, row in CASES:
                build_dir = os.path.join(folder, build["build"])
                os.mkdir(build_dir)
                with open(os.path.join(build_dir, "deliverables.json"), "w", encoding="utf-8") as f:
                    json.dump(build, f)
                if tests is not None:
                    write_run(build_dir, tests)
                dirs.append(build_dir)
                build_rows = (row,) if isinstance(row, str) else row
                rows += [(name, f"| {line} |") for line in build_rows]
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                targets.main(dirs)
        lines = out.getvalue().splitlines()
        header, rule = lines[:2]
        self.assertEqual(header.count("|"), rule.count("|"))
        self.assertEqual(len(lines), 2 + len(rows), lines)
        for (name, row), printed in zip(rows, lines[2:]):
            with self.subTest(name):
                self.assertEqual(printed, row)
                self.assertEqual(printed.count("|"), header.count("|"))


if __name__ == "__main__":
    cases.main()
