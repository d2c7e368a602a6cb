"""Runs a deliverable the way a user does: with standard input at its end,
open and silent, or on a pseudo-terminal; under Wine for Windows programs.

Configured by the test's environment (set by CTest):
  KO_PROGRAM  the program to run
  KO_RUNNER   the command that runs it (the build's Wine wrapper), or empty
"""
import os
import pty
import re
import select
import signal
import subprocess
import time
import unittest

PROGRAM = os.environ.get("KO_PROGRAM", "")
RUNNER = os.environ.get("KO_RUNNER", "")
UNDER_WINE = bool(RUNNER)
# Text that Windows programs write arrives with CRLF line ends.
EOL = "\r\n" if UNDER_WINE else "\n"
TIME_LIMIT = 60
# Wine's console draws on a terminal with cursor and erase sequences.
TERMINAL_CONTROL = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def command(program=None):
    return ([RUNNER] if RUNNER else []) + [program or PROGRAM]


def lines(*texts):
    """The exact bytes that line writes of these texts produce."""
    return "".join(t + EOL for t in texts).encode()


def run(program=None, env=None, stdin=subprocess.DEVNULL):
    """Runs to the end with standard input at its end (by default); returns
    (status, standard output)."""
    full_env = dict(os.environ, **(env or {}))
    done = subprocess.run(command(program), stdin=stdin, stdout=subprocess.PIPE,
                          env=full_env, timeout=TIME_LIMIT)
    return done.returncode, done.stdout


def run_with_silent_stdin(program=None, env=None):
    """Runs with standard input an open pipe that nobody writes to: a program
    that reads it would wait until the time limit, and that is a failure."""
    read_end, write_end = os.pipe()
    try:
        with open(read_end, "rb") as stdin:
            return run(program, env, stdin=stdin)
    finally:
        os.close(write_end)


class Terminal:
    """A program on a pseudo-terminal, as on a console."""

    def __init__(self, program=None, env=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            argv = command(program)
            os.execvpe(argv[0], argv, dict(os.environ, **(env or {})))
        self.screen = b""

    def text(self):
        """What the screen shows, without terminal control sequences."""
        return TERMINAL_CONTROL.sub(b"", self.screen)

    def read_until(self, text, limit=TIME_LIMIT):
        deadline = time.monotonic() + limit
        while text not in self.text() and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                try:
                    self.screen += os.read(self.fd, 4096)
                except OSError:
                    break
        return text in self.text()

    def running_after(self, seconds):
        time.sleep(seconds)
        pid, _ = os.waitpid(self.pid, os.WNOHANG)
        return pid == 0

    def type(self, data):
        os.write(self.fd, data)

    def close(self):
        """Ends the program if it still runs; for a test's clean-up."""
        if self.fd is not None:
            self.status(limit=0)

    def status(self, limit=TIME_LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            self.read_until(b"\0", 0.1)  # keep draining the terminal
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                os.close(self.fd)
                self.fd = None
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        self.fd = None
        return None


class TestProgramRun:
    """The normal run of a test program, mixed into a unittest.TestCase that
    sets EXPECTED (its exact output) and SHOWN (its success line)."""
    EXPECTED = b""
    SHOWN = b""

    def test_exact_output_and_status_with_input_at_its_end(self):
        status, out = run()
        self.assertEqual(out, self.EXPECTED)
        self.assertEqual(status, 0)

    def test_repeated_runs_never_differ(self):
        runs = int(os.environ.get("KO_RUNS", "100"))
        seen = {}
        for _ in range(runs):
            status, out = run()
            seen[(status, out)] = seen.get((status, out), 0) + 1
        self.assertEqual(seen, {(0, self.EXPECTED): runs})

    def test_shows_success_then_waits_for_one_character(self):
        term = Terminal()
        self.addCleanup(term.close)
        self.assertTrue(term.read_until(self.SHOWN), term.screen)
        self.assertTrue(term.running_after(1.0), "ended without waiting for input")
        term.type(b"\r")  # Enter: one character in the terminal's line mode
        self.assertEqual(term.status(), 0)


def main():
    if not PROGRAM:
        raise SystemExit("KO_PROGRAM is not set")
    unittest.main(verbosity=2)


# What a terminal user types to end input: ^D on a POSIX terminal; a Windows
# console (Wine's too) ends input with ^Z and Enter.
END_OF_INPUT = b"\x1a\r" if UNDER_WINE else b"\x04"
# A standard stream that is not open at all in the program.
CLOSED = "closed"
CURSOR_FORWARD = re.compile(rb"\x1b\[([0-9]*)C")


def run_with_streams(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, program=None, env=None):
    """Runs to the end with the given standard input and output: CLOSED, a file
    descriptor, a file object or a subprocess constant. Returns (status,
    standard output), the output None unless stdout is subprocess.PIPE. A run
    that outlasts TIME_LIMIT is killed and raises subprocess.TimeoutExpired."""
    closed = [fd for fd, stream in ((0, stdin), (1, stdout)) if stream == CLOSED]

    def close_streams():
        for fd in closed:
            os.close(fd)

    full_env = dict(os.environ, **(env or {}))
    with subprocess.Popen(command(program), env=full_env,
                          stdin=subprocess.DEVNULL if stdin == CLOSED else stdin,
                          stdout=subprocess.DEVNULL if stdout == CLOSED else stdout,
                          preexec_fn=close_streams if closed else None) as proc:
        try:
            out, _ = proc.communicate(timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise
        return proc.returncode, out


def plain_screen(screen):
    """A terminal's bytes as plain text: cursor-forward moves (how Wine's
    console draws a space) as spaces, other control sequences dropped, and
    every line end, however many carriage returns it has, as one line feed."""
    text = CURSOR_FORWARD.sub(lambda m: b" " * int(m.group(1) or b"1"), screen)
    text = TERMINAL_CONTROL.sub(b"", text)
    return re.sub(rb"\r+\n", b"\n", text)
