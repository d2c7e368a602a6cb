"""What a Windows file's own headers say about it, read with pefile, and what
they must say on this build's target."""
import pefile

import target


def image(path):
    """The file's headers and its import directory."""
    parsed = pefile.PE(path, fast_load=True)
    parsed.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return parsed


def imports(parsed):
    """{DLL name: [imported names, '#<ordinal>' for one by ordinal alone]}, in
    file order."""
    return {dll.dll.decode(): [entry.name.decode() if entry.name else f"#{entry.ordinal}"
                               for entry in dll.imports]
            for dll in getattr(parsed, "DIRECTORY_ENTRY_IMPORT", [])}


def describe(path):
    """A dict: machine, magic, subsystem, dll (bool), dll_flags (the set of
    DllCharacteristics, without their IMAGE_DLLCHARACTERISTICS_ prefix) and
    imports (the imported DLL names, in file order)."""
    parsed = image(path)
    headers = parsed.OPTIONAL_HEADER
    prefix = "IMAGE_DLLCHARACTERISTICS_"
    flags = {name.removeprefix(prefix) for name, value in pefile.dll_characteristics
             if name.startswith(prefix) and headers.DllCharacteristics & value}
    return {
        "machine": pefile.MACHINE_TYPE.get(parsed.FILE_HEADER.Machine),
        "magic": {pefile.OPTIONAL_HEADER_MAGIC_PE: "PE32",
                  pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS: "PE32+"}.get(headers.Magic),
        "subsystem": pefile.SUBSYSTEM_TYPE.get(headers.Subsystem),
        "dll": bool(parsed.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]),
        "dll_flags": flags,
        "imports": list(imports(parsed)),
    }


# The processor and header format of a Windows file, by the target's pointer width.
FORMAT = {
    32: {"machine": "IMAGE_FILE_MACHINE_I386", "magic": "PE32"},
    64: {"machine": "IMAGE_FILE_MACHINE_AMD64", "magic": "PE32+"},
}
# Every Windows program and DLL the project ships is loaded at a random base
# (on 64-bit anywhere in the address space) with data not executable.
HARDENING = {32: {"DYNAMIC_BASE", "NX_COMPAT"}, 64: {"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"}}


def is_windows_file(name):
    return name.lower().endswith((".exe", ".dll"))


def problems(path, name, wanted_imports, bits=target.BITS):
    """What is wrong with the shipped file `name` at `path`, of a target with
    `bits`-wide pointers, which must import exactly `wanted_imports`: an empty
    list when nothing is."""
    if wanted_imports is None:
        return [f"{name} has no list of imports"]
    found = describe(path)
    wanted = dict(FORMAT[bits], subsystem="IMAGE_SUBSYSTEM_WINDOWS_CUI",
                  dll=name.lower().endswith(".dll"))
    wrong = [f"{key} is {found[key]!r}, not {value!r}"
             for key, value in wanted.items() if found[key] != value]
    missing = HARDENING[bits] - found["dll_flags"]
    if missing:
        wrong.append(f"not linked with {' '.join(sorted(missing))}")
    if sorted(found["imports"]) != sorted(wanted_imports):
        wrong.append(f"imports {found['imports']}, not {wanted_imports}")
    return wrong
