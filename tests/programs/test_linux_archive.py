"""This build's Linux archive as a user meets it: packed from the dist folder
as the release command packs it (harness/pack.py), it holds one folder with
exactly the files the build ships, in fixed times, owner and modes, under a
gzip header with no name or time. Unpacked by tar into a fresh folder, its
program runs from there with nothing else: natively in a root that holds only
that folder (unshare -r chroot), or under qemu-user with no sysroot (no -L);
it gives its normal run, the same on every repeat, waits at a terminal and
takes hostile streams as every deliverable does.

What its README.txt says is held to the program: its ABI in words against
the program's ELF header; its processor against what the ELF file records
of it, where it does, and against the build's compiler, whose default it
must be; whether it is loaded at a fixed address against its ELF type; its
oldest kernel against the program's own ELF note,
where the x86 program runs with every newer system call failing; that it
takes no options; the failure it names against the program's text; where
it was run, with a processor model below the baseline that must stop the
program (or, where qemu-user enforces no model, that does not), as the run
there shows.

Besides runner.py's settings (KO_DELIVERABLE: the program it ships), the
manifest gives the runs that must give the same output (runs.repeated),
qemu-user's model below the target's baseline, if it has one
(runner.below_model), whether qemu-user stops the program there
(runner.enforced), and the build's C compiler with its ABI's flags (tools.cc).
"""
import errno
import functools
import os
import re
import shlex
import signal
import subprocess
import tarfile
import tempfile
import unittest

import seccomp
from elftools.elf.elffile import ELFFile

from harness import c_locale
from harness import pack
from harness import runner
from harness import target
import test_normal_run
import test_streams
from test_normal_run import NORMAL

DIST = target.MANIFEST["dist"]
SHIPPED = sorted(e["name"] for e in target.MANIFEST["files"] if e["shipped"])
ENTRY = target.delivered(runner.DELIVERABLE)
GZIP_NAME = 0x08  # the flag of a gzip header that carries a file name


def without_sysroot(command):
    """The emulator's words without -L and its folder."""
    words = list(command)
    while "-L" in words:
        at = words.index("-L")
        del words[at:at + 2]
    return words


def setUpModule():
    global ARCHIVE, STEM, FOLDER
    scratch = tempfile.mkdtemp(prefix="kothread-archive-")
    unittest.addModuleCleanup(subprocess.run, ["rm", "-rf", scratch], check=True)
    STEM, system, files = pack.read([target.PATH])[DIST]
    ARCHIVE = pack.pack(DIST, STEM, system, files, into=scratch)
    fresh = os.path.join(scratch, "unpacked")
    os.mkdir(fresh)
    subprocess.run(["tar", "-xzf", ARCHIVE, "-C", fresh], check=True)
    FOLDER = os.path.join(fresh, STEM)


def unpacked():
    """The unpacked program and the words that run it, with nothing else:
    natively in a root that holds only its folder, emulated with no sysroot."""
    if target.RUNNER_KIND == "host":
        return "/" + ENTRY["name"], ["unshare", "-r", "chroot", FOLDER]
    return os.path.join(FOLDER, ENTRY["name"]), without_sysroot(target.RUNNER)


class Unpacked(runner.ProgramCase):
    """A case of the program's tests, run on the unpacked program."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.program, cls.command = unpacked()


class Archive(unittest.TestCase):
    def test_one_folder_with_exactly_the_shipped_files(self):
        self.assertIn(ENTRY["name"], SHIPPED)
        with tarfile.open(ARCHIVE) as archive:
            members = archive.getmembers()
        self.assertEqual([m.name for m in members],
                         [STEM] + [f"{STEM}/{name}" for name in SHIPPED])
        for member in members:
            with self.subTest(member.name):
                runs = member.isdir() or member.name == f"{STEM}/{ENTRY['name']}"
                self.assertEqual((member.mode, member.mtime, member.uid, member.gid,
                                  member.uname, member.gname),
                                 (0o755 if runs else 0o644, 0, 0, 0, "", ""))

    def test_unpacked_files_are_the_built_ones(self):
        for entry in target.MANIFEST["files"]:
            if entry["shipped"]:
                with self.subTest(entry["name"]), open(entry["file"], "rb") as built, \
                        open(os.path.join(FOLDER, entry["name"]), "rb") as unpacked:
                    self.assertEqual(unpacked.read(), built.read())

    def test_gzip_header_has_no_name_or_time(self):
        with open(ARCHIVE, "rb") as f:
            header = f.read(10)
        self.assertEqual(header[:3], b"\x1f\x8b\x08")
        self.assertFalse(header[3] & GZIP_NAME, "the header names a file")
        self.assertEqual(header[4:8], b"\0\0\0\0")


def readme():
    with open(os.path.join(FOLDER, "README.txt"), encoding="utf-8") as f:
        return f.read()


def field(name):
    """A README.txt field ("ABI:  ..."), its continuation lines joined."""
    found = re.search(rf"^{name}: +(.*?)(?=^\S|\Z)", readme(), re.M | re.S)
    return " ".join(found.group(1).split()) if found else None


def unpacked_elf():
    f = open(os.path.join(FOLDER, ENTRY["name"]), "rb")
    unittest.addModuleCleanup(f.close)
    return ELFFile(f)


def oldest_kernel(elf):
    """The program's oldest kernel from its NT_GNU_ABI_TAG note, or None."""
    for section in elf.iter_sections():
        if section["sh_type"] == "SHT_NOTE":
            for note in section.iter_notes():
                if note["n_type"] == "NT_GNU_ABI_TAG" and note["n_desc"]["abi_os"] == "ELF_NOTE_OS_LINUX":
                    desc = note["n_desc"]
                    return (desc["abi_major"], desc["abi_minor"], desc["abi_tiny"])
    return None


