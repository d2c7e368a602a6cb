"""This build's target as a user builds it. The project is configured again
with the user's own CMAKE_C_FLAGS and CMAKE_CXX_FLAGS. By default it has
CMAKE_BUILD_TYPE None, so the optimisation level is the user's. Its test
program, the machine-code test's objects and the case's other targets are
built. What the toolchain file and the project add whatever the user's flags
are must be there:
  - the ABI: the program's ELF header (class, byte order, machine, flags) and
    loader are those of this build's own program (a WebAssembly program has
    no such header: its compiler has the one target);
  - _FORTIFY_SOURCE in the program's unit, at the level the case expects, or
    none;
  - the machine-code test passes on the objects, read by the objdump CMake
    picks for the compiler, which the case names.

usage: test_user_flags.py --cmake CMAKE --build DIR --program FILE --flags FLAGS
                          [--fortify N] --objdump NAME [--build-type TYPE]
                          [--target TARGET]... -- CMAKE_ARGUMENT...
"""

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

from elftools.elf.elffile import ELFFile

from harness import bounded
from harness import c_locale
from harness import elf as elf_file

# Bounds of each step, well within the test's own time limit.
CONFIGURE_SECONDS = 240
BUILD_SECONDS = 240
TEST_SECONDS = 120
# The build's test program, and its unit, whose compile says the fortify level.
PROGRAM = "thread-test-posix"
UNIT = os.path.join("programs", "testmain.cpp")


def start(command, seconds, **options):
    """The command's status and output; past SECONDS it ends, with every
    process it started (a build's compilers too)."""
    print("$ " + shlex.join(command), flush=True)
    try:
        return bounded.run(command, seconds, text=True, env=c_locale.environment(), **options)
    except subprocess.TimeoutExpired:
        raise SystemExit(f"FAIL {command[0]} still running after {seconds} s") from None


def run(command, seconds, **options):
    """The output of a command that must succeed."""
    status, out = start(command, seconds, **options)
    if status != 0:
        raise SystemExit(f"FAIL {command[0]} ended with status {status}:\n{out}")
    return out


def abi(path):
    """What of an ELF program says its ABI: the header's and the loader it
    names; None for a file of another format."""
    with open(path, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return None
        elf = ELFFile(f)
        header = elf.header
        loader = elf_file.interpreter(elf)
        return {"class": header["e_ident"]["EI_CLASS"], "data": header["e_ident"]["EI_DATA"],
                "machine": header["e_machine"], "flags": hex(header["e_flags"]),
                "loader": loader}


def fortify_level(build):
    """_FORTIFY_SOURCE as the program's unit sees it, by its own compile
    command run to the preprocessor's macros; None where it is not defined."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    entry = next(c for c in commands if c["file"].endswith(UNIT)
                 and f"{PROGRAM}.dir" in c.get("output", c["command"]))
    words = shlex.split(entry["command"])
    output = words.index("-o")
    del words[output:output + 2]
    words.remove("-c")
    macros = run(words + ["-E", "-dM"], BUILD_SECONDS, cwd=entry["directory"])
    found = re.search(r"^#define _FORTIFY_SOURCE (\S+)$", macros, re.M)
    return found.group(1) if found else None


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True, help="this build's cmake (its ctest beside it)")
    parser.add_argument("--build", required=True, help="the folder of the user's build, made anew")
    parser.add_argument("--program", required=True, help=f"this build's own {PROGRAM}")
    parser.add_argument("--flags", required=True, help="the user's C and C++ flags")
    parser.add_argument("--fortify", help="the _FORTIFY_SOURCE level expected (none if not given)")
    parser.add_argument("--objdump", required=True, help="the objdump CMake must pick")
    parser.add_argument("--build-type", default="None", help="the user's CMAKE_BUILD_TYPE")
    parser.add_argument("--target", action="append", default=[], help="another target to build")
    parser.add_argument("configure", nargs="+", help="the arguments that configure this target")
    return parser.parse_args()


def build(args):
    """Configures and builds the user's build anew, with the user's flags."""
    source = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    shutil.rmtree(args.build, ignore_errors=True)
    run([args.cmake, "-S", source, "-B", args.build, *args.configure,
         f"-DCMAKE_BUILD_TYPE={args.build_type}",
         f"-DCMAKE_C_FLAGS={args.flags}", f"-DCMAKE_CXX_FLAGS={args.flags}",
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-DKO_BENCH=OFF"], CONFIGURE_SECONDS)
    run([args.cmake, "--build", args.build, "--target", PROGRAM, "codegen-posix",
         *args.target], BUILD_SECONDS)


def abi_failures(args):
    """The user's program against this build's: the same ABI."""
    with open(os.path.join(args.build, "deliverables.json"), encoding="utf-8") as f:
        files = json.load(f)["files"]
    program = next(f["file"] for f in files if f["deliverable"] == PROGRAM)
    own, users = abi(args.program), abi(program)
    if own is None and users is None:
        print(f"{args.program} and {program}: no ELF header, whose ABI could differ")
    else:
        print(f"ABI of {args.program}: {own}\nABI of {program}: {users}")
    if own != users:
        return [f"the user's {PROGRAM} is built for another ABI than this build's"]
    return []


def fortify_failures(args):
    level = fortify_level(args.build)
    print(f"_FORTIFY_SOURCE in {UNIT}: {level or 'not defined'}")
    if level != args.fortify:
        return [f"_FORTIFY_SOURCE is {level or 'not defined'}, not {args.fortify or 'undefined'}"]
    return []


def codegen_failures(args):
    """The machine-code test on the user's build, with the objdump it must pick."""
    failures = []
    with open(os.path.join(args.build, "CMakeCache.txt"), encoding="utf-8") as f:
        objdump = re.search(r"^CMAKE_OBJDUMP:FILEPATH=(.*)$", f.read(), re.M).group(1)
    if os.path.basename(objdump) != args.objdump:
        failures.append(f"the machine-code test reads the objects with {objdump}, "
                        f"not {args.objdump}")
    ctest = os.path.join(os.path.dirname(args.cmake), "ctest")
    status, out = start([ctest, "--test-dir", args.build, "-R", r"^codegen\.",
                         "--output-on-failure", "--no-tests=error"], TEST_SECONDS)
    print(out)
    if status != 0 or "did not run" in out:
        failures.append("the machine-code test does not pass on the user's build")
    return failures


def main():
    args = arguments()
    build(args)
    failures = abi_failures(args) + fortify_failures(args) + codegen_failures(args)
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
