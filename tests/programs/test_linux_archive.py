"""This build's Linux archive (linux_archive.py packs and unpacks it): one
folder with exactly the files the build ships, in fixed times, owner and
modes, under a gzip header with no name or time. Its unpacked program,
with nothing else, gives its normal run, the same on every repeat, waits at
a terminal and takes hostile streams as every deliverable does.

Besides runner.py's settings: KO_DELIVERABLE, the program it ships. How
many runs must give the same output is the manifest's runs.repeated.
"""
import os
import tarfile
import unittest

from harness import runner
from harness import target
import linux_archive
from linux_archive import ENTRY, SHIPPED, setUpModule  # noqa: F401 (unittest runs it)
import test_normal_run
import test_streams

GZIP_NAME = 0x08  # the flag of a gzip header that carries a file name


class Unpacked(runner.ProgramCase):
    """A case of the program's tests, run on the unpacked program."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.program, cls.command = linux_archive.unpacked()


class Archive(unittest.TestCase):
    def test_one_folder_with_exactly_the_shipped_files(self):
        self.assertIn(ENTRY["name"], SHIPPED)
        stem = linux_archive.STEM
        with tarfile.open(linux_archive.ARCHIVE) as archive:
            members = archive.getmembers()
        self.assertEqual([m.name for m in members],
                         [stem] + [f"{stem}/{name}" for name in SHIPPED])
        # Every program it ships runs, this one and any other.
        programs = {f"{stem}/{e['name']}" for e in target.MANIFEST["files"] if e["shipped"] and e["unit"]}
        self.assertIn(f"{stem}/{ENTRY['name']}", programs)
        for member in members:
            with self.subTest(member.name):
                runs = member.isdir() or member.name in programs
                self.assertEqual((member.mode, member.mtime, member.uid, member.gid,
                                  member.uname, member.gname),
                                 (0o755 if runs else 0o644, 0, 0, 0, "", ""))

    def test_unpacked_files_are_the_built_ones(self):
        for entry in target.MANIFEST["files"]:
            if entry["shipped"]:
                with self.subTest(entry["name"]), open(entry["file"], "rb") as built, \
                        open(os.path.join(linux_archive.FOLDER, entry["name"]), "rb") as unpacked:
                    self.assertEqual(unpacked.read(), built.read())

    def test_gzip_header_has_no_name_or_time(self):
        with open(linux_archive.ARCHIVE, "rb") as f:
            header = f.read(10)
        self.assertEqual(header[:3], b"\x1f\x8b\x08")
        self.assertFalse(header[3] & GZIP_NAME, "the header names a file")
        self.assertEqual(header[4:8], b"\0\0\0\0")


class NormalRun(Unpacked, test_normal_run.NormalRun):
    """The unpacked program's normal run, repeats and terminal wait."""


class Input(Unpacked, test_streams.Input):
    """The unpacked program with hostile input."""


class Output(Unpacked, test_streams.Output):
    """The unpacked program with hostile output."""


if __name__ == "__main__":
    runner.main()
