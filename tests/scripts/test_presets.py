"""harness.presets check, on the project's CMakePresets.json (every build
has its build, test and workflow presets) and on copies of it with one of a
build's presets missing or pointing elsewhere: each fails it, naming the
build. And the packages a set of builds needs, on fixture presets: a cross
GCC's own package, and its multilib package for a build that picks another
ABI of it with KO_TARGET_FLAGS, also beside a build of the GCC's own ABI;
and the packages of one build named, as a CI job asks for them. The table
of kernels in docs/targets.md against the presets and kernel.py's machines,
and the builds that boot each kernel on fixture presets.
"""
import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

from harness import c_locale
from harness import presets

PRESETS = presets.PRESETS
TIME_LIMIT = 30


def drop(kind, name):
    def change(presets):
        presets[f"{kind}Presets"] = [p for p in presets[f"{kind}Presets"] if p["name"] != name]
    return change


def retarget(kind, name, other):
    def change(presets):
        for preset in presets[f"{kind}Presets"]:
            if preset["name"] == name:
                preset["configurePreset"] = other
    return change


def drop_step(name, step):
    def change(presets):
        for preset in presets["workflowPresets"]:
            if preset["name"] == name:
                preset["steps"] = [s for s in preset["steps"] if s["type"] != step]
    return change


# (what is wrong, the change, the build it names)
CASES = [
    ("no build preset", drop("build", "win32"), "win32"),
    ("no test preset", drop("test", "linux-armhf"), "linux-armhf"),
    ("no workflow preset", drop("workflow", "wasm32"), "wasm32"),
    ("a test preset for another build", retarget("test", "win64", "win32"), "win64"),
    ("a workflow without its test step", drop_step("linux-x64", "test"), "linux-x64"),
]


class Check(unittest.TestCase):
    def check(self, path):
        return subprocess.run([sys.executable, "-m", "harness.presets", "check", path],
                              capture_output=True, text=True, timeout=TIME_LIMIT,
                              env=c_locale.environment())

    def test_project_presets(self):
        result = self.check(PRESETS)
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)

    def test_faults(self):
        with open(PRESETS, encoding="utf-8") as f:
            presets = json.load(f)
        for what, change, build in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                changed = copy.deepcopy(presets)
                change(changed)
                path = os.path.join(folder, "CMakePresets.json")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(changed, f)
                result = self.check(path)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual([line.split(":")[0] for line in result.stdout.splitlines()],
                                 [build], result.stdout)


# Configure presets as CMakePresets.json has them: settings inherited.
FIXTURE = {p["name"]: p for p in [
    {"name": "cross", "hidden": True,
     "toolchainFile": "${sourceDir}/cmake/toolchains/linux-gcc.cmake"},
    {"name": "qemu", "hidden": True, "cacheVariables": {"KO_RUNNER": "qemu"}},
    {"name": "host", "cacheVariables": {"KO_DIST_DIR": "dist/linux-amd64"}},
    {"name": "mips64", "inherits": ["cross", "qemu"],
     "cacheVariables": {"KO_TRIPLET": "mips64-linux-gnuabi64"}},
    {"name": "mipsn32", "inherits": ["cross", "qemu"],
     "cacheVariables": {"KO_TRIPLET": "mips64-linux-gnuabi64", "KO_TARGET_FLAGS": "-mabi=n32"}},
    {"name": "sparc", "inherits": ["cross", "qemu"],
     "cacheVariables": {"KO_TRIPLET": "sparc64-linux-gnu", "KO_TARGET_FLAGS": "-m32"}},
]}

# (the builds, the packages they need, in order)
PACKAGES = [
    (["host"], []),
    (["mips64"], ["g++-mips64-linux-gnuabi64", "qemu-user"]),
    (["mipsn32"], ["g++-multilib-mips64-linux-gnuabi64", "qemu-user"]),
    (["host", "mips64", "mipsn32", "sparc"],
     ["g++-mips64-linux-gnuabi64", "g++-multilib-mips64-linux-gnuabi64",
      "g++-multilib-sparc64-linux-gnu", "qemu-user"]),
]


