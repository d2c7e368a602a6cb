"""What each program unit gives on a normal run, as plain data: the exact
output with standard input at its end, the exit status, and whether it reads
standard input. Every deliverable built from a unit runs as that unit does;
the target decides the line ends and the sizes the probe prints.
"""
import collections

import target

# output: the lines here, the exact bytes from normal_run().
Normal = collections.namedtuple("Normal", "output status reads_input")


def text(*lines):
    """The exact bytes that line writes of these texts give on this target."""
    return "".join(line + target.EOL for line in lines).encode()


# sizeof(CRITICAL_SECTION) and sizeof(CONDITION_VARIABLE) on Windows, by pointer width.
WINDOWS_SIZES = {32: (24, 4), 64: (40, 8)}
SECTION_SIZE, CONDITION_SIZE = WINDOWS_SIZES.get(target.BITS, (None, None))

POSIX_BANNER = ("kothreadpthread", "", "This is testmain", "Compiled OK.")
WIN32_BANNER = ("kothreadwin", "", "Compiled OK.")
COUNTED = ("Counter value: 1", "Counter value: 2")

NORMAL = {
    "testmain": Normal((*POSIX_BANNER, *COUNTED, "Success!", ""), 0, True),
    "testwin": Normal((*WIN32_BANNER, *COUNTED, "SUCCESS!"), 0, True),
    "test": Normal(("Windows!",
                    f"sizeof(CRITICAL_SECTION) = {SECTION_SIZE}",
                    f"sizeof(CONDITION_VARIABLE) = {CONDITION_SIZE}",
                    "STACK_SIZE_PARAM_IS_A_RESERVATION = 65536",
                    "INFINITE = -1"), 0, False),
}


def normal_run_of(unit):
    """The normal run of a program built from `unit`, its output in bytes."""
    normal = NORMAL[unit]
    return normal._replace(output=text(*normal.output))


def normal_run(deliverable):
    """The normal run of this build's deliverable `deliverable`."""
    return normal_run_of(target.delivered(deliverable)["unit"])
