"""Runs a program of the build the way a user does, through the target's
runner (nothing natively, qemu-user, the build's Wine wrapper, or Node.js):
to its end with chosen standard streams, or on a pseudo-terminal.

Configured by the test's environment (set by CTest):
  KO_PROGRAM      the program to run
  KO_DELIVERABLE  the deliverable it is, where it is one
  KO_MANIFEST     the build's manifest (target.py)
  KO_SEAM         where the test has one, how the program runs through it:
                  "preload:LIB" preloads the interposer LIB into KO_PROGRAM,
                  "program:EXE" runs EXE, a build of the program whose calls
                  go through the seam; KO_FAIL, in the run's environment,
                  picks the call the seam makes fail (tests/posix/fail_setting.h)
"""
import collections
import contextlib
import dataclasses
import os
import re
import shlex
import subprocess
import tempfile
import termios
import time
import unittest

import pexpect

from harness import cases
from harness import target

PROGRAM = os.environ.get("KO_PROGRAM", "")
DELIVERABLE = os.environ.get("KO_DELIVERABLE", "")
TIME_LIMIT = 60
# A folder's name that a program must run from, through any runner: a
# space, an apostrophe and letters beyond ASCII.
AWKWARD_FOLDER = "a folder, 文字 l'été"

# Standard streams besides what subprocess takes:
#   CLOSED  not open at all in the program
#   SILENT  (input) an open pipe that nobody writes to. A program that reads
#           it waits until the time limit, and that is a failure.
#   FILE    (output) a temporary file, read back
CLOSED = "closed"
SILENT = "silent"
FILE = "file"


@dataclasses.dataclass(frozen=True)
class Run:
    """A finished run: its status and standard output (None where it was not
    captured), and its standard error where that was captured. Runs compare
    by status and output, and unpack as (status, out). A run shows its
    standard error too, so that a run that failed says why where the runner
    said it there (Wine, say, when a program cannot start)."""
    status: int
    out: bytes | None
    err: bytes | None = dataclasses.field(default=None, compare=False)

    def __iter__(self):
        return iter((self.status, self.out))


def command(program=None, under=(), args=()):
    """The words that run the program with its arguments `args`: under a
    checker, or the target's runner."""
    return list(under or target.RUNNER) + [program or PROGRAM] + list(args)


def through_seam(env=None):
    """The program that runs through the seam (KO_SEAM), and env with what
    that takes added."""
    kind, _, path = os.environ.get("KO_SEAM", "").partition(":")
    if kind == "preload":
        # The loader splits LD_PRELOAD at spaces: the library is named alone
        # and found in its folder, whose path may have some.
        folder, name = os.path.split(path)
        libraries = os.pathsep.join(filter(None, [folder, os.environ.get("LD_LIBRARY_PATH")]))
        return PROGRAM, dict(env or {}, LD_PRELOAD=name, LD_LIBRARY_PATH=libraries)
    if kind == "program":
        return path, dict(env or {})
    raise ValueError(f"KO_SEAM is {os.environ.get('KO_SEAM')!r}, not preload:LIB or program:EXE")