# The processor family users know, by ELF machine.
FAMILIES = {"EM_386": "x86", "EM_X86_64": "x86", "EM_ARM": "ARM", "EM_AARCH64": "ARM",
            "EM_RISCV": "RISC-V", "EM_PPC": "PowerPC", "EM_PPC64": "PowerPC", "EM_S390": "IBM Z",
            "EM_MIPS": "MIPS", "EM_SPARC": "SPARC", "EM_SPARC32PLUS": "SPARC", "EM_SPARCV9": "SPARC",
            "EM_ALPHA": "Alpha", "EM_PARISC": "PA-RISC", "EM_68K": "Motorola 68000"}
EF_ARM_ABI_FLOAT_HARD, EF_ARM_ABI_FLOAT_SOFT = 0x400, 0x200
EF_MIPS_ABI2, EF_MIPS_ARCH = 0x20, 0xF0000000
EF_MIPS_ARCHES = {0x70000000: "mips32r2", 0x80000000: "mips64r2", 0x90000000: "mips32r6",
                  0xA0000000: "mips64r6"}


def abi_words(elf):
    """The ABI as README.txt should say it, from the ELF header alone."""
    header = elf.header
    words = [f"{elf.elfclass}-bit {FAMILIES[header.e_machine]}",
             "little-endian" if elf.little_endian else "big-endian"]
    flags = header.e_flags
    if header.e_machine == "EM_ARM":
        words.append({EF_ARM_ABI_FLOAT_HARD: "hard float", EF_ARM_ABI_FLOAT_SOFT: "soft float"}
                     [flags & (EF_ARM_ABI_FLOAT_HARD | EF_ARM_ABI_FLOAT_SOFT)])
    if header.e_machine == "EM_MIPS":
        words.append("n64 ABI" if elf.elfclass == 64
                     else "n32 ABI (of a 64-bit processor)" if flags & EF_MIPS_ABI2 else "o32 ABI")
        if EF_MIPS_ARCHES.get(flags & EF_MIPS_ARCH, "").endswith("r6"):
            words.append("release 6")
    return ", ".join(words + [target.LIBC])


def recorded_processor(elf):
    """What the program's ELF file records of the processor it is built for,
    as README.txt's baseline should name it, or None where it records none:
    ARM's build attributes, MIPS's header flags, RISC-V's attributes (its
    single-letter extensions, G spelt out)."""
    machine = elf.header.e_machine
    if machine == "EM_ARM":
        for section in elf.iter_sections():
            if section.name == ".ARM.attributes":
                for sub in section.iter_subsections():
                    for subsub in sub.iter_subsubsections():
                        for attribute in subsub.iter_attributes():
                            if attribute.tag == "TAG_CPU_NAME":
                                return "armv" + attribute.value.lower()
    if machine == "EM_MIPS":
        return EF_MIPS_ARCHES.get(elf.header.e_flags & EF_MIPS_ARCH)
    if machine == "EM_RISCV":
        section = elf.get_section_by_name(".riscv.attributes")
        arch = re.search(rb"rv(32|64)([a-z0-9_]+)", section.data())
        return riscv_letters(arch.group(1).decode(), re.sub(r"\d+p\d+", "", arch.group(2).decode()))
    return None


