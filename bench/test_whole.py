#!/usr/bin/env python3
"""The bench.whole test: every program this build delivers has, in the
build's pairing (whole.tsv, bench/whole.py), a do-nothing program linked as
it is (a static program's is static), and where its unit calls the layer, a
raw-calls program that links the same libraries and whose normal run is the
program's (harness/expected.py); and bench/run.py refuses to time a
program against a do-nothing program linked otherwise.

Usage: test_whole.py WHOLE_TSV     (KO_MANIFEST: the build's manifest)
"""
import os
import sys
import tempfile
import unittest

from harness import expected
from harness import runner
from harness import target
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

    def test_raw_calls_program_runs_as_the_program_does_and_do_nothing_as_nothing(self):
        for entry in PROGRAMS:
            pair = self.pairs[entry["deliverable"]]
            if pair.raw is None:
                continue
            with self.subTest(entry["deliverable"]):
                normal = expected.normal_run_of(expected.deliverable(entry["name"]))
                self.assertEqual(runner.run(pair.raw), runner.Run(normal.status, normal.output))
        for entry in PROGRAMS:
            with self.subTest(f"{entry['deliverable']} do-nothing"):
                self.assertEqual(runner.run(self.pairs[entry["deliverable"]].nothing), runner.Run(0, b""))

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
                            f"{self.pairs[other['deliverable']].nothing}\t-\n")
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
