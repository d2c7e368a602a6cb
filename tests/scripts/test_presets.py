"""harness.presets check, on the project's CMakePresets.json (every build
has its build, test and workflow presets) and on copies of it with one of a
build's presets missing or pointing elsewhere: each fails it, naming the
build. And the packages a set of builds needs, on fixture presets: a cross
GCC's own package, and its multilib package for a build that picks another
ABI of it with KO_TARGET_FLAGS, also beside a build of the GCC's own ABI;
and the packages of one build named, as a CI job asks for them.
"""
import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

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
                              env=dict(os.environ, LC_ALL="C"))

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
                                        env=dict(os.environ, LC_ALL="C"))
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


if __name__ == "__main__":
    unittest.main()
