"""The build's static program on its own architecture's Debian kernel, booted
under full-system qemu (kernel.py) with the processors its machine has: runs
one after another, every one exact against its normal run, then the layer's
contract test, linked static, whose real-limit cases run on this kernel.
Prints the guest kernel's release and processor count for the table of
targets. A boot that outlasts its bound fails, naming the kernel, with the
console's last lines.

Besides runner.py's settings:
  KO_KERNEL         the kernel, by its name in kernel.MACHINES
  KO_INIT           the guest's /init (tests/kernel/init.c), static
  KO_CONTRACT_TEST  the contract test, static (none where the build has none)
  KO_RUNS           how many runs
  KO_CPUS           the processors to boot with, if not the machine's
  KO_BOOT_LIMIT     seconds a boot may take (default BOOT_LIMIT)
"""
import os
import tempfile
import unittest

import expected
import kernel
import runner

NAME = os.environ.get("KO_KERNEL", "")
# A boot with its runs and the contract test takes some 10 to 40 seconds on an
# idle machine, up to three times that beside other builds.
BOOT_LIMIT = 200
# The cases that skip under qemu-user and must run here.
REAL_LIMIT_CASES = ("ProcessLimit", "AddressSpaceLimit")


def boot_once():
    """Boots the kernel once for the whole test: (boot, image's package, runs)."""
    image, package = kernel.fetch(NAME)
    normal = expected.normal_run(runner.DELIVERABLE)
    runs = int(os.environ.get("KO_RUNS", "50"))
    files = {
        "init": (_read(os.environ["KO_INIT"]), 0o755),
        "ko/program": (_read(runner.PROGRAM), 0o755),
        "ko/runs": (f"{runs}\n".encode(), 0o644),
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
        return kernel.boot(kernel.command(NAME, image, ramdisk, cpus), limit), package, runs, limit


def _read(path):
    with open(path, "rb") as f:
        return f.read()


class OwnKernel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.boot, cls.package, cls.runs, cls.limit = boot_once()
        facts = [line.split() for line in cls.boot.lines() if line.startswith("kernel ")]
        if facts:
            _, release, machine, _, cpus = facts[0]
            shown = "1 CPU" if cpus == "1" else f"{cpus} CPUs"
            print(f"guest kernel: {release} ({machine}), {shown}, from {cls.package}", flush=True)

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
        self.assertEqual([line for line in lines if line.startswith(("runs ", "unlike:"))],
                         [f"runs {self.runs} normal {self.runs}"])

    @unittest.skipUnless(os.environ.get("KO_CONTRACT_TEST"), "the build has no contract test")
    def test_contract_test_passes_with_its_real_limit_cases_run(self):
        self.assertBooted()
        console = self.boot.console
        self.assertIn("contract-test status 0", self.boot.lines(), self.boot.last_lines(60))
        for case in REAL_LIMIT_CASES:
            self.assertIn(f"[       OK ] Limits/RealLimit.CreateThreadReturnsTheNegatedEAGAIN/{case} ",
                          console, f"{case} did not pass: {self.boot.last_lines(60)}")


if __name__ == "__main__":
    runner.main()
