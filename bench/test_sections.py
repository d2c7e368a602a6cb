#!/usr/bin/env python3
"""The bench.sections test: the cost per thread fitted round by round
(bench/scale.py) and the whole programs' differences taken round by round
(bench/whole.py), on small fixtures whose answers are known.
"""
import os
import tempfile
import unittest

from harness import cases
import scale
import whole
from groups import BY_OPERATION

ROUNDS = range(1, 31)
# An interval's share of the level, as in a small table.
ALPHA = 0.05 / 4


def batches(where, case, per_thread, fixed, drift=lambda r: 0.0, missing=()):
    """Samples of one case at every N: FIXED + PER_THREAD * N ns a batch,
    plus DRIFT(round) in every N alike; the (round, N) pairs of MISSING left out."""
    out = {}
    for op, n in scale.BATCHES:
        out[(f"{where}.pinned.{op}", case, n)] = {
            r: [fixed + per_thread * int(n) + drift(r)] for r in ROUNDS if (r, n) not in missing}
    return out


class Scale(unittest.TestCase):
    def test_slope_is_the_cost_per_thread(self):
        table = [
            ("exact line", 30e3, 5e3, lambda r: 0.0, (), 30e3),
            # A slow spell shifts every N of a round alike: no slope.
            ("drift in a round", 30e3, 5e3, lambda r: 1e6 * (r % 7), (), 30e3),
        ]
        for what, per_thread, fixed, drift, missing, want in table:
            with self.subTest(what):
                s = scale.slopes(batches("native", "layer", per_thread, fixed, drift, missing),
                                 "native", "layer")
                self.assertEqual(sorted(s), list(ROUNDS))
                for r, v in s.items():
                    self.assertAlmostEqual(v, want, delta=1e-6 * want, msg=r)

    def test_round_without_every_n_is_left_out(self):
        last = BY_OPERATION["growth"].values[-1]
        s = scale.slopes(batches("native", "raw", 1e3, 0, missing={(3, last)}), "native", "raw")
        self.assertNotIn(3, s)
        self.assertEqual(len(s), len(ROUNDS) - 1)

    def test_section_gives_layer_against_raw_per_thread(self):
        # Slow spells in some rounds: a ratio taken round by round stays exact.
        slow = lambda r: 1e6 * (r % 7)  # noqa: E731
        samples = {**batches("native", "layer", 33e3, 5e3, slow),
                   **batches("native", "raw", 30e3, 5e3, slow)}
        md = "\n".join(scale.section(samples, ALPHA))
        self.assertIn("| Linux x86-64, POSIX layer | layer | 33.000 [33.000, 33.000] | "
                      "1.100 [1.100, 1.100] |", md)
        self.assertIn("| Linux x86-64, POSIX layer | raw | 30.000 [30.000, 30.000] | – |", md)

    def test_plot_of_every_curve(self):
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            self.skipTest("python3-matplotlib is not installed: the plot is not drawn")
        samples = {**batches("native", "layer", 33e3, 5e3),
                   **batches("wine-win32", "raw", 4e5, 5e5)}
        with tempfile.TemporaryDirectory() as folder:
            scale.plot(samples, folder)
            with open(os.path.join(folder, "growth.png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class Whole(unittest.TestCase):
    def test_differences_are_taken_round_by_round(self):
        # Every member slows alike in some rounds: the differences stay exact.
        drift = {r: 1e6 * (r % 5) for r in ROUNDS}
        times = {"program": 600e3, "raw": 590e3, "nothing": 500e3, "floor": 150e3}
        samples = {("whole", case, "b/p"): {r: [t + drift[r]] for r in ROUNDS}
                   for case, t in times.items()}
        md = "\n".join(whole.section(samples, {("whole", "raw", "b/p"): 2}, ALPHA))
        row = next(line for line in md.splitlines() if line.startswith("| b/p |"))
        cells = [c.strip() for c in row.strip("|").split("|")]
        self.assertEqual(cells[3:6], ["10.0 [10.0, 10.0]", "100.0 [100.0, 100.0]",
                                      "350.0 [350.0, 350.0]"])
        self.assertEqual(cells[-1], "2 raw")

    def test_probe_without_raw_calls_or_floor(self):
        samples = {("whole", case, "b/probe"): {r: [1e6 + r] for r in ROUNDS}
                   for case in ("program", "nothing")}
        row = next(line for line in whole.section(samples, {}, ALPHA)
                   if line.startswith("| b/probe |"))
        cells = [c.strip() for c in row.strip("|").split("|")]
        self.assertEqual([cells[1], cells[2], cells[3], cells[5], cells[6]],
                         ["1000.0", "–", "–", "–", "–"])
        self.assertEqual(cells[4], "0.0 [0.0, 0.0]")


if __name__ == "__main__":
    cases.main()
