#!/usr/bin/env python3
"""The bench.rules test, of the run's rules that need no build: a quick run
writes its results outside the committed bench/results/; every figure
bench/README.md quotes is one that bench/results/results.md holds; every
pinned figure counts in the summary alike, wherever it is timed and against
whichever base; and the rule for more rounds (report.py's LOOKS looks at level 1 - ALPHA / LOOKS
each) keeps its level on simulated rounds, where looking up to as many
times at 1 - ALPHA each does not.
"""
import math
import os
import random
import re
import subprocess
import sys
import unittest
from unittest import mock

import cases
import report
import run
from groups import BY_OPERATION, WHERE

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def results_folder(quick):
    """Where run.py writes, from the project's folder, with BENCH_QUICK so."""
    env = dict(os.environ, BENCH_QUICK="1" if quick else "0")
    done = subprocess.run([sys.executable, "-c", "import run; print(run.RESULTS)"], cwd=HERE,
                          env=env, capture_output=True, text=True, check=True)
    return os.path.realpath(os.path.join(ROOT, done.stdout.strip()))


def wrong_verdicts(simulations, seed, spread=0.05):
    """The share of simulated figures whose last interval misses the true
    ratio: each with its true ratio at the layer/raw target, the run's first
    native rounds, then batches of more rounds while report.wants_more()
    asks for them, every ratio the true one times a log-normal spread."""
    rng = random.Random(seed)
    first, more = run.FULL_SETTINGS["repetitions"], run.FULL_SETTINGS["more"]
    true = report.TARGET["raw"]
    wrong = 0
    for _ in range(simulations):
        ratios = {r: true * math.exp(rng.gauss(0, spread)) for r in range(1, first + 1)}
        batches = {}
        while True:
            figure = report.Figure("native", "pinned", "lock", "1", "raw", ratios)
            wanted = report.wants_more([figure], batches)
            if not wanted:
                break
            start = len(ratios) + 1
            ratios.update({r: true * math.exp(rng.gauss(0, spread))
                           for r in range(start, start + more)})
            batches[wanted[0]] = batches.get(wanted[0], 0) + 1
        wrong += figure.low is None or not figure.low <= true <= figure.high
    return wrong / simulations


class Rules(unittest.TestCase):
    def test_quick_run_writes_outside_the_committed_results(self):
        committed = os.path.join(ROOT, "bench", "results")
        self.assertEqual(results_folder(quick=False), committed)
        quick = results_folder(quick=True)
        self.assertFalse(os.path.commonpath([quick, os.path.join(ROOT, "bench")]) ==
                         os.path.join(ROOT, "bench"), quick)

    def test_readme_quotes_only_figures_of_the_results(self):
        readme = open(os.path.join(HERE, "README.md"), encoding="utf-8").read()
        results = open(os.path.join(HERE, "results", "results.md"), encoding="utf-8").read()
        held = set(re.findall(r"\d+\.\d+", results))
        quoted = set(re.findall(r"\d+\.\d+", readme))
        self.assertEqual(quoted - held, set())

    def test_every_pinned_figure_counts_alike(self):
        # One lock group everywhere, its std case three times slower (as the
        # Win32 layer's critical section is beside winpthreads' mutex).
        param = BY_OPERATION["lock"].values[0]
        times = {"layer": 3.0, "raw": 3.0, "std": 1.0}
        samples = {(f"{where}.pinned.lock", case, param): {r: [t] for r in range(1, 31)}
                   for where in WHERE for case, t in times.items()}
        figures, whole = report.compute(samples, {})
        self.assertEqual(sorted((f.where, f.base) for f in figures if f.counted()),
                         sorted((where, base) for where in WHERE for base in ("raw", "std")))
        rendered = report.render(samples, figures, whole, {}, "", {})
        self.assertIn(f"\n{2 * len(WHERE)} figures: {len(WHERE)} met, {len(WHERE)} missed, 0 not "
                      "resolved", rendered)

    def test_more_rounds_keep_the_level(self):
        # A wrong verdict is an interval that misses the true ratio.
        self.assertLessEqual(wrong_verdicts(2000, seed=1), report.ALPHA)

    def test_looking_again_at_the_full_level_would_not(self):
        # The simulation tells the two apart: 9 looks at 95% each, as if
        # every look were the only one, miss the true ratio too often.
        with mock.patch.multiple(report, LOOKS=9, PER_LOOK=report.ALPHA):
            self.assertGreater(wrong_verdicts(2000, seed=1), report.ALPHA)


if __name__ == "__main__":
    cases.main()
