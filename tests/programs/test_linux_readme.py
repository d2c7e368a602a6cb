"""What this build's Linux archive's README.txt says, held to its program
(linux_archive.py unpacks it): its ABI in words against the program's ELF
header; its processor against what the ELF file records of it, where it
does, and against the build's compiler, whose default it must be; whether
it is loaded at a fixed address against its ELF type; its oldest kernel
against the program's own ELF note; that none takes options; the failure
its entry names against the program's text; where it was run, and what a
processor model below the baseline does there, as the run there shows.

Besides runner.py's settings: KO_DELIVERABLE, the program it ships. The
manifest gives qemu-user's model below the target's baseline, "" for none
(runner.below_model), and the build's C compiler with its ABI's flags
(tools.cc).
"""
import os
import re
import shlex
import signal
import subprocess
import unittest

from harness import c_locale
from harness import elf
from harness import runner
from harness import target
import linux_archive
from linux_archive import field, readme, setUpModule, unpacked_elf  # noqa: F401 (unittest runs it)
from test_normal_run import NORMAL

# How the driver takes each option GCC was configured with (--with-cpu=V is
# -mcpu=V), by ELF machine where it differs. PowerPC's default32 names none.
CONFIGURED_FLAGS = {"arch": "-march={}", "cpu": "-mcpu={}", "fpu": "-mfpu={}", "fp": "-mfp{}",
                    "float": "-m{}-float"}
CONFIGURED_FLAGS_BY_MACHINE = {"EM_ARM": {"float": "-mfloat-abi={}"}}
NO_PROCESSOR = ("default32", "default64")


def baseline_flags(text, machine):
    """The driver flags of the baseline a Processor field names: its -march
    and -mcpu, or its configure options as the driver takes them."""
    flags = re.findall(r"(?<!\S)(-m(?:arch|cpu)=[^\s,]+)", text)
    flags_of = dict(CONFIGURED_FLAGS, **CONFIGURED_FLAGS_BY_MACHINE.get(machine, {}))
    for option, value in re.findall(r"--with-(arch|cpu|fpu|fp|float)(?:-(?:32|64))?=([^\s,]+)", text):
        if value not in NO_PROCESSOR:
            flags.append(flags_of[option].format(value))
    return flags


def macros(*flags):
    """The build's C compiler's macros with these flags, but its tuning's;
    where it rejects the flags, its messages fail the caller."""
    command = target.TOOLS["cc"] + list(flags) + ["-Werror", "-dM", "-E", "-x", "c", os.devnull]
    done = subprocess.run(command, capture_output=True, text=True, timeout=runner.TIME_LIMIT,
                          env=c_locale.environment())
    if done.returncode != 0:
        raise AssertionError(f"{shlex.join(command)}: {done.stderr.strip()}")
    return {line for line in done.stdout.splitlines() if not line.startswith("#define __tune_")}


def about():
    """What README.txt's list of programs says of this one, its lines joined, or None."""
    name = re.escape(linux_archive.ENTRY["name"])
    found = re.search(rf"^{name}   +(.*?)(?=^\S|\Z)", readme(), re.M | re.S)
    return " ".join(found.group(1).split()) if found else None


