#!/usr/bin/env python3
"""The bench.rules test, of the run's rules that need no build: a quick run
writes its results outside the committed bench/results/; every figure
bench/README.md quotes is one that bench/results/results.md holds; every
pinned layer figure counts in the tally alike, but the platform comparisons,
which have their own table; a figure is met only with its whole interval in
its band, missed only with it wholly outside; the family's level (report.py's
LOOKS looks and the family's size, Bonferroni over both) holds on simulated
rounds, where the looks' level alone does not; more rounds go to a figure
that could still resolve, and run.py's stop after the looks; and the plot
of every figure is written.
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
from groups import BAND, BY_OPERATION, WHERE

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def results_folder(quick):
    """Where run.py writes, from the project's folder, with BENCH_QUICK so."""
    env = dict(os.environ, BENCH_QUICK="1" if quick else "0")
    done = subprocess.run([sys.executable, "-c", "import run; print(run.RESULTS)"], cwd=HERE,
                          env=env, capture_output=True, text=True, check=True)
    return os.path.realpath(os.path.join(ROOT, done.stdout.strip()))


def wrong_families(simulations, family, alpha, seed, spread=0.02):
    """The share of simulated families of FAMILY figures, each interval at
    level 1 - ALPHA, in which some last interval misses its true ratio. Each
    true ratio lies inside its band, near enough its edge that most figures
    take more looks. The looks are the run's first native rounds, then batches
    of more rounds while report.wants_more() asks for them. Every ratio is the
    true one times a log-normal spread."""
    rng = random.Random(seed)
    first, more = run.FULL_SETTINGS["repetitions"], run.FULL_SETTINGS["more"]
    true = 1 + 0.3 * BAND["lock"][0]
    wrong = 0
    for _ in range(simulations):
        missed = False
        for _ in range(family):
            ratios = {r: true * math.exp(rng.gauss(0, spread)) for r in range(1, first + 1)}
            batches = {}
            while True:
                figure = report.Figure("native", "pinned", "lock", "1", "raw", ratios, alpha)
                wanted = report.wants_more([figure], batches, more)
                if not wanted:
                    break
                start = len(ratios) + 1
                ratios.update({r: true * math.exp(rng.gauss(0, spread))
                               for r in range(start, start + more)})
                batches[wanted[0]] = batches.get(wanted[0], 0) + 1
            missed = missed or figure.low is None or not figure.low <= true <= figure.high
        wrong += missed
    return wrong / simulations


# A ratio's step beside a band's edge, further than any rounding.
OVER = 0.001
EDGE = BAND["lock"][0]

# (what, operation, every round's ratios in turn, the verdict): a figure is
# met with its whole interval in the band, missed with it wholly outside.
VERDICTS = [
    ("at 1.00", "lock", [1.0], "met"),
    ("at both edges", "lock", [1 - EDGE, 1 + EDGE], "met"),
    ("faster, narrow, inside", "lock", [0.989, 0.996], "met"),
    ("just over the upper edge", "lock", [1 + EDGE + OVER], "missed"),
    ("just under the lower edge", "lock", [1 - EDGE - OVER, 1 - EDGE - 2 * OVER], "missed"),
    ("across the upper edge", "lock", [1 + EDGE - OVER, 1 + EDGE + OVER], "unresolved"),
    ("across the lower edge", "lock", [1 - EDGE - OVER, 1 - EDGE + OVER], "unresolved"),
    ("wide around 1.00", "lock", [0.916, 1.614], "unresolved"),
    ("wide, a whole program", "whole", [0.916, 1.614], "unresolved"),
    ("beyond both edges", "lock", [1 - EDGE - OVER, 1 + EDGE + OVER], "unresolved"),
]


def rounds_of(ratios, count):
    return {r: ratios[r % len(ratios)] for r in range(1, count + 1)}


def figure_of(op, ratios, count=None):
    base = "raw calls" if op == "whole" else "raw"
    rounds = rounds_of(ratios, count or run.FULL_SETTINGS["repetitions"])
    return report.Figure("whole" if op == "whole" else "native", "pinned", op, "1", base,
                         rounds, report.per_interval(1))


