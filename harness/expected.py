"""What each deliverable gives on a normal run, as plain data, by the
deliverable's name (its ko_deliverable call's): the exact output with
standard input at its end, the exit status, and whether it reads standard
input. Its target decides the line ends and the sizes the probe prints.
"""
import collections
import os

from harness import target

# output: the lines here, the exact bytes from normal_run_of().
Normal = collections.namedtuple("Normal", "output status reads_input")

POSIX_BANNER = ("kothreadpthread", "", "This is testmain", "Compiled OK.")
WIN32_BANNER = ("kothreadwin", "", "Compiled OK.")
COUNTED = ("Counter value: 1", "Counter value: 2")
# Both probes print the same bytes, each from its own toolchain's headers.
PROBE = Normal(("Windows!",
                "sizeof(CRITICAL_SECTION) = {section}",
                "sizeof(CONDITION_VARIABLE) = {condition}",
                "STACK_SIZE_PARAM_IS_A_RESERVATION = 65536",
                "INFINITE = -1"), 0, False)


# The normal runs by deliverable name.
NORMAL = {
    "thread-test-posix": Normal((*POSIX_BANNER, *COUNTED, "Success!", ""), 0, True),
    "thread-test-win32": Normal((*WIN32_BANNER, *COUNTED, "SUCCESS!"), 0, True),
    "platform-probe": PROBE,
    "platform-probe-2": PROBE,
}

# The sizes of CRITICAL_SECTION and CONDITION_VARIABLE, by pointer width.
WINDOWS_SIZES = {32: {"section": 24, "condition": 4}, 64: {"section": 40, "condition": 8}}


def deliverable(file_name):
    """The deliverable that a manifest entry's file (its name or its path)
    is: its name without the target's program suffix (.exe, .js); a static
    copy has the same name."""
    return os.path.splitext(os.path.basename(file_name))[0]


def text(*lines, facts=None):
    """The exact bytes that line writes of these texts give on a target (by
    default this build's; else the manifest's "target" facts)."""
    facts = facts or target.MANIFEST["target"]
    eol = "\r\n" if facts["system"] == "Windows" else "\n"
    return "".join(line + eol for line in lines).encode()


def normal_run_of(name, facts=None):
    """The normal run of the deliverable `name` on a target (by default this
    build's), its output in bytes."""
    facts = facts or target.MANIFEST["target"]
    normal = NORMAL[name]
    lines = [line.format(**WINDOWS_SIZES.get(facts["bits"], {})) for line in normal.output]
    return normal._replace(output=text(*lines, facts=facts))


def normal_run(name):
    """The normal run of this build's deliverable `name` (its CMake target:
    a static copy's is <name>-static)."""
    return normal_run_of(deliverable(target.delivered(name)["name"]))
