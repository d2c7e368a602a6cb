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

from elftools.elf.constants import P_FLAGS
from elftools.elf.elffile import ELFFile

import runner
import target


STATIC = target.MANIFEST["target"]["link"] == "static"
DF_BIND_NOW = 0x8
DF_1_NOW = 0x1
DF_1_PIE = 0x08000000


def objdump(*options):
    return subprocess.run([os.environ["KO_OBJDUMP"], *options, runner.PROGRAM], check=True,
                          stdout=subprocess.PIPE, text=True).stdout


def read(path):
    """The facts of an ELF file the checks need: its type, its program
    headers' flags by type, its interpreter, its dynamic entries and its
    dynamic symbols' names."""
    with open(path, "rb") as f:
        elf = ELFFile(f)
        segments = {s["p_type"]: s for s in elf.iter_segments()}
        dynamic = segments.get("PT_DYNAMIC")
        tags = [(t.entry.d_tag, t) for t in dynamic.iter_tags()] if dynamic else []
        symbols = elf.get_section_by_name(".dynsym")
        return {
            "type": elf.header["e_type"],
            "flags": {kind: s["p_flags"] for kind, s in segments.items()},
            "interpreter": segments["PT_INTERP"].get_interp_name() if "PT_INTERP" in segments else None,
            "needed": [t.needed for kind, t in tags if kind == "DT_NEEDED"],
            "dt_flags": next((t.entry.d_val for kind, t in tags if kind == "DT_FLAGS"), 0),
            "dt_flags_1": next((t.entry.d_val for kind, t in tags if kind == "DT_FLAGS_1"), 0),
            "symbols": {sym.name for sym in symbols.iter_symbols()} if symbols else set(),
        }


class Hardening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.elf = read(runner.PROGRAM)

    def test_position_independent_executable(self):
        self.assertEqual(self.elf["type"], "ET_DYN")
        self.assertTrue(self.elf["dt_flags_1"] & DF_1_PIE, "no PIE in DT_FLAGS_1")

    def test_loader(self):
        if STATIC:
            self.assertIsNone(self.elf["interpreter"])
            self.assertEqual(self.elf["needed"], [])
        else:
            self.assertIsNotNone(self.elf["interpreter"])
            self.assertNotEqual(self.elf["needed"], [])

    # The linker marks a static PIE for full RELRO too, but only a loader makes
    # the segment read-only, and musl's static start-up does not: it stays
    # writable in /proc/PID/maps.
    @unittest.skipIf(STATIC, "a static program has no loader to make its RELRO segment read-only")
    def test_full_relro(self):
        self.assertIn("PT_GNU_RELRO", self.elf["flags"])
        self.assertTrue(self.elf["dt_flags"] & DF_BIND_NOW or self.elf["dt_flags_1"] & DF_1_NOW,
                        "bound lazily: neither BIND_NOW in DT_FLAGS nor NOW in DT_FLAGS_1")

    def test_stack_not_executable(self):
        self.assertEqual(self.elf["flags"].get("PT_GNU_STACK"), P_FLAGS.PF_R | P_FLAGS.PF_W)

    @unittest.skipUnless(target.MANIFEST["target"]["stack_protector"],
                         "this target's compiler has no stack protector")
    def test_stack_protector(self):
        if STATIC:
            # The C library's own guarded functions are linked in too; main,
            # whose locals have their addresses taken, shows that the
            # program's code is guarded.
            self.assertRegex(objdump("--disassemble=main"), r"<__stack_chk_fail(@plt)?>")
        else:
            self.assertIn("__stack_chk_fail", self.elf["symbols"])

    @unittest.skipUnless(target.LIBC == "glibc", "only glibc has fortified __*_chk calls")
    def test_fortified_libc_calls(self):
        self.assertTrue([name for name in self.elf["symbols"] if re.fullmatch(r"__\w+_chk", name)],
                        "no fortified call among the dynamic symbols")


if __name__ == "__main__":
    runner.main()
