"""The build's static program on its own architecture's Debian kernel, booted
under full-system qemu (harness/kernel.py) with the processors its machine
has. Its runs come one after another, every one exact against its normal run.
Then the layer's contract test runs, linked static. Its real-limit cases run
on this kernel.
Prints the guest kernel's release, processor count and Debian release for
the table of targets. A boot that outlasts its bound fails, naming the kernel, with the
console's last lines.

Without a kernel (KO_KERNEL unset) the fixtures run instead, and boot none.
init.c counts exact runs of fixture programs on the host. The kernels' apt
reads the machine's sources and proxy. A boot that never ends is ended at its
deadline.

Besides runner.py's settings:
  KO_KERNEL         the kernel, by its name in kernel.MACHINES
  KO_INIT           the guest's /init (tests/kernel/init.c), static
  KO_CONTRACT_TEST  the contract test, static (none where the build has none)
  KO_CPUS           the processors to boot with, if not the machine's
  KO_BOOT_LIMIT     seconds a boot may take (default BOOT_LIMIT)
"""
import os
import re
import sys
import tempfile
import time
import unittest
from unittest import mock

from harness import expected
from harness import kernel
from harness import runner
from harness import target

NAME = os.environ.get("KO_KERNEL", "")
# A boot with its runs and the contract test takes some 10 to 40 seconds on an
# idle machine, up to three times that beside other builds.
BOOT_LIMIT = 200
# The cases that skip under qemu-user and must run here.
REAL_LIMIT_CASES = ("ProcessLimit", "AddressSpaceLimit")
# How many runs a boot makes: the build's KO_KERNEL_RUNS.
RUNS = target.RUNS["kernel"]


def runs_reported(lines):
    """init.c's lines about its runs: their count, and the first unlike the normal run."""
    return [line for line in lines if line.startswith(("runs ", "unlike:"))]


def assert_every_run(test, lines):
    """That init.c made the build's count of runs, and every one was the normal run."""
    test.assertGreater(RUNS, 0, "runs.kernel: with no run, no run can be unlike the normal one")
    test.assertEqual(runs_reported(lines), [f"runs {RUNS} normal {RUNS}"])


def boot_once():
    """Boots the kernel once for the whole test: (boot, image's package, its bound)."""
    image, package = kernel.fetch(NAME)
    normal = expected.normal_run(runner.DELIVERABLE)
    files = {
        "init": (_read(os.environ["KO_INIT"]), 0o755),
        "ko/program": (_read(runner.PROGRAM), 0o755),
        "ko/runs": (f"{RUNS}\n".encode(), 0o644),
        "ko/status": (f"{normal.status}\n".encode(), 0o644),
        "ko/expected": (normal.output, 0o644),
    }
    if os.environ.get("KO_CONTRACT_TEST"):
        files["ko/contract-test"] = (_read(os.environ["KO_CONTRACT_TEST"]), 0o755)
    with tempfile.TemporaryDirectory() as folder:
        ramdisk = os.path.join(folder, "initramfs.gz")
        kernel.initramfs(ramdisk, files)
        cpus = int(os.environ["KO_CPUS"]) if os.environ.get("KO_CPUS") else None
        limit = int(os.environ.get("KO_BOOT_LIMIT", BOOT_LIMIT))
        return kernel.boot(kernel.command(NAME, image, ramdisk, cpus), limit), package, limit


def _read(path):
    with open(path, "rb") as f:
        return f.read()


class OwnKernel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.boot, cls.package, cls.limit = boot_once()
        facts = [line.split() for line in cls.boot.lines() if line.startswith("kernel ")]
        if facts:
            _, release, machine, _, cpus = facts[0]
            shown = "1 CPU" if cpus == "1" else f"{cpus} CPUs"
            print(f"guest kernel: {release} ({machine}), {shown}, Debian {kernel.MACHINES[NAME].release}, "
                  f"from {cls.package}", flush=True)

    def assertBooted(self):
        if self.boot.timed_out:
            self.fail(f"{NAME}: no power-off within {self.limit} s; the console's last lines:\n"
                      f"{self.boot.last_lines()}")
        self.assertIn("done", self.boot.lines(),
                      f"{NAME}: qemu ended with status {self.boot.status} before the guest's end; "
                      f"the console's last lines:\n{self.boot.last_lines()}")

    def test_every_run_is_the_normal_run_with_the_machines_processors(self):
        self.assertBooted()
        lines = self.boot.lines()
        facts = next(line.split() for line in lines if line.startswith("kernel "))
        wanted = int(os.environ.get("KO_CPUS") or kernel.MACHINES[NAME].cpus)
        self.assertEqual(int(facts[4]), wanted, f"processors online: {facts[4]}")
        assert_every_run(self, lines)

    @unittest.skipUnless(os.environ.get("KO_CONTRACT_TEST"), "the build has no contract test")
    def test_contract_test_passes_with_its_real_limit_cases_run(self):
        self.assertBooted()
        console = self.boot.console
        self.assertIn("contract-test status 0", self.boot.lines(), self.boot.last_lines(60))
        for case in REAL_LIMIT_CASES:
            self.assertIn(f"[       OK ] Limits/RealLimit.CreateThreadReturnsTheNegatedEAGAIN/{case} ",
                          console, f"{case} did not pass: {self.boot.last_lines(60)}")


