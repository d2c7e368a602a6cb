#!/usr/bin/env python3
"""The bench.rules test, of the run's rules that need no build: a quick run
writes its results outside the committed bench/results/; every figure
bench/README.md quotes is one that bench/results/results.md holds; every
pinned figure counts in the summary alike, wherever it is timed and against
whichever base; and the rule for more rounds (report.py's LOOKS looks at level 1 - ALPHA / LOOKS
each) keeps its level on simulated rounds, where looking up to as many
times at 1 - ALPHA each does not; run.py's more rounds stop after those looks
when a figure never resolves; and a figure at its target is met, just over it
missed.
"""
import contextlib
import io
import math
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from harness import cases
import report
import run
import samples as samples_file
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


# A ratio just over a target, further than any rounding.
OVER = 0.001

# (what, base, every round's ratio, the verdict): a target is the most a
# figure may be, and the raw calls' is a value its interval must hold.
VERDICTS = [
    ("layer/raw at its target", "raw", [report.TARGET["raw"]], "met"),
    ("layer/raw just over", "raw", [report.TARGET["raw"] + OVER], "missed"),
    ("layer/std at its target", "std", [report.TARGET["std"]], "met"),
    ("layer/std just over", "std", [report.TARGET["std"] + OVER], "missed"),
    ("do-nothing at its target", "nothing", [report.TARGET["nothing"]], "met"),
    ("do-nothing just over", "nothing", [report.TARGET["nothing"] + OVER], "missed"),
    ("layer/raw around its target", "raw",
     [report.TARGET["raw"] - OVER, report.TARGET["raw"] + OVER], "not resolved"),
    ("raw calls holding 1.00", "raw calls", [report.WITHIN["raw calls"], 1.04], "met"),
    ("raw calls just over 1.00", "raw calls", [report.WITHIN["raw calls"] + OVER], "missed"),
]


def never_resolving_round(round_):
    """A native round's samples whose layer/raw ratio falls far on either
    side of its target, alternately: its figure never resolves."""
    ratio = report.TARGET["raw"] * (0.8 if round_ % 2 else 1.25)
    run.append([f"{round_}\tnative.pinned.lock\t{case}\t1\t{value}"
                for case, value in (("layer", 100 * ratio), ("raw", 100))])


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
        with tempfile.TemporaryDirectory() as no_counts:
            rendered = report.render(samples, figures, whole, no_counts, "", {})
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

    def test_verdict_at_the_target(self):
        for what, base, ratios, verdict in VERDICTS:
            with self.subTest(what):
                rounds = {r: ratios[r % len(ratios)]
                          for r in range(1, run.FULL_SETTINGS["repetitions"] + 1)}
                figure = report.Figure("native", "pinned", "lock", "1", base, rounds)
                self.assertEqual(figure.verdict, verdict, (figure.low, figure.high))

    def test_more_rounds_stop_after_the_looks(self):
        # run.py's own loop, its measurement faked; it stops a run that
        # goes beyond the looks, rather than let it run on.
        more = []

        def native_round(self, round_, pinned, group, param):
            more.append(round_)
            if len(more) > report.LOOKS * run.S.more:
                raise AssertionError(f"{len(more)} more rounds, beyond {report.LOOKS} looks")
            never_resolving_round(round_)

        with tempfile.TemporaryDirectory() as folder:
            programs, samples = (os.path.join(folder, name) for name in ("programs", "samples.tsv"))
            open(programs, "w").close()
            with open(samples, "w") as f:
                f.write("\t".join(samples_file.COLUMNS) + "\n")
            with mock.patch.multiple(run, SAMPLES=samples, BUDGET=3600), \
                    mock.patch.object(run.Run, "native_round", native_round), \
                    contextlib.redirect_stdout(io.StringIO()):
                for round_ in range(1, run.S.repetitions + 1):
                    never_resolving_round(round_)
                ended = run.Run(programs, folder).more_rounds()
        first = run.S.repetitions + 1
        self.assertEqual(more, list(range(first, first + (report.LOOKS - 1) * run.S.more)))
        self.assertIn(f"{report.LOOKS} looks", ended)


if __name__ == "__main__":
    cases.main()