# (what, every round's ratios in turn, batches had, whether it wants more):
# a figure gets more rounds while unresolved, with a look left, and close
# enough to resolving that its looks could get it there.
WANTS_MORE = [
    ("resolved", [1.0], 0, False),
    ("just wider than its band", [1 - EDGE - OVER, 1 + EDGE + OVER], 0, True),
    ("its looks spent", [1 - EDGE - OVER, 1 + EDGE + OVER], report.LOOKS - 1, False),
    ("far too wide for its looks", [0.8, 1.25], 0, False),
]


def never_resolving_round(round_):
    """A native round's samples whose layer/raw ratio falls just beyond
    either edge of its band, alternately: its figure never resolves, yet
    each look's rounds could narrow it into the band."""
    ratio = 1 + (EDGE + OVER) * (1 if round_ % 2 else -1)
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
        # One lock group everywhere, its std case three times faster (as
        # winpthreads' mutex is beside the Win32 layer's critical section).
        param = BY_OPERATION["lock"].values[0]
        times = {"layer": 3.0, "raw": 3.0, "std": 1.0}
        samples = {(f"{where}.pinned.lock", case, param): {r: [t] for r in range(1, 31)}
                   for where in WHERE for case, t in times.items()}
        figures, whole = report.compute(samples, {})
        counted = sorted((f.where, f.base) for f in figures if f.counted())
        self.assertEqual(counted, sorted((where, base) for where in WHERE
                                         for base in ("raw", "std")
                                         if (where, base) != ("wine-win32", "std")))
        rendered = report.render(samples, figures, whole, "", {})
        self.assertIn(f"\n{len(counted)} figures: {len(WHERE)} met, {len(WHERE) - 1} missed, "
                      "0 unresolved", rendered)
        for op, (_, why) in BAND.items():
            self.assertIn(why, rendered, op)
        platform = rendered[rendered.index("## Platform comparisons"):]
        self.assertIn(report.PLATFORM["lock"], platform)
        self.assertEqual(platform.count("**missed**"), 1)

    def test_verdict_against_the_band(self):
        for what, op, ratios, verdict in VERDICTS:
            with self.subTest(what):
                figure = figure_of(op, ratios)
                self.assertEqual(figure.verdict, verdict, (figure.low, figure.high))

    def test_no_figure_met_wider_than_its_band(self):
        steps = [1 - 3 * EDGE + k * EDGE / 4 for k in range(25)]
        for low in steps:
            for high in (h for h in steps if h >= low):
                if report.judge(low, high, EDGE) == "met":
                    self.assertLessEqual(high - low, 2 * EDGE + 1e-12, (low, high))

    def test_more_rounds_go_where_they_could_resolve(self):
        for what, ratios, had, wanted in WANTS_MORE:
            with self.subTest(what):
                figure = figure_of("lock", ratios)
                asked = report.wants_more([figure], {(figure.group(), "1"): had},
                                          run.FULL_SETTINGS["more"])
                self.assertEqual(bool(asked), wanted, (figure.low, figure.high))

    def test_family_keeps_the_level(self):
        # A wrong family is one with an interval that misses its true ratio.
        family = 20
        self.assertLessEqual(
            wrong_families(300, family, report.per_interval(family), seed=1), report.ALPHA)

    def test_the_looks_level_alone_would_not(self):
        # The simulation tells the two apart: each figure at the looks'
        # level alone, as if it were the only one, fails the family.
        self.assertGreater(wrong_families(300, 20, report.ALPHA / report.LOOKS, seed=1),
                           report.ALPHA)

    def test_plot_of_every_figure(self):
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            self.skipTest("python3-matplotlib is not installed: the plot is not drawn")
        figures = [figure_of("lock", ratios) for _, op, ratios, _ in VERDICTS if op == "lock"]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "ratios.png")
            report.write_ratios(figures, path)
            with open(path, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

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
