"""Only the preset's own build, in its own folder and of the release's type,
writes its dist folder (cmake/Deliverables.cmake): any other build would
put files beside the release's archive that the archive does not hold.
Each case configures the linux-x64 preset in a copy of the sources, in a
folder with a space, an ampersand and a non-ASCII letter, and builds its
`dist` target. A build that does not write the dist folder still installs
where `cmake --install` is told.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import c_locale

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TIME_LIMIT = 300
PRESET = "linux-x64"
NOT_SOURCES = shutil.ignore_patterns(".git", "build", "dist", "__pycache__")
# Only what the deliverables need: the tests and benchmarks are not built.
LEAN = ["-DKO_TESTS=OFF", "-DKO_BENCH=OFF", "-DKO_STATIC_CHECKS=OFF"]

# (case, configure options beyond the preset's, build folder under the copy,
# whether it writes the dist folder)
CASES = [
    ("Debug", ["-DCMAKE_BUILD_TYPE=Debug"], f"build/{PRESET}", False),
    ("another folder", ["-B", "elsewhere"], "elsewhere", False),
    ("None with a user's flags", ["-DCMAKE_BUILD_TYPE=None", "-DCMAKE_CXX_FLAGS=-O2"],
     f"build/{PRESET}", False),
    ("the release", [], f"build/{PRESET}", True),
]


def run(*words, cwd):
    result = subprocess.run(words, cwd=cwd, capture_output=True, text=True, timeout=TIME_LIMIT,
                            env=c_locale.environment())
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(words)} failed:\n{result.stdout}{result.stderr}")


class DistFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kothread-dist-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch)
        cls.tree = os.path.join(cls.scratch, "src & é")
        shutil.copytree(SOURCE, cls.tree, ignore=NOT_SOURCES, symlinks=True)

    def test_only_the_release_writes_it(self):
        with open(os.path.join(SOURCE, "CMakePresets.json"), encoding="utf-8") as f:
            preset = next(p for p in json.load(f)["configurePresets"] if p["name"] == PRESET)
        dist = preset["cacheVariables"]["KO_DIST_DIR"].replace("${sourceDir}", self.tree)
        for case, options, folder, writes in CASES:
            with self.subTest(case):
                shutil.rmtree(os.path.join(self.tree, "dist"), ignore_errors=True)
                build = os.path.join(self.tree, folder)
                shutil.rmtree(build, ignore_errors=True)
                run("cmake", "--preset", PRESET, *options, *LEAN, cwd=self.tree)
                run("cmake", "--build", build, "--target", "dist", "--parallel", "2", cwd=self.tree)
                with open(os.path.join(build, "deliverables.json"), encoding="utf-8") as f:
                    manifest = json.load(f)
                self.assertEqual(manifest["writes_dist"], writes)
                program = os.path.join(dist, "thread-test-posix")
                if writes:
                    self.assertTrue(os.path.isfile(program), f"{dist} has no program")
                    continue
                self.assertFalse(os.path.exists(os.path.join(self.tree, "dist")),
                                 "a build that is not the release wrote the dist folder")
                told = os.path.join(self.scratch, "told")
                shutil.rmtree(told, ignore_errors=True)
                run("cmake", "--install", build, "--prefix", told, cwd=self.tree)
                self.assertTrue(os.path.isfile(os.path.join(told, "thread-test-posix")),
                                "cmake --install put no program where it was told")


if __name__ == "__main__":
    unittest.main()
