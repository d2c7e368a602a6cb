#!/usr/bin/env python3
"""The bench.* tests: a timing program's short pass gives one sample for every
case of the table of groups, pinned and free, under the names bench/samples.py
reads, and no case fails.

Usage: test_cases.py native PROGRAM
       test_cases.py harness [RUNNER...] PROGRAM
"""
import os
import subprocess
import sys
import tempfile
import unittest

import samples
from groups import GROUPS, PINS

EXPECTED = sorted((pin, g.operation, case, value)
                  for pin in PINS for g in GROUPS for value in g.values for case in g.cases)


def native(program, folder):
    """The native benchmarks' rows, from their JSON file."""
    out = os.path.join(folder, "native.json")
    subprocess.run([program, "--benchmark_min_time=0.001", f"--benchmark_out={out}",
                    "--benchmark_out_format=json"], stdout=subprocess.DEVNULL, check=True)
    return samples.benchmark(1, out)


def harness(command, folder):
    """The Windows harness's rows, from its sizing pass (no rounds)."""
    done = subprocess.run([*command, "0", "0.01", "smoke", "1", "both"], capture_output=True,
                          text=True)
    if done.returncode != 0 or "FAILED" in done.stderr:
        sys.exit(f"status {done.returncode}\n{done.stderr}")
    return done.stdout.replace("\r", "").splitlines()


class Cases(unittest.TestCase):
    def test_every_case_of_the_table_gives_one_sample(self):
        kind, command = sys.argv[1], sys.argv[2:]
        with tempfile.TemporaryDirectory() as folder:
            rows = native(command[0], folder) if kind == "native" else harness(command, folder)
        got = []
        for row in rows:
            round_, group, case, param, value = row.split("\t")
            _, pin, operation = group.split(".")
            self.assertGreater(float(value), 0, row)
            got.append((pin, operation, case, param))
        self.assertEqual(sorted(got), EXPECTED)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
