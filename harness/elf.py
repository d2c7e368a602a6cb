"""What a Linux program's ELF file records of itself, read with pyelftools:
the loader and the libraries it needs; and, in the words its README.txt
uses, its ABI from the header, the processor it is built for where the file
records one, and its oldest kernel from its note."""
import re

from elftools.elf.elffile import ELFFile


def open_elf(path, cleanups):
    """The ELF file at path, closed by cleanups (a unittest's addCleanup)."""
    f = open(path, "rb")
    cleanups(f.close)
    return ELFFile(f)


def interpreter(elf):
    """The loader the file's PT_INTERP names, or None for a file without one."""
    return next((segment.get_interp_name() for segment in elf.iter_segments()
                 if segment["p_type"] == "PT_INTERP"), None)


def needed(elf):
    """The libraries the file's DT_NEEDED entries name, in file order."""
    dynamic = next((segment for segment in elf.iter_segments() if segment["p_type"] == "PT_DYNAMIC"),
                   None)
    return [tag.needed for tag in dynamic.iter_tags() if tag.entry.d_tag == "DT_NEEDED"] if dynamic else []


def oldest_kernel(elf):
    """The program's oldest kernel from its NT_GNU_ABI_TAG note, or None."""
    for section in elf.iter_sections():
        if section["sh_type"] == "SHT_NOTE":
            for note in section.iter_notes():
                if note["n_type"] == "NT_GNU_ABI_TAG" and note["n_desc"]["abi_os"] == "ELF_NOTE_OS_LINUX":
                    desc = note["n_desc"]
                    return (desc["abi_major"], desc["abi_minor"], desc["abi_tiny"])
    return None


# The processor family users know, by ELF machine.
FAMILIES = {"EM_386": "x86", "EM_X86_64": "x86", "EM_ARM": "ARM", "EM_AARCH64": "ARM",
            "EM_RISCV": "RISC-V", "EM_PPC": "PowerPC", "EM_PPC64": "PowerPC", "EM_S390": "IBM Z",
            "EM_MIPS": "MIPS", "EM_SPARC": "SPARC", "EM_SPARC32PLUS": "SPARC", "EM_SPARCV9": "SPARC",
            "EM_ALPHA": "Alpha", "EM_PARISC": "PA-RISC", "EM_68K": "Motorola 68000"}
EF_ARM_ABI_FLOAT_HARD, EF_ARM_ABI_FLOAT_SOFT = 0x400, 0x200
EF_MIPS_ABI2, EF_MIPS_ARCH = 0x20, 0xF0000000
EF_MIPS_ARCHES = {0x70000000: "mips32r2", 0x80000000: "mips64r2", 0x90000000: "mips32r6",
                  0xA0000000: "mips64r6"}


def abi_words(elf, libc):
    """The ABI as README.txt should say it, from the ELF header alone and
    the C library's name."""
    header = elf.header
    words = [f"{elf.elfclass}-bit {FAMILIES[header.e_machine]}",
             "little-endian" if elf.little_endian else "big-endian"]
    flags = header.e_flags
    if header.e_machine == "EM_ARM":
        words.append({EF_ARM_ABI_FLOAT_HARD: "hard float", EF_ARM_ABI_FLOAT_SOFT: "soft float"}
                     [flags & (EF_ARM_ABI_FLOAT_HARD | EF_ARM_ABI_FLOAT_SOFT)])
    if header.e_machine == "EM_MIPS":
        words.append("n64 ABI" if elf.elfclass == 64
                     else "n32 ABI (of a 64-bit processor)" if flags & EF_MIPS_ABI2 else "o32 ABI")
        if EF_MIPS_ARCHES.get(flags & EF_MIPS_ARCH, "").endswith("r6"):
            words.append("release 6")
    return ", ".join(words + [libc])


def recorded_processor(elf):
    """What the program's ELF file records of the processor it is built for,
    as README.txt's baseline should name it, or None where it records none:
    ARM's build attributes, MIPS's header flags, RISC-V's attributes (its
    single-letter extensions, G spelt out)."""
    machine = elf.header.e_machine
    if machine == "EM_ARM":
        for section in elf.iter_sections():
            if section.name == ".ARM.attributes":
                for sub in section.iter_subsections():
                    for subsub in sub.iter_subsubsections():
                        for attribute in subsub.iter_attributes():
                            if attribute.tag == "TAG_CPU_NAME":
                                return "armv" + attribute.value.lower()
    if machine == "EM_MIPS":
        return EF_MIPS_ARCHES.get(elf.header.e_flags & EF_MIPS_ARCH)
    if machine == "EM_RISCV":
        section = elf.get_section_by_name(".riscv.attributes")
        arch = re.search(rb"rv(32|64)([a-z0-9_]+)", section.data())
        return riscv_letters(arch.group(1).decode(), re.sub(r"\d+p\d+", "", arch.group(2).decode()))
    return None


def riscv_letters(bits, extensions):
    """A RISC-V arch string's width and single-letter extensions, G as IMAFD
    (the multi-letter ones begin with z, s, h or x)."""
    letters = "".join(part for part in extensions.split("_") if part[:1] not in ("z", "s", "h", "x"))
    letters = letters.replace("g", "imafd")
    return f"rv{bits}:{''.join(sorted(set(letters)))}"
