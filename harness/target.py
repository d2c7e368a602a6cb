"""The one reader of a build's manifest, build/<preset>/deliverables.json
(cmake/Manifest.cmake): its target, how its programs run, the tools that
read its files, the tests' run counts and the files it delivers. What the
tests expect of a target follows from these facts.

A test reads the build that CTest names (KO_MANIFEST) through the names
below; a script loads any manifest by its path (load). Run as
`python3 -m harness.target programs MANIFEST`, it prints the build's
programs for the shell scripts (scripts/common.sh).
"""
import json
import os
import sys


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def programs(manifest):
    """(deliverable, file, runner kind, runner command) of each program the
    build delivers; its file is the dist folder's copy where it writes one."""
    for entry in manifest["files"]:
        if entry["unit"]:
            shipped = manifest["writes_dist"] and entry["shipped"]
            file = os.path.join(manifest["dist"], entry["name"]) if shipped else entry["file"]
            yield entry["deliverable"], file, manifest["runner"]["kind"], manifest["runner"]["command"]


def named(manifest, name):
    """The manifest's entry of the file named `name`."""
    for entry in manifest["files"]:
        if entry["name"] == name:
            return entry
    raise KeyError(f"{name} is not delivered by this build")


# The build under test, where CTest names it.
if os.environ.get("KO_MANIFEST"):
    PATH = os.environ["KO_MANIFEST"]
    MANIFEST = load(PATH)
    SYSTEM = MANIFEST["target"]["system"]
    BITS = MANIFEST["target"]["bits"]
    LIBC = MANIFEST["target"]["libc"]
    WINDOWS = SYSTEM == "Windows"
    # host, qemu, wine or node; every kind but host is an emulator, slower to start.
    RUNNER_KIND = MANIFEST["runner"]["kind"]
    # KO_OLDEST_CPU set: a native program runs under qemu-user on the oldest
    # processor model of its target instead (the manifest's oldest_cpu_command).
    OLDEST_CPU = bool(os.environ.get("KO_OLDEST_CPU"))
    RUNNER = MANIFEST["runner"]["oldest_cpu_command" if OLDEST_CPU else "command"]
    EMULATED = RUNNER_KIND != "host"
    # The run-time checker of the build (tsan, asan, valgrind, or "" for none); a
    # sanitizer's run-time is in the programs themselves.
    CHECKER = MANIFEST["checker"]
    SANITIZED = CHECKER in ("tsan", "asan")
    # How many runs each kind of test makes: repeated, stress, oldest_cpu, kernel.
    RUNS = MANIFEST["runs"]
    # The C compiler's words, with the flags of the target's ABI; objdump,
    # nm and valgrind ("" where the build has none).
    TOOLS = MANIFEST["tools"]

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


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "programs":
        raise SystemExit("Usage: python3 -m harness.target programs MANIFEST")
    for deliverable, file, kind, command in programs(load(sys.argv[2])):
        print("\t".join([deliverable, file, kind, *command]))


if __name__ == "__main__":
    main()
