"""This build's Linux archive as a user meets it: packed from the dist folder
as the release command packs it (scripts/pack.py), it holds one folder with
exactly the files the build ships, in fixed times, owner and modes, under a
gzip header with no name or time. Unpacked by tar into a fresh folder, its
program runs from there with nothing else: natively in a root that holds only
that folder (unshare -r chroot), or under qemu-user with no sysroot (no -L);
it gives its normal run, the same on every repeat, waits at a terminal and
takes hostile streams as every deliverable does.

Besides runner.py's settings (KO_DELIVERABLE: the program it ships):
  KO_RUNS  how many runs must give the same output
"""
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import pack  # noqa: E402
import runner  # noqa: E402
import target  # noqa: E402
import test_normal_run  # noqa: E402
import test_streams  # noqa: E402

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
    STEM, system, files = pack.read([os.environ["KO_MANIFEST"]])[DIST]
    ARCHIVE = pack.pack(DIST, STEM, system, files, into=scratch)
    fresh = os.path.join(scratch, "unpacked")
    os.mkdir(fresh)
    subprocess.run(["tar", "-xzf", ARCHIVE, "-C", fresh], check=True)
    FOLDER = os.path.join(fresh, STEM)
    # Every run below is of the unpacked program.
    if target.RUNNER_KIND == "host":
        target.RUNNER = ["unshare", "-r", "chroot", FOLDER]
        runner.PROGRAM = "/" + ENTRY["name"]
    else:
        target.RUNNER = without_sysroot(target.RUNNER)
        runner.PROGRAM = os.path.join(FOLDER, ENTRY["name"])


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


class NormalRun(test_normal_run.NormalRun):
    """The unpacked program's normal run, repeats and terminal wait."""


class Input(test_streams.Input):
    """The unpacked program with hostile input."""


class Output(test_streams.Output):
    """The unpacked program with hostile output."""


if __name__ == "__main__":
    runner.main()