# Fixture programs for init.c's count, as shell scripts run in its folder,
# against a normal run of "ok" and status 0: by what sets each apart, init's
# line on the first run unlike it and the count of normal runs.
NOISE = 'unlike: status 0 output "ok\\x0a" error "noise\\x0a"'
PROGRAMS = {
    "nothing": ("echo ok", None, RUNS),
    "standard error": ("echo ok; echo noise >&2", NOISE, 0),
    "status": ("echo ok; exit 3", 'unlike: status 3 output "ok\\x0a" error ""', 0),
    "output": ("echo ko", 'unlike: status 0 output "ko\\x0a" error ""', 0),
    # The runs after it are compared with the normal output all the same.
    "standard error on the second run": (
        "echo ok; echo x >> runs; [ $(wc -l < runs) -ne 2 ] || echo noise >&2", NOISE, RUNS - 1),
}


def write_files(folder, files):
    """Writes each file, by its path under the folder, with its folders."""
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)


class Init(unittest.TestCase):
    """init.c run on the host (not the first process: it mounts nothing and
    powers nothing off) in a folder of its files, through the build's runner."""

    def run_init(self, script, runs=RUNS):
        files = {"ko/runs": f"{runs}\n", "ko/status": "0\n", "ko/expected": "ok\n",
                 "ko/program": f"#!/bin/sh\n{script}\n"}
        with tempfile.TemporaryDirectory() as folder:
            write_files(folder, files)
            os.chmod(os.path.join(folder, "ko/program"), 0o755)
            done = runner.run(os.environ["KO_INIT"], cwd=folder)
        console = done.out.decode("ascii", "replace")
        self.assertEqual(done.status, 0, console)
        lines = kernel.Boot(console, done.status, False).lines()
        self.assertIn("done", lines, console)
        return lines

    def test_counts_only_runs_exact_in_status_output_and_standard_error(self):
        for unlike, (script, line, normal) in PROGRAMS.items():
            with self.subTest(unlike=unlike):
                lines = self.run_init(script)
                if line is None:
                    assert_every_run(self, lines)
                else:
                    self.assertEqual(runs_reported(lines), [line, f"runs {RUNS} normal {normal}"])

    def test_a_report_of_fewer_runs_fails(self):
        lines = self.run_init(PROGRAMS["nothing"][0], RUNS - 1)
        self.assertEqual(runs_reported(lines), [f"runs {RUNS - 1} normal {RUNS - 1}"])
        with self.assertRaises(AssertionError):
            assert_every_run(self, lines)


# (what the machine's apt has, its files; for each release, each suite's
# archive and keyring in its kernels' sources, Debian's where none is named).
DEBIAN = {release: {suite: ([uri], kernel.KEYRING) for suite, uri in suites.items()}
          for release, suites in kernel.SUITES.items()}
MIRROR = "http://mirror.example/debian"
TRIXIE = (f"Types: deb\nURIs: {MIRROR}\nSuites: trixie trixie-updates\nComponents: main non-free-firmware\n"
          f"Signed-By: /k.gpg\n\nTypes: deb\nURIs: {MIRROR}-security\nSuites: trixie-security\n"
          f"Components: main\n")
