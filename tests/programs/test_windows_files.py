"""The Windows files this build delivers, as their own headers describe them:
console programs (or DLLs) of the target's format, hardened, importing exactly
their list; those the build links with no link time in their header.

Configured by the test's environment (set by CTest): KO_MANIFEST, the build's
manifest (what it delivers, with imports).
"""
import os
import unittest

from harness import cases
from harness import pe
from harness import target

# What the README of a folder that lacks some programs says before them
# (package/fill-readme-windows.cmake).
PARTIAL = b"Not in this folder yet"


class DeliveredFiles(unittest.TestCase):
    def setUp(self):
        self.build = target.MANIFEST
        self.windows_files = [e for e in self.build["files"] if pe.is_windows_file(e["name"])]
        self.assertTrue(self.windows_files, "this build delivers no Windows file")

    def test_each_is_a_hardened_console_file_with_exactly_its_imports(self):
        for entry in self.windows_files:
            with self.subTest(entry["name"]):
                self.assertEqual(pe.problems(entry["file"], entry["name"], entry["imports"],
                                             linked=bool(entry["unit"])), [])

    def test_each_text_file_has_windows_line_ends(self):
        texts = [e for e in self.build["files"] if e["name"].lower().endswith(".txt")]
        if not texts:
            self.skipTest("this build delivers no text file")
        for entry in texts:
            with self.subTest(entry["name"]), open(entry["file"], "rb") as f:
                text = f.read()
                self.assertTrue(text.endswith(b"\r\n"), "the last line has no CRLF")
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), "a line end is not CRLF")

    def test_each_copy_in_the_dist_folder_is_the_built_file(self):
        if not self.build["writes_dist"]:
            self.skipTest("this build writes no dist folder")
        for entry in self.build["files"]:
            with self.subTest(entry["name"]):
                with open(entry["file"], "rb") as built, \
                     open(os.path.join(self.build["dist"], entry["name"]), "rb") as copy:
                    built, copy = built.read(), copy.read()
                # A folder that lacks another build's programs says so in its
                # README (test_windows_readme.py checks what it says).
                if entry["name"] == "README.txt" and PARTIAL in copy:
                    continue
                self.assertEqual(copy, built)


if __name__ == "__main__":
    cases.main()
