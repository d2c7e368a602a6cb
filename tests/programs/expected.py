"""What each program unit gives on a normal run, as plain data: the exact
output with standard input at its end, the exit status, and whether it reads
standard input. Every deliverable built from a unit runs as that unit does;
its target decides the line ends and the sizes the probe prints.
"""
import collections

import target

# output: the lines here, the exact bytes from normal_run().
Normal = collections.namedtuple("Normal", "output status reads_input")

POSIX_BANNER = ("kothreadpthread", "", "This is testmain", "Compiled OK.")
WIN32_BANNER = ("kothreadwin", "", "Compiled OK.")
COUNTED = ("Counter value: 1", "Counter value: 2")

NORMAL = {
    "testmain": Normal((*POSIX_BANNER, *COUNTED, "Success!", ""), 0, True),
    "testwin": Normal((*WIN32_BANNER, *COUNTED, "SUCCESS!"), 0, True),
    "test": Normal(("Windows!",
                    "sizeof(CRITICAL_SECTION) = {section}",
                    "sizeof(CONDITION_VARIABLE) = {condition}",
                    "STACK_SIZE_PARAM_IS_A_RESERVATION = 65536",
                    "INFINITE = -1"), 0, False),
}

# The sizes of CRITICAL_SECTION and CONDITION_VARIABLE, by pointer width.
WINDOWS_SIZES = {32: {"section": 24, "condition": 4}, 64: {"section": 40, "condition": 8}}


def text(*lines, facts=None):
    """The exact bytes that line writes of these texts give on a target (by
    default this build's; else the manifest's "target" facts)."""
    facts = facts or target.MANIFEST["target"]
    eol = "\r\n" if facts["system"] == "Windows" else "\n"
    return "".join(line + eol for line in lines).encode()


def normal_run_of(unit, facts=None):
    """The normal run of a program built from `unit` for a target (by default
    this build's), its output in bytes."""
    facts = facts or target.MANIFEST["target"]
    normal = NORMAL[unit]
    lines = [line.format(**WINDOWS_SIZES.get(facts["bits"], {})) for line in normal.output]
    return normal._replace(output=text(*lines, facts=facts))


def normal_run(deliverable):
    """The normal run of this build's deliverable `deliverable`."""
    return normal_run_of(target.delivered(deliverable)["unit"])
