"""A Linux program's hardening, read from the built file: position
independent, full RELRO, no executable stack, stack protector and, where the
C library has them, fortified libc calls; a static program (a static PIE) has
no loader and names no library.

Besides runner.py's settings:
  KO_OBJDUMP  the objdump for this build's files
"""
import os
import re
import subprocess
import unittest

import runner
import target


STATIC = target.MANIFEST["target"]["link"] == "static"


def readelf(*options):
    return subprocess.run(["readelf", "--wide", *options, runner.PROGRAM], check=True,
                          stdout=subprocess.PIPE, text=True).stdout


def objdump(*options):
    return subprocess.run([os.environ["KO_OBJDUMP"], *options, runner.PROGRAM], check=True,
                          stdout=subprocess.PIPE, text=True).stdout


def segment_flags(segments, name):
    """The flags of the named program header, or None where there is none."""
    # The alignment closes the line: 0x10 from the GNU linker, 0 from LLD.
    match = re.search(rf"^\s*{name}\s+.*\s([RWE ]{{3}})\s+(?:0x[0-9a-f]+|0)$", segments, re.M)
    return match and match.group(1).replace(" ", "")


class Hardening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.header = readelf("--file-header")
        cls.segments = readelf("--program-headers")
        cls.dynamic = readelf("--dynamic")
        cls.imports = readelf("--dyn-syms")

    def test_position_independent_executable(self):
        self.assertRegex(self.header, r"Type:\s+DYN ")
        self.assertRegex(self.dynamic, r"\(FLAGS_1\).*\bPIE\b")

    def test_loader(self):
        interpreter = re.search(r"Requesting program interpreter: ([^\]]+)\]", self.segments)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", self.dynamic)
        if STATIC:
            self.assertIsNone(interpreter, self.segments)
            self.assertEqual(needed, [])
        else:
            self.assertIsNotNone(interpreter, self.segments)
            self.assertNotEqual(needed, [])

    # The linker marks a static PIE for full RELRO too, but only a loader makes
    # the segment read-only, and musl's static start-up does not: it stays
    # writable in /proc/PID/maps.
    @unittest.skipIf(STATIC, "a static program has no loader to make its RELRO segment read-only")
    def test_full_relro(self):
        self.assertIsNotNone(segment_flags(self.segments, "GNU_RELRO"), self.segments)
        self.assertRegex(self.dynamic, r"\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b")

    def test_stack_not_executable(self):
        self.assertEqual(segment_flags(self.segments, "GNU_STACK"), "RW")

    @unittest.skipUnless(target.MANIFEST["target"]["stack_protector"],
                         "this target's compiler has no stack protector")
    def test_stack_protector(self):
        if STATIC:
            # The C library's own guarded functions are linked in too; main,
            # whose locals have their addresses taken, shows that the
            # program's code is guarded.
            self.assertRegex(objdump("--disassemble=main"), r"<__stack_chk_fail(@plt)?>")
        else:
            self.assertRegex(self.imports, r"\b__stack_chk_fail\b")

    @unittest.skipUnless(target.LIBC == "glibc", "only glibc has fortified __*_chk calls")
    def test_fortified_libc_calls(self):
        self.assertRegex(self.imports, r"\b__\w+_chk\b")


if __name__ == "__main__":
    runner.main()
