"""A Linux program's hardening, read from the built file and from its maps
while it runs:
- position independent;
- full RELRO made read-only;
- no executable stack;
- stack protector;
- where the C library has them and the build optimises, fortified libc calls.
A static program has no loader and names no library.
The files are read with the build's own objdump (the manifest's tools).
"""
import os
import re
import subprocess
import unittest

from elftools.elf.constants import P_FLAGS
from elftools.elf.elffile import ELFFile

from harness import c_locale
from harness import elf as elf_file
from harness import expected
from harness import runner
from harness import target


ENTRY = target.delivered(runner.DELIVERABLE)
NORMAL = expected.normal_run(runner.DELIVERABLE)
STATIC = ENTRY["link"] == "static"
# Debian's glibc has a static PIE's start-up code for some processors only.
PIE = not STATIC or target.MANIFEST["target"]["static_pie"]
# Musl's static start-up relocates the program but leaves its RELRO writable.
RELRO_WRITABLE = STATIC and target.LIBC == "musl"
# The page size the checks round to: no Linux target has smaller pages.
PAGE = 4096
DF_BIND_NOW = 0x8
DF_1_NOW = 0x1
DF_1_PIE = 0x08000000


def objdump(*options):
    return subprocess.run([target.TOOLS["objdump"], *options, runner.PROGRAM], check=True,
                          stdout=subprocess.PIPE, text=True, env=c_locale.environment()).stdout


# A call as the disassembler names it: at the symbol or the C library's
# hidden alias of it, past a local entry point (+0x8 on ppc64le) or at the
# code symbol of a descriptor (.name, on 64-bit big-endian PowerPC).
STACK_CHK_CALL = re.compile(r"<\.?__stack_chk_fail(_local)?(@plt)?(\+0x[0-9a-f]+)?>")
# MIPS code calls through its global offset table: t9 loaded from gp.
MIPS_GOT_CALL = re.compile(r"\bl[wd]\s+t9,(-?\d+)\(gp\)")


def main_calls_stack_chk_fail(path):
    """Whether the program's main calls __stack_chk_fail, directly or, on
    MIPS, through a global offset table slot that holds its address."""
    functions = re.split(r"^[0-9a-f]+ <([^>]+)>:$", objdump("-d"), flags=re.M)
    bodies, name = {}, None
    for label, body in zip(functions[1::2], functions[2::2]):
        # A local label kept in the symbol table (MIPS release 6: $L27) is a
        # place in the function before it.
        if not (name and re.match(r"^[.$]L\d+$", label)):
            name = label
        bodies[name] = bodies.get(name, "") + body
    main = bodies.get("main", bodies.get(".main", ""))
    if STACK_CHK_CALL.search(main):
        return True
    with open(path, "rb") as f:
        elf = ELFFile(f)
        symbols = {sym.name: sym["st_value"] for sym in elf.get_section_by_name(".symtab").iter_symbols()}
        width = elf.elfclass // 8
        for offset in MIPS_GOT_CALL.findall(main):
            address = symbols["_gp"] + int(offset)
            for section in elf.iter_sections():
                if section["sh_addr"] <= address < section["sh_addr"] + section["sh_size"]:
                    word = section.data()[address - section["sh_addr"]:][:width]
                    order = "little" if elf.little_endian else "big"
                    if int.from_bytes(word, order) == symbols["__stack_chk_fail"]:
                        return True
    return False


def read(path):
    """The facts of an ELF file the checks need:
    - its type;
    - its program headers' flags by type;
    - where its first load and its RELRO range are;
    - its interpreter and its dynamic entries;
    - its dynamic symbols' names;
    - the names of all it links in (its symbol table, where it has one)."""
    with open(path, "rb") as f:
        elf = ELFFile(f)
        segments = {s["p_type"]: s for s in elf.iter_segments()}
        dynamic = segments.get("PT_DYNAMIC")
        tags = [(t.entry.d_tag, t) for t in dynamic.iter_tags()] if dynamic else []
        symbols = elf.get_section_by_name(".dynsym")
        table = elf.get_section_by_name(".symtab")
        return {
            "type": elf.header["e_type"],
            "flags": {kind: s["p_flags"] for kind, s in segments.items()},
            "first_load": min(s["p_vaddr"] for s in elf.iter_segments() if s["p_type"] == "PT_LOAD"),
            "relro": (segments["PT_GNU_RELRO"]["p_vaddr"], segments["PT_GNU_RELRO"]["p_memsz"])
            if "PT_GNU_RELRO" in segments else None,
            "interpreter": elf_file.interpreter(elf),
            "needed": elf_file.needed(elf),
            "dt_flags": next((t.entry.d_val for kind, t in tags if kind == "DT_FLAGS"), 0),
            "dt_flags_1": next((t.entry.d_val for kind, t in tags if kind == "DT_FLAGS_1"), 0),
            "symbols": {sym.name for sym in symbols.iter_symbols()} if symbols else set(),
            "linked_in": {sym.name for sym in table.iter_symbols()} if table else set(),
        }


