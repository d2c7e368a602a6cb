#!/usr/bin/env python3
"""The bench.imports test: every program this build delivers that calls the
layer imports what its raw-calls program imports (the build's pairing,
bench/whole.py), and more only where the layer's called code needs it, named
below. What a program imports: an ELF program with a loader, the dynamic
symbols the loader binds; a static ELF program, the C library's functions it
links; a PE program, the functions it imports from each DLL. The raw-calls
program may import more: its own code may need what the program's does not.

Usage: test_imports.py WHOLE_TSV [--keeps-unused REASON]
  (KO_MANIFEST: the build's manifest). With --keeps-unused, a build whose
  programs keep the functions they do not call: the check skips with REASON.
"""
import sys
import unittest

import elftools.elf.elffile

from harness import cases, pe, target
import whole

if len(sys.argv) not in (2, 4) or sys.argv[2:3] not in ([], ["--keeps-unused"]):
    sys.exit(__doc__)
PAIRS = sys.argv[1]
KEEPS_UNUSED = sys.argv[3] if len(sys.argv) == 4 else None

# By unit, what the layer's code that a program calls may import beyond the
# raw calls, and why.
NEEDED = {
    # joinThread fetches the exit code when given a place for it; a caller
    # inlining it with none leaves the call out.
    "testwin": {"kernel32.dll!GetExitCodeThread": "joinThread's exit code"},
}


def imports(path):
    """The names the file imports (bound, linked or imported, as above)."""
    with open(path, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return {f"{dll.lower()}!{name}"
                    for dll, names in pe.imports(pe.image(path)).items() for name in names}
        f.seek(0)
        elf = elftools.elf.elffile.ELFFile(f)
        if any(s["p_type"] == "PT_INTERP" for s in elf.iter_segments()):
            return {s.name for s in elf.get_section_by_name(".dynsym").iter_symbols()
                    if s.name and s["st_shndx"] == "SHN_UNDEF"}
        symbols = elf.get_section_by_name(".symtab")
        if symbols is None:
            raise unittest.SkipTest(f"{path} has no symbol table to read its functions from")
        # The C library's functions: the program's own are C++, their names
        # mangled, and unoptimised it keeps the layer's that it calls.
        return {s.name for s in symbols.iter_symbols()
                if s["st_info"]["type"] == "STT_FUNC" and s["st_shndx"] != "SHN_UNDEF"
                and not s.name.startswith("_Z")}


class Imports(unittest.TestCase):
    def test_each_program_imports_what_its_raw_calls_program_does(self):
        if KEEPS_UNUSED:
            self.skipTest(KEEPS_UNUSED)
        pairs = whole.companions(PAIRS)
        checked = 0
        for entry in target.MANIFEST["files"]:
            pair = pairs.get(entry["deliverable"])
            if pair is None or pair.raw is None:
                continue
            checked += 1
            with self.subTest(entry["deliverable"]):
                program, raw = imports(pair.program), imports(pair.raw)
                needed = NEEDED.get(entry["unit"], {})
                self.assertEqual(sorted(program - raw - needed.keys()), [],
                                 f"{pair.program} imports these, {pair.raw} does not")
        if not checked:
            self.skipTest("this build delivers no program that calls the layer")


if __name__ == "__main__":
    cases.main(sys.argv[:1])
