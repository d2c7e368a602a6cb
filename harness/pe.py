"""What a Windows file's own headers say about it, read with pefile, and what
they must say on this build's target, and what the zip's README.txt says of
them."""
import re

import pefile

from harness import target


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
    DllCharacteristics, without their IMAGE_DLLCHARACTERISTICS_ prefix),
    imports (the imported DLL names, in file order) and time_stamp (the
    file header's link time, in seconds since 1970)."""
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
        "time_stamp": parsed.FILE_HEADER.TimeDateStamp,
    }


# The processor and header format of a Windows file, by the target's pointer width.
FORMAT = {
    32: {"machine": "IMAGE_FILE_MACHINE_I386", "magic": "PE32"},
    64: {"machine": "IMAGE_FILE_MACHINE_AMD64", "magic": "PE32+"},
}
# Every Windows program and DLL the project ships is loaded at a random base
# (on 64-bit anywhere in the address space) with data not executable.
HARDENING = {32: {"DYNAMIC_BASE", "NX_COMPAT"}, 64: {"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"}}


# Windows versions, oldest first, as a header and _WIN32_WINNT say them, by
# the names users know: 5.2 came first on x64 as XP Professional x64 Edition,
# on 32-bit processors only as a server.
WINDOWS_NAMES = {
    "4.0": "Windows NT 4.0", "5.0": "Windows 2000", "5.1": "Windows XP",
    "5.2": {32: "Windows Server 2003", 64: "Windows XP Professional x64 Edition"},
    "6.0": "Windows Vista", "6.1": "Windows 7", "6.2": "Windows 8", "6.3": "Windows 8.1",
    "10.0": "Windows 10",
}


def windows_name(version, bits):
    name = WINDOWS_NAMES.get(version)
    return name[bits] if isinstance(name, dict) else name


def versions(path):
    """A file's subsystem and OS versions, each as (major, minor)."""
    headers = image(path).OPTIONAL_HEADER
    return ((headers.MajorSubsystemVersion, headers.MinorSubsystemVersion),
            (headers.MajorOperatingSystemVersion, headers.MinorOperatingSystemVersion))


# The README's list of each program's oldest Windows, after its heading: a
# program, or several, each but the last on a line of its own ending in a
# comma, then the Windows' name and version.
OLDEST_HEADING = "The oldest Windows each starts on"
OLDEST = re.compile(r"^((?:\S+\.exe,\n)*\S+\.exe) +(\S.*?) \((\d+\.\d+)\)", re.M)


def named_oldest(readme):
    """{program: (name, version)}: each program's oldest Windows as the
    README at the path `readme` names it."""
    with open(readme, encoding="utf-8") as f:
        _, _, listed = f.read().partition(OLDEST_HEADING)
    return {program: (name, version) for programs, name, version in OLDEST.findall(listed)
            for program in programs.split(",\n")}


def naming_problems(readme, programs, bits):
    """What is wrong with the oldest Windows that the README names for each
    of the programs, {name: path}, of a target with `bits`-wide pointers:
    each is named, with the version its header says (subsystem and OS), by
    that version's name."""
    named = named_oldest(readme)
    wrong = []
    for program, path in sorted(programs.items()):
        if program not in named:
            wrong.append(f"{program} has no oldest Windows in the README")
            continue
        name, version = named[program]
        header = tuple("%d.%d" % pair for pair in versions(path))
        if header != (version, version):
            wrong.append(f"{program}: the README says {version}, its header {header}")
        if name != windows_name(version, bits):
            wrong.append(f"{program}: the README names {version} {name!r}, "
                         f"not {windows_name(version, bits)!r}")
    return wrong


def is_windows_file(name):
    return name.lower().endswith((".exe", ".dll"))


def problems(path, name, wanted_imports, linked, bits=target.BITS):
    """What is wrong with the shipped file `name` at `path`, of a target with
    `bits`-wide pointers, which must import exactly `wanted_imports`: an empty
    list when nothing is. A file the build links (`linked`, not one shipped as
    it came) has no link time in its header, so that the same sources give the
    same bytes."""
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
    if linked and found["time_stamp"] != 0:
        wrong.append(f"its header has the link time {found['time_stamp']}, not 0")
    return wrong
