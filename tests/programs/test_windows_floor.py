"""The oldest Windows each delivered Windows file runs on, as the build
declares it (the manifest's "windows"), against the file itself:
- a file the build links says that version in its header, as subsystem and
  OS version, so an older Windows refuses it and a newer one takes it; a
  file shipped unchanged asks for no newer one;
- every function it takes from KERNEL32.dll is declared by the toolchain's
  own headers with _WIN32_WINNT set to that version, so that Windows has it.
  The C run-time's functions (msvcrt.dll) are left out: its headers say
  nothing of which Windows has them;
- the README.txt the build ships names each of its programs' oldest Windows
  by that version's name, with the version the program's header says.

Prints, as information, each file's header, its declared version, and the
oldest version the headers allow for its KERNEL32 imports, with the imports
that the version before it lacks.

Configured by the test's environment (set by CTest): KO_MANIFEST, the
build's manifest, with its C compiler and its target options (tools.cc).
"""
import functools
import re
import subprocess
import unittest

from harness import pe
from harness import target

from harness import c_locale
from harness import cases

# Windows versions, oldest first, as the headers' _WIN32_WINNT knows them.
VERSIONS = list(pe.WINDOWS_NAMES)
# How GCC and Clang name an identifier that is not declared (their messages
# in the C locale: plain quotes).
UNDECLARED = re.compile(r"'(\w+)' undeclared|undeclared identifier '(\w+)'")


def version_tuple(version):
    major, minor = version.split(".")
    return int(major), int(minor)


# Read once per file, for the table and the tests alike.
@functools.lru_cache(maxsize=None)
def header(path):
    """A file's subsystem and OS versions, each as (major, minor)."""
    return pe.versions(path)


@functools.lru_cache(maxsize=None)
def kernel32_imports(path):
    """The names a file imports from KERNEL32.dll, in file order."""
    return tuple(next((names for dll, names in pe.imports(pe.image(path)).items()
                       if dll.lower() == "kernel32.dll"), []))


@functools.lru_cache(maxsize=None)
def undeclared(names, version):
    """Which of the function names the headers do not declare at Windows
    `version`: a unit that takes each one's address, compiled."""
    major, minor = version_tuple(version)
    unit = (f"#define _WIN32_WINNT 0x{major:02x}{minor:02x}\n#include <windows.h>\n"
            "void *const imported[] = {\n"
            + "".join(f"  (void *)&{name},\n" for name in names) + "};\n")
    compiled = subprocess.run(target.TOOLS["cc"] + ["-x", "c", "-fsyntax-only", "-"],
                              input=unit, capture_output=True, text=True, check=False,
                              env=c_locale.environment())
    missing = {a or b for a, b in UNDECLARED.findall(compiled.stderr)}
    if compiled.returncode != 0 and not missing:
        raise AssertionError(f"the imports' unit does not compile:\n{compiled.stderr}")
    return missing


def oldest_allowed(names):
    """The oldest version whose headers declare every name, and the names the
    version before it lacks."""
    before = set()
    for version in VERSIONS:
        missing = undeclared(names, version)
        if not missing:
            return version, before
        before = missing
    return None, before


class OldestWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = [e for e in target.MANIFEST["files"] if pe.is_windows_file(e["name"])]
        rows = [("file", "subsystem", "OS", "declared", "imports allow", "lacking before")]
        for entry in cls.files:
            subsystem, system = header(entry["file"])
            allowed, lacking = oldest_allowed(kernel32_imports(entry["file"]))
            rows.append((entry["name"], "%d.%d" % subsystem, "%d.%d" % system,
                         str(entry["windows"]), str(allowed), " ".join(sorted(lacking)) or "-"))
        widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
        for row in rows:
            print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())

    def test_each_file_declares_its_oldest_windows(self):
        self.assertTrue(self.files, "this build delivers no Windows file")
        for entry in self.files:
            with self.subTest(entry["name"]):
                self.assertRegex(entry["windows"] or "", r"^\d+\.\d+$")

    def test_each_header_says_it(self):
        for entry in self.files:
            with self.subTest(entry["name"]):
                declared = version_tuple(entry["windows"])
                subsystem, system = header(entry["file"])
                if entry["unit"]:
                    self.assertEqual((subsystem, system), (declared, declared))
                else:
                    # Shipped as it was built: it must only not refuse that Windows.
                    self.assertLessEqual(subsystem, declared)

    def test_the_readme_names_each_programs_oldest_windows(self):
        readme = next((e for e in target.MANIFEST["files"] if e["name"] == "README.txt"), None)
        if readme is None:
            self.skipTest("this build ships no README.txt")
        programs = {e["name"]: e["file"] for e in self.files if e["unit"]}
        self.assertEqual(pe.naming_problems(readme["file"], programs, target.BITS), [])

    def test_that_windows_has_each_function_it_imports(self):
        for entry in self.files:
            with self.subTest(entry["name"]):
                names = kernel32_imports(entry["file"])
                self.assertTrue(names, "it imports nothing from KERNEL32.dll")
                self.assertEqual([n for n in names if n.startswith("#")], [], "imported by ordinal")
                self.assertEqual(sorted(undeclared(names, entry["windows"])), [])


if __name__ == "__main__":
    cases.main()