# (the words after "packages", on the project's presets: the lines it prints,
# or None where it must fail with its usage)
ONE_BUILD = [
    (["linux-musl-static"], ["musl-tools"]),
    (["no-such-build"], None),
    (["linux-musl-static", "wasm32"], None),
]


class Packages(unittest.TestCase):
    def test_packages_of_one_build(self):
        for words, expected in ONE_BUILD:
            with self.subTest(" ".join(words)):
                result = subprocess.run([sys.executable, "-m", "harness.presets", "packages", *words],
                                        capture_output=True, text=True, timeout=TIME_LIMIT,
                                        env=c_locale.environment())
                if expected is None:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn("Usage:", result.stderr)
                else:
                    self.assertEqual((result.returncode, result.stdout.splitlines()), (0, expected),
                                     result.stderr)

    def test_packages_of_builds(self):
        for builds, expected in PACKAGES:
            with self.subTest(" ".join(builds)):
                found = presets.packages([presets.settings(FIXTURE, name) for name in builds])
                self.assertEqual(found, expected)


# Configure presets that boot kernels, by a hidden preset or their own setting.
BOOTING = [
    {"name": "kernels-arm", "hidden": True, "cacheVariables": {"KO_KERNELS": "armmp;arm64"}},
    {"name": "debug", "hidden": True, "cacheVariables": {"KO_KERNELS": ""}},
    {"name": "armel", "inherits": ["kernels-arm"]},
    {"name": "armel-debug", "inherits": ["debug", "armel"]},
    {"name": "aarch64", "cacheVariables": {"KO_KERNELS": "arm64"}},
    {"name": "win32"},
]


class Kernels(unittest.TestCase):
    maxDiff = None

    def test_docs_table_is_current(self):
        docs = os.path.join(os.path.dirname(PRESETS), "docs", "targets.md")
        with open(PRESETS, encoding="utf-8") as f:
            table = presets.kernel_table(json.load(f)["configurePresets"])
        with open(docs, encoding="utf-8") as f:
            text = f.read()
        shown = text.partition(presets.KERNELS_BEGIN)[2].partition(presets.KERNELS_END)[0]
        self.assertEqual(shown.splitlines(), table.splitlines(), "docs/targets.md's table of kernels "
                         "is stale: python3 -m harness.presets kernels docs/targets.md")

    def test_builds_that_boot_each_kernel(self):
        self.assertEqual(presets.boots(BOOTING), {"armmp": ["armel"], "arm64": ["armel", "aarch64"]})
        rows = presets.kernel_table(BOOTING).splitlines()[2:]
        self.assertEqual([row.split(" | ")[0] for row in rows], ["| `arm64`", "| `armmp`"])
        self.assertTrue(rows[0].endswith("| `armel`, `aarch64` |"), rows[0])

    def test_kernel_without_machine(self):
        with self.assertRaisesRegex(SystemExit, "^aarch64: KO_KERNELS names arm65,"):
            presets.boots([{"name": "aarch64", "cacheVariables": {"KO_KERNELS": "arm65"}}])

    def test_table_between_marks(self):
        text = f"before\n{presets.KERNELS_BEGIN}old\n{presets.KERNELS_END}\nafter\n"
        self.assertEqual(presets.with_kernel_table(text, "new\n"),
                         f"before\n{presets.KERNELS_BEGIN}new\n{presets.KERNELS_END}\nafter\n")
        for marks in (presets.KERNELS_BEGIN, presets.KERNELS_END):
            with self.subTest(only=marks), self.assertRaises(ValueError):
                presets.with_kernel_table(f"{marks}old\n", "new\n")


if __name__ == "__main__":
    unittest.main()