SOURCES = [
    ("no sources", {}, DEBIAN),
    ("a mirror in one-line form, with its keyring",
     {"sources.list": f"# deb http://old.example/debian bookworm main\n"
                      f"deb [arch=amd64 signed-by=/k.gpg] {MIRROR} bookworm main contrib\n"
                      f"deb {MIRROR}-security bookworm-security main\n"},
     {**DEBIAN, 12: {**DEBIAN[12], "bookworm": ([MIRROR], "/k.gpg"),
                     "bookworm-security": ([MIRROR + "-security"], kernel.KEYRING)}}),
    ("a mirror in deb822 form, two addresses",
     {"sources.list.d/mirror.sources": f"Types: deb\nURIs: {MIRROR} http://two.example/debian\n"
                                       f"Suites: bookworm bookworm-updates\nComponents: main\n"},
     {**DEBIAN, 12: {**DEBIAN[12], "bookworm": ([MIRROR, "http://two.example/debian"], kernel.KEYRING),
                     "bookworm-updates": ([MIRROR, "http://two.example/debian"], kernel.KEYRING)}}),
    # A Debian 13 machine's own sources name its release's suites alone.
    ("a mirror of Debian 13 in deb822 form",
     {"sources.list.d/debian.sources": TRIXIE},
     {**DEBIAN, 13: {"trixie": ([MIRROR], "/k.gpg"), "trixie-updates": ([MIRROR], "/k.gpg"),
                     "trixie-security": ([MIRROR + "-security"], kernel.KEYRING)}}),
    ("mirrors of both releases",
     {"sources.list": f"deb {MIRROR} bookworm main\n", "sources.list.d/debian.sources": TRIXIE},
     {12: {**DEBIAN[12], "bookworm": ([MIRROR], kernel.KEYRING)},
      13: {"trixie": ([MIRROR], "/k.gpg"), "trixie-updates": ([MIRROR], "/k.gpg"),
           "trixie-security": ([MIRROR + "-security"], kernel.KEYRING)}}),
    ("entries apt does not use for packages of main",
     {"sources.list.d/off.sources": f"Types: deb\nURIs: {MIRROR}\nSuites: bookworm\nComponents: main\n"
                                    f"Enabled: no\n\nTypes: deb-src\nURIs: {MIRROR}\nSuites: trixie\n"
                                    f"Components: main\n",
      "sources.list.d/contrib.list": f"deb {MIRROR} bookworm contrib\n",
      "sources.list.d/mirror.list.disabled": f"deb {MIRROR} trixie main\n"},
     DEBIAN),
]


def suites_in(text):
    """{suite: (URIs, Signed-By)} of a deb822 text whose stanzas are all deb of main."""
    found = {}
    for stanza in text.split("\n\n"):
        fields = dict(re.findall(r"^([\w-]+): (.*)$", stanza, re.M))
        assert (fields["Types"], fields["Components"]) == ("deb", "main"), stanza
        found[fields["Suites"]] = (fields["URIs"].split(), fields["Signed-By"])
    return found


class Sources(unittest.TestCase):
    """The kernels' apt reads the machine's own sources and proxy, on fixtures."""

    def test_each_suite_from_the_machines_own_archive(self):
        for what, files, wanted in SOURCES:
            with tempfile.TemporaryDirectory() as etc:
                write_files(etc, files)
                for release, suites in wanted.items():
                    with self.subTest(what, release=release):
                        text = kernel.sources(os.path.join(etc, "sources.list"),
                                              os.path.join(etc, "sources.list.d"), release)
                        self.assertEqual(suites_in(text), suites)

    def test_the_kernels_apt_takes_the_machines_sources_and_proxy(self):
        # The machine's apt as its configuration (APT_CONFIG) places it.
        what, files, wanted = SOURCES[1]
        with tempfile.TemporaryDirectory() as folder:
            write_files(os.path.join(folder, "etc"), files)
            write_files(folder, {"apt.conf": f'Dir::Etc "{folder}/etc";\n'
                                             'Acquire::http::Proxy "http://proxy.example:3128";\n'
                                             'Acquire::http::Proxy::deb.example "DIRECT";\n'
                                             'Acquire::Retries "3";\n'})
            with mock.patch.dict(os.environ, APT_CONFIG=os.path.join(folder, "apt.conf"),
                                 KO_KERNEL_CACHE=os.path.join(folder, "cache")):
                # Both made before either is read: one release's must not replace the other's.
                apts = {release: kernel.Apt(release, "arm64") for release in wanted}
            for release, apt in apts.items():
                with open(os.path.join(apt.root, "debian.sources"), encoding="utf-8") as f:
                    self.assertEqual(suites_in(f.read()), wanted[release], f"{what}, Debian {release}")
            with open(apts[12].config, encoding="utf-8") as f:
                config = f.read().splitlines()
        self.assertEqual([line for line in config if line.startswith("Acquire::http")],
                         ['Acquire::http::Proxy "http://proxy.example:3128";',
                          'Acquire::http::Proxy::deb.example "DIRECT";'])


class Bound(unittest.TestCase):
    def test_a_boot_that_never_ends_ends_at_its_deadline(self):
        # It shows its process id, then outlasts the deadline by far.
        never = [sys.executable, "-c",
                 "import os, time\nprint('ko: pid', os.getpid(), flush=True)\ntime.sleep(60)"]
        limit = 1
        began = time.monotonic()
        boot = kernel.boot(never, limit)
        took = time.monotonic() - began
        self.assertTrue(boot.timed_out, f"not ended at its deadline: {boot}")
        self.assertLess(took, limit + 10, "ended long after its deadline")
        pid = next(int(line.split()[1]) for line in boot.lines() if line.startswith("pid "))
        with self.assertRaises(ProcessLookupError, msg="its process outlived the boot"):
            os.kill(pid, 0)


if __name__ == "__main__":
    # A kernel's test boots it; without one, the fixtures run.
    sys.argv[1:] = sys.argv[1:] or (["OwnKernel"] if NAME else ["Init", "Sources", "Bound"])
    runner.main()