def riscv_letters(bits, extensions):
    """A RISC-V arch string's width and single-letter extensions, G as IMAFD
    (the multi-letter ones begin with z, s, h or x)."""
    letters = "".join(part for part in extensions.split("_") if part[:1] not in ("z", "s", "h", "x"))
    letters = letters.replace("g", "imafd")
    return f"rv{bits}:{''.join(sorted(set(letters)))}"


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
        recorded = recorded_processor(unpacked_elf())
        if recorded is None:
            self.skipTest("the program's ELF file records no processor it is built for")
        text = field("Processor")
        if recorded.startswith("rv"):
            named = re.search(r"=rv(32|64)([a-z_]+)", text)
            self.assertEqual(riscv_letters(named.group(1), named.group(2)), recorded, text)
        else:
            self.assertRegex(text, rf"=({recorded})\b", text)

    def test_abi_in_words_is_the_programs(self):
        self.assertEqual(field("ABI"), abi_words(unpacked_elf()))

    def test_kernel_is_the_programs_own_note(self):
        kernel = oldest_kernel(unpacked_elf())
        text = field("Kernel")
        if kernel is None:
            self.assertTrue(text.startswith(f"none named: its C library ({target.LIBC}) writes no"), text)
        else:
            self.assertTrue(text.startswith("Linux {}.{}.{} or later".format(*kernel)), text)
            self.assertEqual("tested here with every system call newer" in text, KernelFilter.runs(), text)

    def test_kernels_it_names_are_the_ones_its_tests_boot(self):
        kernels = target.MANIFEST["runner"]["kernels"]
        named = re.search(r"on Debian's kernels for this architecture \(([^)]*)\), booted", field("Kernel"))
        self.assertEqual(named.group(1).split(", ") if named else [], kernels, field("Kernel"))

    def test_failure_it_names_is_the_programs(self):
        # The status 2 row: what it prints, the number negated as createThread gives it.
        row = " ".join(re.search(r"^ +2 +(.*?)\n\n", readme(), re.M | re.S).group(1).split())
        quoted = re.search(r'it prints "([^"]+)"', row).group(1)
        with open(os.path.join(FOLDER, ENTRY["name"]), "rb") as f:
            self.assertIn(quoted.encode(), f.read())
        self.assertIn("negated", row)

    def test_takes_no_options(self):
        self.assertIn("It takes no options.", readme())
        done = subprocess.run(runner.command(*unpacked()) + ["--help", "-v"], stdin=subprocess.DEVNULL,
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
        claims = {"stops": "it stops on an illegal instruction" in text, "runs": "does not enforce" in text}
        seen = []
        if below:
            seen = ["stops" if on_model(below).returncode == -signal.SIGILL else "runs"]
        self.assertEqual([claim for claim, made in claims.items() if made], seen, text)


# The x86 system calls newer than Linux 3.2 (glibc's oldest kernel on x86,
# the start of the table) up to 6.1, whose headers Debian 12's C library is
# built against, so that it names no newer one. Each is given with the first
# release whose arch/x86/entry/syscalls/syscall_64.tbl (or syscall_32.tbl)
# lists it; numbers are handed out in order, so a call's number places it
# among the others (x86-64 312 kcmp to 450 set_mempolicy_home_node, i386
# 349 kcmp on), but for close_range, 436, merged in 5.9 after 437 and 438
# in 5.6. kexec_file_load is x86-64's alone. The i386 socket calls (4.3) and
# System V IPC calls (5.1) of their own are left out: libseccomp folds each
# into socketcall or ipc, which every kernel has.
NEWER_CALLS = {
    (3, 5): "kcmp", (3, 8): "finit_module", (3, 14): "sched_setattr sched_getattr",
    (3, 15): "renameat2", (3, 17): "seccomp getrandom memfd_create",
    (3, 18): "bpf", (3, 19): "execveat", (4, 3): "userfaultfd membarrier", (4, 4): "mlock2",
    (4, 5): "copy_file_range", (4, 6): "preadv2 pwritev2",
    (4, 9): "pkey_mprotect pkey_alloc pkey_free", (4, 11): "statx",
    (4, 18): "io_pgetevents rseq",
    (5, 1): "pidfd_send_signal io_uring_setup io_uring_enter io_uring_register",
    (5, 2): "open_tree move_mount fsopen fsconfig fsmount fspick",
    (5, 3): "pidfd_open clone3", (5, 6): "openat2 pidfd_getfd", (5, 8): "faccessat2",
    (5, 9): "close_range", (5, 10): "process_madvise", (5, 11): "epoll_pwait2",
    (5, 12): "mount_setattr", (5, 13): "landlock_create_ruleset landlock_add_rule landlock_restrict_self",
    (5, 14): "quotactl_fd memfd_secret", (5, 15): "process_mrelease", (5, 16): "futex_waitv",
    (5, 17): "set_mempolicy_home_node",
}
NEWER_X86_64_CALLS = {(3, 17): "kexec_file_load"}
NEWER_I386_CALLS = {
    (4, 12): "arch_prctl",
    (5, 1): "clock_gettime64 clock_settime64 clock_adjtime64 clock_getres_time64"
            " clock_nanosleep_time64 timer_gettime64 timer_settime64 timerfd_gettime64"
            " timerfd_settime64 utimensat_time64 pselect6_time64 ppoll_time64"
            " io_pgetevents_time64 recvmmsg_time64 mq_timedsend_time64 mq_timedreceive_time64"
            " semtimedop_time64 rt_sigtimedwait_time64 futex_time64 sched_rr_get_interval_time64",
}
OLDEST_IN_TABLE = (3, 2, 0)


class KernelFilter(unittest.TestCase):
    """The x86 program on its oldest kernel, as far as its system calls go:
    every call newer than its ELF note's kernel fails with ENOSYS."""

    @staticmethod
    def runs():
        return (target.RUNNER_KIND == "host"
                and target.MANIFEST["target"]["processor"] in ("x86_64", "i686")
                and oldest_kernel(unpacked_elf()) is not None)

    def test_normal_run_with_newer_system_calls_failing(self):
        if not self.runs():
            self.skipTest("only a native x86 program with an oldest kernel in its ELF note runs under the filter")
        kernel = oldest_kernel(unpacked_elf())
        self.assertGreaterEqual(kernel, OLDEST_IN_TABLE, "the table does not reach back to it")
        i386 = target.MANIFEST["target"]["processor"] == "i686"
        arch = seccomp.Arch.X86 if i386 else seccomp.Arch.X86_64
        calls = [name for table in (NEWER_CALLS, NEWER_I386_CALLS if i386 else NEWER_X86_64_CALLS)
                 for version, names in table.items() if version > kernel[:2] for name in names.split()]
        self.assertTrue(calls)

        def failing_newer_calls():
            # The program's own architecture only: the x86-64 start-up of
            # an i386 program runs unfiltered.
            rules = seccomp.SyscallFilter(seccomp.ALLOW)
            if i386:
                rules.remove_arch(seccomp.Arch.NATIVE)
                rules.add_arch(arch)
                rules.set_attr(seccomp.Attr.ACT_BADARCH, seccomp.ALLOW)
            for name in calls:
                rules.add_rule(seccomp.ERRNO(errno.ENOSYS), name)
            rules.load()

        for name in calls:
            self.assertGreaterEqual(seccomp.resolve_syscall(arch, name), 0, f"libseccomp has no {name}")
        done = subprocess.run([os.path.join(FOLDER, ENTRY["name"])], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=runner.TIME_LIMIT,
                              preexec_fn=failing_newer_calls)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (NORMAL.status, NORMAL.output, b""))