def maps(pid):
    """The mappings of a running process: (start, end, permissions, offset, path)."""
    found = []
    with open(f"/proc/{pid}/maps", encoding="utf-8") as f:
        for line in f:
            fields = line.split(maxsplit=5)
            start, end = (int(n, 16) for n in fields[0].split("-"))
            found.append((start, end, fields[1], int(fields[2], 16),
                          fields[5].strip() if len(fields) > 5 else ""))
    return found


def relro_pages(pid, program, elf):
    """The pages of the program's RELRO range, and those of them that its
    process has mapped writable, or not at all. Under qemu-user the process is the
    emulator, which maps the program's file as the guest lays it out, so its
    own mappings show the guest's protections the same way."""
    path = os.path.realpath(program)
    mapped = maps(pid)
    first = min(m[0] for m in mapped if m[4] == path and m[3] == 0)
    base = first - elf["first_load"] // PAGE * PAGE
    start, size = elf["relro"]
    pages = range((base + start) // PAGE * PAGE, (base + start + size) // PAGE * PAGE, PAGE)
    wrong = []
    for page in pages:
        covering = [m for m in mapped if m[0] <= page < m[1]]
        if not covering or "w" in covering[0][2]:
            wrong.append(hex(page - base))
    return [hex(page - base) for page in pages], wrong


class Hardening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.elf = read(runner.PROGRAM)

    @unittest.skipUnless(PIE, "this target's C library cannot make a static PIE")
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

    def test_full_relro(self):
        self.assertIn("PT_GNU_RELRO", self.elf["flags"])
        if "PT_DYNAMIC" not in self.elf["flags"]:
            return  # a static program at a fixed address: nothing binds at run time
        self.assertTrue(self.elf["dt_flags"] & DF_BIND_NOW or self.elf["dt_flags_1"] & DF_1_NOW,
                        "bound lazily: neither BIND_NOW in DT_FLAGS nor NOW in DT_FLAGS_1")

    # The file only asks for it: the loader, or a static program's own
    # start-up code, makes the range read-only once it is relocated.
    @unittest.skipIf(RELRO_WRITABLE, "musl's static start-up leaves the RELRO range writable")
    @unittest.skipUnless(NORMAL.reads_input, "it ends at once: no running program to read the maps of")
    def test_relro_is_read_only_while_it_runs(self):
        term = runner.Terminal()
        self.addCleanup(term.close)
        # It shows its whole normal output once started and waits for a character.
        self.assertTrue(term.wait_for(NORMAL.output), term.screen)
        pages, writable = relro_pages(term.child.pid, runner.PROGRAM, self.elf)
        self.assertTrue(pages, "the RELRO range covers no whole page")
        self.assertEqual(writable, [])
        term.type(b"\r")
        self.assertEqual(term.status(), NORMAL.status)

    def test_stack_not_executable(self):
        self.assertEqual(self.elf["flags"].get("PT_GNU_STACK"), P_FLAGS.PF_R | P_FLAGS.PF_W)

    @unittest.skipUnless(target.MANIFEST["target"]["stack_protector"],
                         "this target's compiler has no stack protector")
    def test_stack_protector(self):
        if STATIC:
            # The C library's own guarded functions are linked in too; main,
            # whose locals have their addresses taken, shows that the
            # program's code is guarded.
            self.assertTrue(main_calls_stack_chk_fail(runner.PROGRAM), "main is not guarded")
        else:
            self.assertIn("__stack_chk_fail", self.elf["symbols"])

    @unittest.skipUnless(target.LIBC == "glibc", "only glibc has fortified __*_chk calls")
    @unittest.skipUnless(target.MANIFEST["target"]["optimised"],
                         "an unoptimised build has no fortified call: the checks need optimisation")
    def test_fortified_libc_calls(self):
        # A static program links in what it calls, and the C library calls
        # no checked function of its own.
        symbols = self.elf["linked_in" if STATIC else "symbols"]
        self.assertTrue([name for name in symbols if re.fullmatch(r"__\w+_chk", name)],
                        "no fortified call among the symbols")


if __name__ == "__main__":
    runner.main()
