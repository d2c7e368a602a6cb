"""The build manifest (cmake/Manifest.cmake) is valid JSON whatever its
strings hold, and it carries the build's facts that the tests read.

Without its tests, the project is configured with a dist folder whose name
has a double quote, a backslash, a space and a non-ASCII letter. It gives a
deliverables.json that json.load reads back with that folder, as CMake keeps
a path (a backslash is a separator to it). That file has no run counts.

With its tests, and a model below the baseline and a kernel run count of its
own: the manifest gives them back, with qemu's enforcing, the run counts and
tools that run. Every test of that build is told the manifest, the harness's
search path and its cases' file, and no test gets a build's fact otherwise.
"""
import glob
import json
import os
import subprocess
import tempfile
import unittest

from harness import c_locale
from harness import cases
from harness import target

SOURCE = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TIME_LIMIT = 120
# The variables that carried a build's facts beside the manifest.
FORMER_CARRIERS = {"KO_RUNS", "KO_BELOW_MODEL", "KO_ENFORCED", "KO_CC", "KO_OBJDUMP", "KO_NM",
                   "KO_VALGRIND", "KO_WINE_DIR", "KO_WINE_PREFIX", "KO_README", "KO_RUNNER"}
BELOW = 'below "model\\ é'


def configure(build, *settings):
    """The project configured into build with settings; its manifest."""
    done = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DKO_BENCH=OFF",
                           "-DKO_STATIC_CHECKS=OFF", *settings],
                          capture_output=True, text=True, timeout=TIME_LIMIT,
                          env=c_locale.environment())
    if done.returncode != 0:
        raise AssertionError(done.stdout + done.stderr)
    return target.load(os.path.join(build, "deliverables.json"))


def environment(test):
    """{name: value} of a test as ctest lists it: its ENVIRONMENT, then its
    ENVIRONMENT_MODIFICATION's set and prepended values."""
    found = {}
    for prop in test.get("properties", []):
        if prop["name"] == "ENVIRONMENT":
            found.update(item.split("=", 1) for item in prop["value"])
        elif prop["name"] == "ENVIRONMENT_MODIFICATION":
            for item in prop["value"]:
                name, _, change = item.partition("=")
                found[name] = change.partition(":")[2]
    return found


class Manifest(unittest.TestCase):
    def test_quoted_strings(self):
        with tempfile.TemporaryDirectory() as folder:
            dist = os.path.join(folder, 'd"i\\st é')
            manifest = configure(os.path.join(folder, "build"), "-DKO_TESTS=OFF", f"-DKO_DIST_DIR={dist}")
            self.assertEqual(manifest["dist"], dist.replace("\\", "/"))
            self.assertIn("thread-test-posix", [entry["deliverable"] for entry in manifest["files"]])
            self.assertEqual(manifest["runs"], {})

    def test_build_facts(self):
        with tempfile.TemporaryDirectory() as folder:
            build = os.path.join(folder, "build")
            manifest = configure(build, "-DKO_TESTS=ON", f"-DKO_QEMU_BELOW_MODEL={BELOW}",
                                 "-DKO_QEMU_ENFORCED=OFF", "-DKO_KERNEL_RUNS=7")
            runner = manifest["runner"]
            self.assertEqual((runner["below_model"], runner["enforced"]), (BELOW, False))
            self.assertEqual((runner["wine_dir"], runner["wine_prefix"]), ("", ""))
            runs = manifest["runs"]
            self.assertEqual(set(runs), {"repeated", "stress", "oldest_cpu", "kernel"})
            self.assertEqual(runs["kernel"], 7)
            for kind, count in runs.items():
                with self.subTest(runs=kind):
                    self.assertIs(type(count), int)
                    self.assertGreater(count, 0)
            tools = manifest["tools"]
            macros = subprocess.run(tools["cc"] + ["-E", "-dM", "-x", "c", os.devnull], capture_output=True,
                                    text=True, timeout=TIME_LIMIT, env=c_locale.environment())
            self.assertEqual(macros.returncode, 0, macros.stderr)
            self.assertIn("#define __STDC__ 1", macros.stdout)
            for tool in ("objdump", "nm"):
                with self.subTest(tool=tool):
                    self.assertTrue(os.access(tools[tool], os.X_OK), tools[tool])
            listed = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True,
                                    text=True, timeout=TIME_LIMIT, check=True).stdout
            tests = json.loads(listed)["tests"]
            self.assertGreater(len(tests), 10)
            for test in tests:
                # A GoogleTest program not built yet stands for its cases,
                # which it lists only once built.
                if test["name"].endswith("_NOT_BUILT"):
                    continue
                with self.subTest(test=test["name"]):
                    env = environment(test)
                    self.assertEqual(env.get("PYTHONPATH"), SOURCE)
                    self.assertEqual(env.get("KO_MANIFEST"), os.path.join(build, "deliverables.json"))
                    self.assertEqual(env.get("KO_CASES"), os.path.join(build, "cases", f"{test['name']}.xml"))
                    self.assertEqual(FORMER_CARRIERS & set(env), set())
            # A GoogleTest program's cases get theirs from a file of its own.
            gtest_files = glob.glob(os.path.join(build, "**", "*_environment.cmake"), recursive=True)
            self.assertTrue(gtest_files)
            for path in gtest_files:
                with self.subTest(gtest=os.path.basename(path)), open(path, encoding="utf-8") as f:
                    text = f.read()
                    self.assertIn(f"KO_MANIFEST={build}/deliverables.json", text)
                    self.assertEqual({name for name in FORMER_CARRIERS if f"{name}=" in text}, set())


if __name__ == "__main__":
    cases.main()
