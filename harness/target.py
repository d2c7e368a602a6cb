"""The build under test as it describes itself in its manifest,
build/<preset>/deliverables.json (KO_MANIFEST, set by CTest and the
scripts): its target, how its programs run, and the files it delivers. What
the tests expect of a target follows from these facts.
"""
import json
import os



def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


MANIFEST = load(os.environ["KO_MANIFEST"])
SYSTEM = MANIFEST["target"]["system"]
BITS = MANIFEST["target"]["bits"]
LIBC = MANIFEST["target"]["libc"]
WINDOWS = SYSTEM == "Windows"
# host, qemu, wine or node; every kind but host is an emulator, slower to start.
RUNNER_KIND = MANIFEST["runner"]["kind"]
# KO_OLDEST_CPU set: a native program runs under qemu-user on the oldest
# processor model of its target instead (the manifest's oldest_cpu_command).
RUNNER = MANIFEST["runner"]["oldest_cpu_command" if os.environ.get("KO_OLDEST_CPU") else "command"]
EMULATED = RUNNER_KIND != "host"
# The run-time checker of the build (tsan, asan, valgrind, or "" for none); a
# sanitizer's run-time is in the programs themselves.
CHECKER = MANIFEST["checker"]
SANITIZED = CHECKER in ("tsan", "asan")

# Text that Windows programs write arrives with CRLF line ends.
EOL = "\r\n" if WINDOWS else "\n"
# What a terminal user types to end input: ^D on a POSIX terminal; a Windows
# console (Wine's too) ends input with ^Z and Enter.
END_OF_INPUT = b"\x1a\r" if WINDOWS else b"\x04"


def delivered(name):
    """The manifest's entry of the deliverable `name` (its CMake target)."""
    for entry in MANIFEST["files"]:
        if entry["deliverable"] == name:
            return entry
    raise KeyError(f"{name} is not delivered by this build")