class Readme(unittest.TestCase):
    def test_processor_is_the_build_compilers_default(self):
        # The compiler takes the flags named, and they change none of its
        # macros: they are its default, the program's baseline.
        text = field("Processor")
        flags = baseline_flags(text, unpacked_elf().header.e_machine)
        level = re.search(r" defines (\w+)$", text)
        print(f"Processor: {text}\nits flags: {shlex.join(flags) or 'none'}")
        self.assertRegex(text, r"-m(arch|cpu)=|--with-| defines \w+$|which names none")
        default = macros()
        self.assertEqual(sorted(macros(*flags) ^ default), [], text)
        if level:
            self.assertIn(f"#define {level.group(1)} 1", default, text)

    def test_load_address_is_the_elf_types(self):
        # A static PIE is ET_DYN with no loader; a fixed address, ET_EXEC.
        elf = unpacked_elf()
        loader = any(segment["p_type"] == "PT_INTERP" for segment in elf.iter_segments())
        said = " ".join(readme().split())
        claims = {"a random address": "loaded at a random address every run" in said,
                  "a fixed address": "loaded at a fixed address" in said}
        expected = {("ET_DYN", False): "a random address", ("ET_EXEC", False): "a fixed address"}.get(
            (elf.header.e_type, loader))
        self.assertIsNotNone(expected, f"{elf.header.e_type} with a loader: no static program")
        self.assertEqual([claim for claim, made in claims.items() if made], [expected],
                         f"README.txt on the load address of an {elf.header.e_type} program")

    def test_processor_is_the_one_the_program_is_built_for(self):
        recorded = elf.recorded_processor(unpacked_elf())
        if recorded is None:
            self.skipTest("the program's ELF file records no processor it is built for")
        text = field("Processor")
        if recorded.startswith("rv"):
            named = re.search(r"=rv(32|64)([a-z_]+)", text)
            self.assertEqual(elf.riscv_letters(named.group(1), named.group(2)), recorded, text)
        else:
            self.assertRegex(text, rf"=({recorded})\b", text)

    def test_abi_in_words_is_the_programs(self):
        self.assertEqual(field("ABI"), elf.abi_words(unpacked_elf(), target.LIBC))

    def test_kernel_is_the_programs_own_note(self):
        kernel = elf.oldest_kernel(unpacked_elf())
        text = field("Kernel")
        if kernel is None:
            self.assertTrue(text.startswith(f"none named: its C library ({target.LIBC}) writes no"), text)
        else:
            self.assertTrue(text.startswith("Linux {}.{}.{} or later".format(*kernel)), text)
            self.assertEqual("tested here with every system call newer" in text, linux_archive.runs_under_filter(), text)

    def test_kernels_it_names_are_the_ones_its_tests_boot(self):
        kernels = target.MANIFEST["runner"]["kernels"]
        named = re.search(r"on Debian's kernels for this architecture \(([^)]*)\), booted", field("Kernel"))
        self.assertEqual(named.group(1).split(", ") if named else [], kernels, field("Kernel"))

    def test_failure_it_names_is_the_programs(self):
        # Its entry's status 2: what it prints, the number negated as createThread gives it.
        said = about()
        self.assertIsNotNone(said, f"README.txt lists no {linux_archive.ENTRY['name']}")
        failure = re.search(r'Ends with 2 when .*?: it prints "([^"]+)" (.*)', said)
        self.assertIsNotNone(failure, said)
        with open(linux_archive.program(), "rb") as f:
            self.assertIn(failure.group(1).encode(), f.read())
        self.assertIn("negated", failure.group(2))

    def test_takes_no_options(self):
        self.assertIn("None takes options.", readme())
        done = subprocess.run(runner.command(*linux_archive.unpacked()) + ["--help", "-v"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=runner.TIME_LIMIT)
        self.assertEqual((done.returncode, done.stdout), (NORMAL.status, NORMAL.output), done)

    def test_tested_on_names_the_model_and_what_a_model_below_does(self):
        model, below = target.MANIFEST["runner"]["model"], target.MANIFEST["runner"]["below_model"]
        text = field("Tests")
        if model:
            self.assertIn(f"on its {model} processor model", text)
        else:
            self.assertIn("on its one processor model" if target.EMULATED else "natively", text)
        if below:
            self.assertIn(below, text)
        # What it says of the model below, against the run there, and only one.
        claims = {"stops": "stops on an illegal instruction" in text, "runs": "does not enforce" in text}
        seen = []
        if below:
            seen = ["stops" if linux_archive.on_model(below).returncode == -signal.SIGILL else "runs"]
        self.assertEqual([claim for claim, made in claims.items() if made], seen, text)


if __name__ == "__main__":
    runner.main()
