"""The build's Wine wrapper (cmake/wine-run.in), as its programs meet it: Wine
starts them with address randomisation off, so its loader's heap never
covers the page Wine must map at a fixed address; a program that cannot
start says why on standard error; a new prefix, a server and Wine's helper
processes are made before the first program, which then sees nothing of
them.

Configured by the test's environment (set by CTest): KO_MANIFEST, the
build's manifest; KO_WINE_DIR, the folder of Wine's loaders. It runs in the
build's Wine session.
"""
import os
import re
import subprocess
import tempfile
import unittest

import expected
import runner
import target

WRAPPER = target.RUNNER[0]
PREFIX = re.compile(r"^export WINEPREFIX='(.*)'$", re.M)
DEBUG = re.compile(r"^export WINEDEBUG=.*$", re.M)
ADDR_NO_RANDOMIZE = 0x0040000
# Wine's loaders, which every Windows process under Wine runs as (a 64-bit
# prefix runs both).
LOADERS = {os.path.realpath(os.path.join(os.environ["KO_WINE_DIR"], name))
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


def the_prefix():
    with open(WRAPPER, encoding="utf-8") as f:
        return PREFIX.search(f.read()).group(1)


class WineRun(unittest.TestCase):
    maxDiff = None

    def test_programs_and_the_sessions_helpers_run_without_address_randomisation(self):
        helpers = wine_processes(the_prefix())
        self.assertTrue(helpers, "no Wine helper process runs in this build's session")
        for pid, flags in helpers.items():
            self.assertTrue(flags & ADDR_NO_RANDOMIZE, f"helper {pid}")
        waiting = [entry for entry in target.MANIFEST["files"]
                   if entry["unit"] and expected.NORMAL[entry["unit"]].reads_input]
        if not waiting:
            self.skipTest("no program of this build waits for input, to be looked at as it runs")
        for entry in waiting:
            with self.subTest(entry["name"]):
                term = runner.Terminal(entry["file"])
                self.addCleanup(term.close)
                self.assertTrue(term.wait_for(b"Compiled OK."), term.screen)
                self.assertTrue(personality(term.child.pid) & ADDR_NO_RANDOMIZE)
                term.close()

    def test_a_program_whose_dll_is_missing_says_which(self):
        folder = self.enterContext(tempfile.TemporaryDirectory())
        for entry in target.MANIFEST["files"]:
            if not entry["unit"]:
                continue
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
                self.assertNotEqual(done.status, 0)
                self.assertEqual(done.out, b"")
                self.assertRegex(done.err, rb"Library " + re.escape(missing) + rb" \(.*\) not found")

    def test_a_programs_first_runs_see_nothing_of_wine_and_a_broken_prefix_says_so(self):
        folder = self.enterContext(tempfile.TemporaryDirectory())
        wrapper = os.path.join(folder, "wine-run")
        with open(WRAPPER, encoding="utf-8") as f:
            text = PREFIX.sub(f"export WINEPREFIX='{folder}/wineprefix'", f.read())
        # Every error channel on: Wine's helper processes write theirs
        # (explorer's, that it has no display) wherever their standard error
        # is, which must not be the program's.
        text = DEBUG.sub("export WINEDEBUG=-all,err+all", text)
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(wrapper, 0o755)
        stop = [wrapper, "--stop"]
        # Before the folder goes: the server saves the prefix as it ends.
        self.addCleanup(subprocess.run, stop, stdin=subprocess.DEVNULL, check=True, timeout=60)
        entry = next(entry for entry in target.MANIFEST["files"] if entry["unit"])
        normal = expected.normal_run_of(entry["unit"])
        # Two first programs of a new prefix at once: one makes the prefix, the
        # other waits for it. Then, its server ended, the first program of a
        # new server on that prefix.
        for name, count in (("a new prefix", 2), ("a new server", 1)):
            runs = [subprocess.Popen([wrapper, entry["file"]], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    for _ in range(count)]
            for proc in runs:
                with self.subTest(name, pid=proc.pid):
                    out, err = proc.communicate(timeout=runner.TIME_LIMIT)
                    self.assertEqual((proc.returncode, out, err),
                                     (normal.status, normal.output, b""))
            subprocess.run(stop, stdin=subprocess.DEVNULL, check=True, timeout=60)
            # Stopped with its helpers just started: none is left behind.
            self.assertEqual(wine_processes(f"{folder}/wineprefix"), {}, name)
        # A prefix short of its system files, as a full disk leaves it: the
        # program cannot start, and the wrapper says why, whether it starts
        # the server (whose wineboot then fails) or finds it up (the second).
        os.remove(f"{folder}/wineprefix/drive_c/windows/system32/kernel32.dll")
        for name in ("no server", "a server up"):
            with self.subTest(f"a broken prefix, {name}"):
                done = subprocess.run([wrapper, entry["file"]], stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=runner.TIME_LIMIT,
                                      check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stdout, b"")
                self.assertIn(f"{folder}/wineprefix could not be made whole".encode(),
                              done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
