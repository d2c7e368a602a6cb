"""The build's Wine wrapper (cmake/wine-run.in), as its programs meet it: Wine
starts them with address randomisation off, so its loader's heap never
covers the page Wine must map at a fixed address; a program finds its DLLs
in its own folder only, and one that cannot start says why on standard
error; a new prefix, a server and Wine's helper processes are made before
the first program, which then sees nothing of them, by one maker at a time;
a prefix short of its system files says so; --stop leaves no Wine process
of the prefix behind.

Configured by the test's environment (set by CTest): KO_MANIFEST, the
build's manifest, with the folder of Wine's loaders (runner.wine_dir) and
the build's prefix (runner.wine_prefix). It runs in the build's Wine
session; the cases that make a prefix of their own give the wrapper its
settings for that (KO_WINEPREFIX, KO_WINEDEBUG).
"""
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import cases
from harness import expected
from harness import runner
from harness import target

WRAPPER = target.RUNNER[0]
ADDR_NO_RANDOMIZE = 0x0040000
# Wine's loaders, which every Windows process under Wine runs as (a 64-bit
# prefix runs both).
LOADERS = {os.path.realpath(os.path.join(target.MANIFEST["runner"]["wine_dir"], name))
           for name in ("wine", "wine64")}


def personality(pid):
    with open(f"/proc/{pid}/personality", encoding="ascii") as f:
        return int(f.read(), 16)


def wine_processes(prefix):
    """{pid: personality} of the Windows processes that run in the prefix:
    those whose executable is Wine's loader. The wrapper's own commands
    (mkdir, flock, the server, setarch before it starts Wine) are left out."""
    found = {}
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{name}/environ", "rb") as environ:
                if b"WINEPREFIX=" + os.fsencode(prefix) not in environ.read().split(b"\0"):
                    continue
            if os.path.realpath(f"/proc/{name}/exe") in LOADERS:
                found[int(name)] = personality(name)
        except OSError:  # ended meanwhile
            continue
    return found


def normal_run(entry):
    """The normal run of the manifest's program `entry` (expected.py)."""
    return expected.normal_run_of(expected.deliverable(entry["name"]))


def programs():
    return [entry for entry in target.MANIFEST["files"] if entry["unit"]]


LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.ptrace.argtypes = (ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
PTRACE_TRACEME, PTRACE_CONT = 0, 7


def trace_me():
    if LIBC.ptrace(PTRACE_TRACEME, 0, None, None) != 0:
        os._exit(127)


def held_as_wine_starts(argv, env, limit=runner.TIME_LIMIT):
    """Starts argv traced and holds it stopped where it first runs as Wine's
    loader, before it has reached the prefix's server: a Wine process that
    the server does not know of, as a helper still starting is. Returns its
    Popen, to be reaped only by reaped() or end_held(): Popen's own wait
    takes a stop for an end."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            env=env, preexec_fn=trace_me)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        waited, status = os.waitpid(proc.pid, os.WNOHANG)
        if not waited:
            time.sleep(0.01)
        elif not os.WIFSTOPPED(status):
            proc.returncode = os.waitstatus_to_exitcode(status)
            raise AssertionError(f"{argv} ended before it ran as Wine's loader: {proc.returncode}")
        elif os.path.realpath(f"/proc/{proc.pid}/exe") in LOADERS:
            return proc
        else:
            # On to its next exec; a signal that stopped it is its own.
            sent = os.WSTOPSIG(status)
            LIBC.ptrace(PTRACE_CONT, proc.pid, None, None if sent == signal.SIGTRAP else sent)
    end_held(proc)
    raise AssertionError(f"{argv} did not run as Wine's loader within {limit} s")


def reaped(proc, limit):
    """Whether the held process ends within the limit; reaps it if so."""
    deadline = time.monotonic() + limit
    while proc.returncode is None and time.monotonic() < deadline:
        waited, status = os.waitpid(proc.pid, os.WNOHANG)
        if waited and not os.WIFSTOPPED(status):
            proc.returncode = os.waitstatus_to_exitcode(status)
        else:
            time.sleep(0.01)
    return proc.returncode is not None


def end_held(proc):
    """Kills and reaps the held process, unless it was reaped."""
    if proc.returncode is None:
        os.kill(proc.pid, signal.SIGKILL)
        if not reaped(proc, runner.TIME_LIMIT):
            raise AssertionError(f"{proc.args} outlived SIGKILL")


class WineRun(unittest.TestCase):
    maxDiff = None

    def scratch_prefix(self):
        """The wrapper's settings for a prefix of its own, not made yet, in a
        temporary folder, with every error channel on: Wine's helper
        processes write theirs (explorer's, that it has no display) wherever
        their standard error is, which must not be a program's. Returns the
        settings (to add to the environment) and the prefix; the prefix's
        server and Wine processes are ended before the folder goes (the
        server saves the prefix as it ends)."""
        folder = self.enterContext(tempfile.TemporaryDirectory())
        prefix = os.path.join(folder, "wineprefix")
        settings = {"KO_WINEPREFIX": prefix, "KO_WINEDEBUG": "-all,err+all"}
        self.addCleanup(subprocess.run, [WRAPPER, "--stop"], stdin=subprocess.DEVNULL,
                        env=dict(os.environ, **settings), check=True, timeout=60)
        return settings, prefix

    def test_programs_and_the_sessions_helpers_run_without_address_randomisation(self):
        helpers = wine_processes(target.MANIFEST["runner"]["wine_prefix"])
        self.assertTrue(helpers, "no Wine helper process runs in this build's session")
        for pid, flags in helpers.items():
            self.assertTrue(flags & ADDR_NO_RANDOMIZE, f"helper {pid}")
        waiting = [entry for entry in programs() if normal_run(entry).reads_input]
        if not waiting:
            self.skipTest("no program of this build waits for input, to be looked at as it runs")
        for entry in waiting:
            with self.subTest(entry["name"]):
                term = runner.Terminal(entry["file"])
                self.addCleanup(term.close)
                # All its output shows, then it waits.
                shown = normal_run(entry).output.replace(b"\r\n", b"\n")
                self.assertTrue(term.wait_for(shown), term.screen)
                self.assertTrue(personality(term.child.pid) & ADDR_NO_RANDOMIZE)
                term.close()

    def test_a_copy_of_a_program_finds_its_dlls_in_its_own_folder_only(self):
        shipped = {entry["name"]: entry for entry in target.MANIFEST["files"]}
        beside = {entry["name"]: [shipped[dll] for dll in entry["imports"] if dll in shipped]
                  for entry in programs()}
        if not any(beside.values()):
            self.skipTest("no program of this build imports a DLL that ships beside it")
        # Windows looks for DLLs in the folder a program is started from too.
        elsewhere = self.enterContext(tempfile.TemporaryDirectory())
        for dlls in beside.values():
            for dll in dlls:
                shutil.copy(dll["file"], elsewhere)
        for entry in programs():
            with self.subTest(entry["name"]):
                normal = normal_run(entry)
                folder = self.enterContext(tempfile.TemporaryDirectory())
                program = shutil.copy(entry["file"], folder)
                for dll in beside[entry["name"]]:
                    shutil.copy(dll["file"], folder)
                # Started from its own folder, as a user starts it.
                done = runner.run(program, cwd=folder)
                self.assertEqual((done, done.err), (runner.Run(normal.status, normal.output), b""))
                for dll in beside[entry["name"]]:
                    os.remove(os.path.join(folder, dll["name"]))
                    failed, reason = runner.missing_dll(dll["name"])
                    done = runner.run(program, cwd=folder)
                    self.assertEqual(done, failed, dll["name"])
                    self.assertRegex(done.err, reason)
                    done = runner.run(program, cwd=elsewhere)
                    self.assertEqual((done, done.err), (runner.Run(normal.status, normal.output), b""))
                    shutil.copy(dll["file"], folder)

    def test_a_program_whose_dll_is_missing_says_which(self):
        folder = self.enterContext(tempfile.TemporaryDirectory())
        for entry in programs():
            with self.subTest(entry["name"]):
                with open(entry["file"], "rb") as f:
                    image = f.read()
                # The last DLL it imports, renamed in its import table to
                # a name of the same length that no folder holds.
                dll = entry["imports"][-1].encode()
                missing = b"x" * (len(dll) - len(b".dll")) + b".dll"
                self.assertEqual(image.count(dll), 1, "the DLL's name is in the file once")
                program = os.path.join(folder, entry["name"])
                with open(program, "wb") as f:
                    f.write(image.replace(dll, missing))
                done = runner.run(program)
                failed, reason = runner.missing_dll(missing.decode())
                self.assertEqual(done, failed)
                self.assertRegex(done.err, reason)

    def test_a_programs_first_runs_see_nothing_of_wine(self):
        settings, prefix = self.scratch_prefix()
        env = dict(os.environ, **settings)
        stop = [WRAPPER, "--stop"]
        entry = programs()[0]
        normal = normal_run(entry)
        # Two first programs of a new prefix at once: one makes the prefix, the
        # other waits for it. Then, its server ended, the first program of a
        # new server on that prefix.
        for name, count in (("a new prefix", 2), ("a new server", 1)):
            runs = [subprocess.Popen([WRAPPER, entry["file"]], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                    for _ in range(count)]
            for proc in runs:
                with self.subTest(name, pid=proc.pid):
                    out, err = proc.communicate(timeout=runner.TIME_LIMIT)
                    self.assertEqual((proc.returncode, out, err),
                                     (normal.status, normal.output, b""))
            subprocess.run(stop, stdin=subprocess.DEVNULL, env=env, check=True, timeout=60)
            # Stopped with its helpers just started: none is left behind.
            self.assertEqual(wine_processes(prefix), {}, name)

    def test_a_broken_prefix_says_so(self):
        settings, prefix = self.scratch_prefix()
        env = dict(os.environ, **settings)
        entry = programs()[0]
        normal = normal_run(entry)
        # The prefix made by a first run, its server then ended.
        made = subprocess.run([WRAPPER, entry["file"]], stdin=subprocess.DEVNULL, env=env,
                              capture_output=True, timeout=runner.TIME_LIMIT, check=False)
        self.assertEqual((made.returncode, made.stdout), (normal.status, normal.output),
                         made.stderr)
        subprocess.run([WRAPPER, "--stop"], stdin=subprocess.DEVNULL, env=env, check=True,
                       timeout=60)
        # A prefix short of its system files, as a full disk leaves it: the
        # program cannot start, and the wrapper says why, whether it starts
        # the server (whose wineboot then fails) or finds it up (the second).
        os.remove(f"{prefix}/drive_c/windows/system32/kernel32.dll")
        for name in ("no server", "a server up"):
            with self.subTest(f"a broken prefix, {name}"):
                done = subprocess.run([WRAPPER, entry["file"]], stdin=subprocess.DEVNULL,
                                      env=env, capture_output=True, timeout=runner.TIME_LIMIT,
                                      check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stdout, b"")
                self.assertIn(f"{prefix} could not be made whole".encode(),
                              done.stderr)

    def test_a_program_started_while_a_session_makes_the_prefix_waits_for_it(self):
        settings, prefix = self.scratch_prefix()
        env = dict(os.environ, **settings)
        session = subprocess.Popen([WRAPPER, "--server", "60"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.addCleanup(lambda: session.poll() is None and (session.kill(), session.wait()))
        # Its server is up, and the prefix not made, once Wine's first
        # process runs there (the session's wineboot).
        deadline = time.monotonic() + runner.TIME_LIMIT
        while not wine_processes(prefix) and session.poll() is None:
            self.assertLess(time.monotonic(), deadline, "the session started no Wine process")
            time.sleep(0.01)
        self.assertFalse(os.path.exists(f"{prefix}/drive_c/windows/system32/kernel32.dll"),
                         "the prefix was made before the program started")
        entry = programs()[0]
        done = runner.run(entry["file"], under=[WRAPPER], env=settings)
        normal = normal_run(entry)
        self.assertEqual((done, done.err), (runner.Run(normal.status, normal.output), b""))
        self.assertEqual(session.communicate(timeout=runner.TIME_LIMIT), (b"", b""))
        self.assertEqual(session.returncode, 0)

    def test_stop_ends_every_wine_process_of_the_prefix(self):
        settings, prefix = self.scratch_prefix()
        env = dict(os.environ, **settings)
        entry = programs()[0]
        held = held_as_wine_starts([WRAPPER, entry["file"]], env)
        self.addCleanup(end_held, held)
        subprocess.run([WRAPPER, "--stop"], stdin=subprocess.DEVNULL, env=env, check=True,
                       timeout=60)
        self.assertTrue(reaped(held, 10), "a Wine process of the prefix outlived --stop")
        self.assertEqual(held.returncode, -signal.SIGKILL)
        self.assertEqual(wine_processes(prefix), {})


if __name__ == "__main__":
    cases.main()