BELOW = target.MANIFEST["runner"]["below_model"]
ENFORCED = target.MANIFEST["runner"]["enforced"]


@functools.lru_cache(maxsize=None)
def on_model(model):
    """The unpacked program's run under qemu-user on another model, once."""
    words = list(target.MANIFEST["runner"]["command"] or target.MANIFEST["runner"]["oldest_cpu_command"])
    words = without_sysroot(words)
    words[words.index("-cpu") + 1] = model
    return subprocess.run(words + [os.path.join(FOLDER, ENTRY["name"])], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=runner.TIME_LIMIT)


class ModelBelowBaseline(unittest.TestCase):
    def test_stops_the_program(self):
        if not BELOW:
            model = target.MANIFEST["runner"]["model"]
            self.skipTest("no model below this target's baseline is named (docs/targets.md says why)" if model
                          else "qemu-user has one model of this processor" if target.EMULATED
                          else "the program runs natively, on no qemu-user model")
        if not ENFORCED:
            self.skipTest(f"qemu-user does not enforce its {BELOW} model: the program runs there")
        done = on_model(BELOW)
        self.assertEqual(done.returncode, -signal.SIGILL, done)

    def test_runs_the_program_where_qemu_enforces_no_model(self):
        if not BELOW or ENFORCED:
            self.skipTest("qemu-user enforces this target's models, or no model below its baseline is named")
        done = on_model(BELOW)
        self.assertEqual((done.returncode, done.stdout), (NORMAL.status, NORMAL.output), done)


class NormalRun(Unpacked, test_normal_run.NormalRun):
    """The unpacked program's normal run, repeats and terminal wait."""


class Input(Unpacked, test_streams.Input):
    """The unpacked program with hostile input."""


class Output(Unpacked, test_streams.Output):
    """The unpacked program with hostile output."""


if __name__ == "__main__":
    runner.main()
