#!/usr/bin/env python3
"""The bench.whole test. Every program this build delivers has, in the
build's pairing (whole.tsv, bench/whole.py):
- a do-nothing program linked as it is (a static program's is static);
- where its unit calls the layer, a raw-calls program that links the same
  libraries and whose normal run is the program's (harness/expected.py);
- where the host runs the programs as ELF files, a floor that is static,
  loads nothing and only exits.
It also checks that a timed run is bounded, and that bench/run.py refuses to
time a program against a do-nothing program linked otherwise.

Usage: test_whole.py WHOLE_TSV     (KO_MANIFEST: the build's manifest)
"""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

from harness import expected
from harness import runner
from harness import target
import samples as samples_file
import whole

import run
from harness import cases

# The units that call the layer: a raw-calls program each.
LAYER_UNITS = ("testmain", "testwin")
PAIRS = sys.argv[1] if len(sys.argv) == 2 else sys.exit(__doc__)
PROGRAMS = [e for e in target.MANIFEST["files"] if e["unit"]]


class Companions(unittest.TestCase):
    def setUp(self):
        self.pairs = whole.companions(PAIRS)

    def test_every_program_has_its_companions_linked_as_it_is(self):
        self.assertEqual(sorted(self.pairs), sorted(e["deliverable"] for e in PROGRAMS))
        for entry in PROGRAMS:
            with self.subTest(entry["deliverable"]):
                pair = self.pairs[entry["deliverable"]]
                self.assertEqual(pair.program, entry["file"])
                self.assertEqual(pair.raw is not None, entry["unit"] in LAYER_UNITS)
                self.assertEqual(whole.unlike(entry["file"], pair.nothing, pair.raw), [])
                native_elf = target.RUNNER_KIND == "host" and \
                    whole.linking(entry["file"])[0][0] == "ELF"
                self.assertEqual(pair.floor is not None, native_elf)

    def test_floor_is_static_loads_nothing_and_only_exits(self):
        floors = {p.floor for p in self.pairs.values() if p.floor}
        if not floors:
            self.skipTest("no floor: this build's programs do not run natively as ELF files")
        for floor in floors:
            with self.subTest(floor):
                (_, _, kind, loader), needed = whole.linking(floor)
                self.assertEqual((kind, loader, needed), ("ET_EXEC", None, []))
                self.assertEqual(runner.run(floor), runner.Run(0, b""))
                # No C library: the file holds little beyond its exit call.
                self.assertLess(os.path.getsize(floor), 16384)

    def test_timed_run_reads_its_input_file_in_its_folder_and_is_bounded(self):
        with tempfile.TemporaryDirectory() as folder:
            newline = os.path.join(folder, "newline")
            with open(newline, "w") as f:
                f.write("\n")
            cases = [
                ("reads one line", ["/bin/sh", "-c", "read line && exit 3"], None, 60, 3),
                ("input at its end", ["/bin/sh", "-c", "read a; read b && exit 1; exit 0"],
                 None, 60, 0),
                ("in its folder", ["/bin/sh", "-c", '[ "$(pwd)" = / ]'], "/", 60, 0),
                ("past its limit", ["/bin/sleep", "30"], None, 1, None),
            ]
            for what, command, cwd, limit, status in cases:
                with self.subTest(what):
                    took, got = whole.timed_run(command, newline, cwd, limit)
                    self.assertEqual(got, status)
                    self.assertLess(took, 10e9)

    def test_rounds_run_every_member_once_a_round_pinned_and_count_failures(self):
        false = shutil.which("false")
        # Members that fail unless pinned to one core, or unless their input
        # is one newline and then its end.
        pinned = ["/bin/sh", "-c", '[ "$(nproc)" = 1 ]']
        newline = ["/bin/sh", "-c", 'read line && [ -z "$line" ] && ! read more']
        groups = {"b/p": ("host", "/", {"program": pinned, "nothing": newline, "raw": [false]}),
                  "b/probe": ("host", "/", {"program": newline, "nothing": pinned})}
        with tempfile.TemporaryDirectory() as folder:
            programs, samples = (os.path.join(folder, n) for n in ("programs", "samples.tsv"))
            open(programs, "w").close()
            with open(samples, "w") as f:
                f.write("\t".join(samples_file.COLUMNS) + "\n")
            timed = run.Run(programs, folder)
            timed.whole = groups
            with mock.patch.object(run, "SAMPLES", samples), \
                    contextlib.redirect_stdout(io.StringIO()):
                timed.whole_rounds(list(groups), 4, 3)
            got, failed = samples_file.read(samples)
        want = {("whole", case, name): [4, 5, 6] for name, (_, _, commands) in groups.items()
                for case in commands if commands[case] != [false]}
        self.assertEqual({k: sorted(v) for k, v in got.items()}, want)
        self.assertTrue(all(len(runs) == 1 for v in got.values() for runs in v.values()))
        self.assertEqual(failed, {("whole", "raw", "b/p"): 3})

    def test_run_refuses_a_do_nothing_program_linked_otherwise(self):
        crossed = [(entry, other) for entry in PROGRAMS for other in PROGRAMS
                   if whole.linking(self.pairs[other["deliverable"]].nothing)[0] !=
                   whole.linking(entry["file"])[0]]
        if not crossed:
            self.skipTest("every program of this build is linked alike")
        for entry, other in crossed:
            with self.subTest(f"{entry['deliverable']} with {other['deliverable']}'s do-nothing"), \
                    tempfile.TemporaryDirectory() as folder:
                os.makedirs(os.path.join(folder, "build", "b", "bench"))
                with open(os.path.join(folder, "build", "b", "bench", "whole.tsv"), "w") as f:
                    f.write(f"{entry['deliverable']}\t{entry['file']}\t"
                            f"{self.pairs[other['deliverable']].nothing}\t-\t-\n")
                with open(os.path.join(folder, "programs"), "w") as f:
                    f.write(f"b\t{entry['deliverable']}\t{entry['file']}\t{target.RUNNER_KIND}\n")
                cwd = os.getcwd()
                os.chdir(folder)
                try:
                    with self.assertRaises(SystemExit):
                        run.Run("programs", folder)
                finally:
                    os.chdir(cwd)


if __name__ == "__main__":
    cases.main(sys.argv[:1])