def run(program=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=None, under=(),
        stderr=subprocess.PIPE, cwd=None, args=()):
    """Runs to the end, with the arguments `args`. stdin and stdout: CLOSED,
    SILENT (stdin), FILE (stdout), a file descriptor, a file object or a
    subprocess constant; env is added to the environment; under, a checker's
    words to run the program with; cwd, the folder it runs in (Windows looks
    there for DLLs too). A run that
    outlasts TIME_LIMIT is killed and raises subprocess.TimeoutExpired."""
    closed = [fd for fd, stream in ((0, stdin), (1, stdout)) if stream == CLOSED]
    with contextlib.ExitStack() as stack:
        if stdin == SILENT:
            read_end, write_end = os.pipe()
            stack.callback(os.close, write_end)
            stdin = stack.enter_context(open(read_end, "rb"))
        out_file = None
        if stdout == FILE:
            stdout = out_file = stack.enter_context(tempfile.TemporaryFile())
        proc = stack.enter_context(subprocess.Popen(
            command(program, under, args), env=dict(os.environ, **(env or {})), cwd=cwd,
            stdin=subprocess.DEVNULL if stdin == CLOSED else stdin,
            stdout=subprocess.DEVNULL if stdout == CLOSED else stdout, stderr=stderr,
            preexec_fn=(lambda: [os.close(fd) for fd in closed]) if closed else None))
        try:
            out, err = proc.communicate(timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise
        if out_file:
            out_file.seek(0)
            out = out_file.read()
        return Run(proc.returncode, out, err)


def missing_dll(dll):
    """How a Windows program that cannot find the DLL `dll` (its name as it
    imports it) ends under the build's Wine wrapper: the run, Wine's status
    for it (the low byte of STATUS_DLL_NOT_FOUND, 0xC0000135) and no output;
    and the pattern of the reason Wine's loader gives on standard error."""
    return (Run(0xC0000135 & 0xFF, b""),
            re.compile(rb"Library " + re.escape(dll.encode()) + rb" \(.*\) not found"))


class Repeated:
    """Runs of the program one after another (as run() makes them) against
    its normal run. It holds how many gave each outcome, the status, the
    output and whether anything came on standard error (nothing should). It
    also holds the standard error of the first run of each, and the slowest
    run."""

    def __init__(self, status, out, run_one=None):
        self.run_one = run_one or run
        self.normal = (status, out, False)
        self.counts = collections.Counter()
        self.first_err = {}
        self.made = 0
        self.slowest, self.slowest_run = 0.0, 0

    def make(self, count, after_each=lambda: None):
        for _ in range(count):
            began = time.monotonic()
            done = self.run_one()
            took = time.monotonic() - began
            self.made += 1
            if took > self.slowest:
                self.slowest, self.slowest_run = took, self.made
            outcome = (done.status, done.out, bool(done.err))
            self.counts[outcome] += 1
            self.first_err.setdefault(outcome, done.err)
            after_each()

    @property
    def mismatches(self):
        return self.made - self.counts[self.normal]

    def unlike_normal(self):
        """A line for each outcome but the normal run's, in the order first seen."""
        return [f"{count} x status {status}, output {out!r}, "
                f"standard error {self.first_err[(status, out, err)]!r}"
                for (status, out, err), count in self.counts.items()
                if (status, out, err) != self.normal]


# Wine's console draws on a terminal with cursor and erase sequences, a space
# as a cursor-forward move.
TERMINAL_CONTROL = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
CURSOR_FORWARD = re.compile(rb"\x1b\[([0-9]*)C")


def plain(screen):
    """A terminal's bytes as plain text: cursor-forward moves as spaces, other
    control sequences dropped, and every line end, however many carriage
    returns it has, as one line feed."""
    text = CURSOR_FORWARD.sub(lambda m: b" " * int(m.group(1) or b"1"), screen)
    text = TERMINAL_CONTROL.sub(b"", text)
    return re.sub(rb"\r+\n", b"\n", text)


class Terminal:
    """The program on a pseudo-terminal, as at a console: pexpect's child is
    `child`, and everything it has shown is `screen`."""

    def __init__(self, program=None, env=None, under=()):
        argv = command(program, under)
        # pexpect splits a command given with no arguments at its spaces: a
        # program run alone is given quoted, as its path may have some.
        self.child = pexpect.spawn(argv[0] if argv[1:] else shlex.quote(argv[0]), argv[1:],
                                   env=dict(os.environ, **(env or {})), timeout=TIME_LIMIT)
        self.screen = b""

    def _read(self, seconds):
        try:
            self.screen += self.child.read_nonblocking(4096, timeout=seconds)
        except pexpect.TIMEOUT:
            pass
        except pexpect.EOF:
            time.sleep(seconds)

    def wait_for(self, text, limit=TIME_LIMIT):
        """Whether the screen shows `text` (as plain text) within the limit."""
        deadline = time.monotonic() + limit
        while text not in plain(self.screen) and time.monotonic() < deadline:
            self._read(0.1)
        return text in plain(self.screen)

    def taking_keys(self, limit=TIME_LIMIT):
        """Whether the program takes typed keys within the limit. Wine's console
        takes the terminal out of line mode when it starts to read input,
        which can be after the program's output shows; keys typed before that
        are lost, and the program then waits for ever. A POSIX program reads
        in the terminal's line mode, so there is nothing to wait for."""
        deadline = time.monotonic() + limit
        while target.WINDOWS and time.monotonic() < deadline:
            if not termios.tcgetattr(self.child.child_fd)[3] & termios.ICANON:
                return True
            self._read(0.05)
        return not target.WINDOWS

    def running_after(self, seconds):
        self._read(seconds)
        return self.child.isalive()

    def type(self, keys):
        self.child.send(keys)

    def status(self, limit=TIME_LIMIT):
        """The exit status once the program ends (reading all it shows), or
        None if it outlasts the limit, when it is killed."""
        deadline = time.monotonic() + limit
        while self.child.isalive() and time.monotonic() < deadline:
            self._read(0.1)
        while True:  # what it showed before it ended
            try:
                self.screen += self.child.read_nonblocking(4096, timeout=0)
            except (pexpect.TIMEOUT, pexpect.EOF):
                break
        if self.child.isalive():
            self.child.terminate(force=True)
            return None
        self.child.close()
        if self.child.signalstatus is not None:
            return -self.child.signalstatus
        return self.child.exitstatus

    def close(self):
        """Ends the program if it still runs; for a test's clean-up."""
        if self.child.isalive():
            self.child.terminate(force=True)


class ProgramCase(unittest.TestCase):
    """A test case of one program: `program` and `command`, the words that
    run it (the target's runner), are attributes that a subclass overrides to
    run another copy of it the same way (an unpacked archive's, say)."""
    program = PROGRAM
    command = ()  # the target's runner

    def run_program(self, **options):
        """run() of this case's program."""
        return run(self.program, under=self.command, **options)

    def terminal(self, **options):
        """This case's program on a Terminal."""
        return Terminal(self.program, under=self.command, **options)

    def repeated(self, status, out):
        """Repeated runs of this case's program."""
        return Repeated(status, out, self.run_program)


def main():
    if not PROGRAM:
        raise SystemExit("KO_PROGRAM is not set")
    cases.main()
