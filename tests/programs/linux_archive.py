"""This build's Linux archive as a user meets it, for the tests of each of
its concerns: packed from the dist folder as the release command packs it
(harness/pack.py), and unpacked by tar into a fresh folder. Its program
runs from there with nothing else: natively in a root that holds only that
folder (unshare -r chroot), or under qemu-user with no sysroot (no -L).

Besides runner.py's settings: KO_DELIVERABLE, the program it ships.
"""
import functools
import os
import re
import subprocess
import tempfile
import unittest

from harness import elf
from harness import pack
from harness import runner
from harness import target

DIST = target.MANIFEST["dist"]
SHIPPED = sorted(e["name"] for e in target.MANIFEST["files"] if e["shipped"])
ENTRY = target.delivered(runner.DELIVERABLE)


def without_sysroot(command):
    """The emulator's words without -L and its folder."""
    words = list(command)
    while "-L" in words:
        at = words.index("-L")
        del words[at:at + 2]
    return words


def unpack():
    """Packs the archive and unpacks it into a fresh folder, removed when the
    test's module ends: (the archive, its folder's name, the unpacked folder)."""
    scratch = tempfile.mkdtemp(prefix="kothread-archive-")
    unittest.addModuleCleanup(subprocess.run, ["rm", "-rf", scratch], check=True)
    stem, system, files = pack.read([target.PATH])[DIST]
    archive = pack.pack(DIST, stem, system, files, into=scratch)
    fresh = os.path.join(scratch, "unpacked")
    os.mkdir(fresh)
    subprocess.run(["tar", "-xzf", archive, "-C", fresh], check=True)
    return archive, stem, os.path.join(fresh, stem)


ARCHIVE, STEM, FOLDER = None, None, None


def setUpModule():
    global ARCHIVE, STEM, FOLDER
    ARCHIVE, STEM, FOLDER = unpack()


def program():
    """The unpacked program's path."""
    return os.path.join(FOLDER, ENTRY["name"])


def unpacked():
    """The unpacked program and the words that run it, with nothing else:
    natively in a root that holds only its folder, emulated with no sysroot."""
    if target.RUNNER_KIND == "host":
        return "/" + ENTRY["name"], ["unshare", "-r", "chroot", FOLDER]
    return program(), without_sysroot(target.RUNNER)


def unpacked_elf():
    return elf.open_elf(program(), unittest.addModuleCleanup)


def readme():
    with open(os.path.join(FOLDER, "README.txt"), encoding="utf-8") as f:
        return f.read()


def field(name):
    """A README.txt field ("ABI:  ..."), its continuation lines joined."""
    found = re.search(rf"^{name}: +(.*?)(?=^\S|\Z)", readme(), re.M | re.S)
    return " ".join(found.group(1).split()) if found else None


@functools.lru_cache(maxsize=None)
def on_model(model):
    """The unpacked program's run under qemu-user on another model, once."""
    words = list(target.MANIFEST["runner"]["command"] or target.MANIFEST["runner"]["oldest_cpu_command"])
    words = without_sysroot(words)
    words[words.index("-cpu") + 1] = model
    return subprocess.run(words + [program()], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=runner.TIME_LIMIT)


def runs_under_filter():
    """Whether the program runs with its newer system calls failing: a
    native x86 program with an oldest kernel in its ELF note."""
    return (target.RUNNER_KIND == "host"
            and target.MANIFEST["target"]["processor"] in ("x86_64", "i686")
            and elf.oldest_kernel(unpacked_elf()) is not None)
