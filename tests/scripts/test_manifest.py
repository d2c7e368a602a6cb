"""The build manifest (cmake/Manifest.cmake) is valid JSON whatever its
strings hold: the project configured, without its tests, with a dist folder
whose name has a double quote, a backslash, a space and a non-ASCII letter
gives a deliverables.json that json.load reads back with that folder, as
CMake keeps a path (a backslash is a separator to it).
"""
import json
import os
import subprocess
import tempfile
import unittest

from harness import c_locale

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TIME_LIMIT = 120


class Manifest(unittest.TestCase):
    def test_quoted_strings(self):
        with tempfile.TemporaryDirectory() as folder:
            dist = os.path.join(folder, 'd"i\\st é')
            build = os.path.join(folder, "build")
            result = subprocess.run(
                ["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DKO_TESTS=OFF",
                 "-DKO_BENCH=OFF", "-DKO_STATIC_CHECKS=OFF", f"-DKO_DIST_DIR={dist}"],
                capture_output=True, text=True, timeout=TIME_LIMIT,
                env=c_locale.environment())
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with open(os.path.join(build, "deliverables.json"), encoding="utf-8") as f:
                manifest = json.load(f)
            self.assertEqual(manifest["dist"], dist.replace("\\", "/"))
            self.assertIn("thread-test-posix", [entry["deliverable"] for entry in manifest["files"]])


if __name__ == "__main__":
    unittest.main()
