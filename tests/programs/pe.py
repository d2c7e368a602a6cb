"""What a Windows file's own headers say about it, read with objdump, and what
they must say on this build's target."""
import re
import subprocess

import target


def describe(objdump, path):
    """A dict: format, machine, magic, subsystem, dll (bool), dll_flags (set)
    and imports (the imported DLL names, in file order)."""
    text = subprocess.run([objdump, "-f", "-p", path], check=True,
                          capture_output=True, text=True).stdout

    def field(pattern):
        match = re.search(pattern, text, re.MULTILINE)
        return match.group(1) if match else None

    flags = re.search(r"^DllCharacteristics\s+\S+\n((?:\t\t+\S+\n)*)", text, re.MULTILINE)
    characteristics = re.search(r"^Characteristics 0x\S+\n((?:\t.*\n)*)", text, re.MULTILINE)
    return {
        "format": field(r"file format (\S+)"),
        "machine": field(r"^architecture: ([^,\s]+)"),
        "magic": field(r"^Magic\s+\S+\s+\((\S+)\)"),
        "subsystem": field(r"^Subsystem\s+\S+\s+\((.*)\)"),
        "dll": bool(characteristics) and "\tDLL\n" in characteristics.group(1),
        "dll_flags": set(flags.group(1).split()) if flags else set(),
        "imports": re.findall(r"^\tDLL Name: (\S+)", text, re.MULTILINE),
    }


# The file format and processor of a Windows file, by the target's pointer width.
FORMAT = {
    32: {"format": "pei-i386", "machine": "i386", "magic": "PE32"},
    64: {"format": "pei-x86-64", "machine": "i386:x86-64", "magic": "PE32+"},
}
# Every Windows program and DLL the project ships is loaded at a random base
# (on 64-bit anywhere in the address space) with data not executable.
HARDENING = {32: {"DYNAMIC_BASE", "NX_COMPAT"}, 64: {"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"}}


def is_windows_file(name):
    return name.lower().endswith((".exe", ".dll"))


def problems(objdump, path, name, imports, bits=target.BITS):
    """What is wrong with the shipped file `name` at `path`, of a target with
    `bits`-wide pointers, which must import exactly `imports`: an empty list
    when nothing is."""
    if imports is None:
        return [f"{name} has no list of imports"]
    found = describe(objdump, path)
    wanted = dict(FORMAT[bits], subsystem="Windows CUI", dll=name.lower().endswith(".dll"))
    wrong = [f"{key} is {found[key]!r}, not {value!r}"
             for key, value in wanted.items() if found[key] != value]
    missing = HARDENING[bits] - found["dll_flags"]
    if missing:
        wrong.append(f"not linked with {' '.join(sorted(missing))}")
    if sorted(found["imports"]) != sorted(imports):
        wrong.append(f"imports {found['imports']}, not {imports}")
    return wrong
