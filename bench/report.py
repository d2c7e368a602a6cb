#!/usr/bin/env python3
"""Turns one benchmark run's evidence in bench/results/ (samples.tsv, see
bench/samples.py; machine.txt; instructions.tsv, see bench/instructions.py;
steps.tsv, see bench/steps.py) into results.md, growth.dat and growth.png,
ratios.dat and ratios.png, startup.png.

Usage: report.py RESULTS_DIR          write the report again

bench/run.py calls it in-process: compute() for the figures, wants_more() for
the groups that want more rounds, write() at the end.

A figure is the median over rounds of a ratio taken round by round, with a
distribution-free interval of that median from order statistics. A figure is
looked at up to LOOKS times (after the first rounds, then after each batch
of more rounds), and each look's interval is at level 1 - ALPHA / LOOKS
(Bonferroni): over all its looks, the chance that any interval misses the
true ratio is at most ALPHA, so the verdict, at whichever look it is made,
holds at 1 - ALPHA. It is met when the interval lies at or under the target,
missed when it lies above, and not resolved when it straddles the target;
a whole program against its raw-calls version is met when 1.00 lies within
its interval, missed when it does not.
"""
import math
import os
import statistics
import subprocess
import sys

import instructions as instructions_file
import samples as samples_file
import startup
from groups import BY_OPERATION, GROUPS, PINS, WHERE

HERE = os.path.dirname(os.path.abspath(__file__))

RAW_NAME = {
    ("native", "lock"): "pthread_mutex_lock+unlock",
    ("native", "create"): "pthread_create+join",
    ("native", "yield"): "sched_yield",
    ("wine-posix", "lock"): "pthread_mutex_lock+unlock",
    ("wine-posix", "create"): "pthread_create+join",
    ("wine-posix", "yield"): "sched_yield",
    ("wine-win32", "lock"): "Enter/LeaveCriticalSection (spin count 1024)",
    ("wine-win32", "create"): "CreateThread+WaitForSingleObject+CloseHandle",
    ("wine-win32", "yield"): "SwitchToThread",
}
# The most a figure may be, by its base; a whole program against its raw-calls
# version is the pass-through's limit: 1.00 within the interval.
TARGET = {"raw": 1.02, "std": 1.0, "nothing": 1.5}
WITHIN = {"raw calls": 1.0}
WHOLE_BASE = {"nothing": "do-nothing"}
# More rounds stop once an interval is narrower than this.
MARGIN = 0.02
# The level over all looks, the looks planned for a figure and each look's
# share of ALPHA.
ALPHA = 0.05
LOOKS = 4
PER_LOOK = ALPHA / LOOKS
# The verdicts count the pinned figures; the free ones show what pinning did.
VERDICT_PIN = "pinned"
# Under Wine, std:: of the -posix MinGW driver is winpthreads, not the calls
# the Win32 layer passes to: its layer/std figures weigh one platform's
# primitive against another's, and count like every other.
STD_NOTE = {"lock": "critical section against winpthreads' mutex",
            "create": "kernel32 thread against winpthreads' thread",
            "growth": "kernel32 threads against winpthreads' threads"}


def median_interval(values, alpha=None):
    """(median, low, high) with the order-statistics interval of the median
    at level 1 - alpha (by default PER_LOOK), or low and high None with too
    few values to give that level."""
    alpha = PER_LOOK if alpha is None else alpha
    values = sorted(values)
    n = len(values)
    med = statistics.median(values)
    # The largest j with P(Binomial(n, 1/2) < j) <= alpha / 2: the interval
    # from the j-th smallest to the j-th largest holds the median with
    # >= 1 - alpha.
    below, j = 0.0, 0
    while True:
        below += math.comb(n, j) / 2 ** n
        if below > alpha / 2:
            break
        j += 1
    if j == 0:
        return med, None, None
    return med, values[j - 1], values[n - j]


class Figure:
    def __init__(self, where, pin, op, param, base, ratios):
        self.where, self.pin, self.op, self.param, self.base = where, pin, op, param, base
        self.rounds = sorted(ratios)
        self.ratios = ratios  # {round: ratio}
        self.median, self.low, self.high = median_interval(list(ratios.values()))
        self.within = base in WITHIN
        self.target = WITHIN[base] if self.within else TARGET[base]

    @property
    def width(self):
        return None if self.low is None else self.high - self.low

    @property
    def verdict(self):
        if self.low is None:
            return "not resolved"
        if self.within:
            return "met" if self.low <= self.target <= self.high else "missed"
        if self.low <= self.target < self.high:
            return "not resolved"
        return "met" if self.high <= self.target else "missed"

    def counted(self):
        """Whether the verdict counts: the pinned layer figures and the whole runs."""
        return self.pin == VERDICT_PIN or self.where == "whole"

    def wants_rounds(self):
        return (self.verdict == "not resolved" and
                (self.width is None or self.width >= MARGIN))

    def shown_target(self):
        return f"{self.target:.2f} within" if self.within else f"≤ {self.target}"

    def group(self):
        return "whole" if self.where == "whole" else f"{self.where}.{self.pin}.{self.op}"

    def label(self):
        if self.where == "whole":
            return f"whole run {self.param} / {WHOLE_BASE.get(self.base, self.base)}"
        g = BY_OPERATION[self.op]
        label = f"{WHERE[self.where]}: {g.label}{g.shown.format(self.param)}: layer/{self.base}"
        return label + (f" ({STD_NOTE[self.op]})" if self.where == "wine-win32" and
                        self.base == "std" else "")

    def interval(self):
        if self.low is None:
            return "– (too few rounds)"
        return f"{self.low:.3f}–{self.high:.3f} (width {self.width:.3f})"


def per_round(values):
    return {r: statistics.median(v) for r, v in values.items()}


def ratio(a, b):
    return {r: a[r] / b[r] for r in a if r in b and b[r] > 0}


def compute(samples, failed):
    """Every figure, and the whole programs' table rows."""
    figures = []
    for where in WHERE:
        for pin in PINS:
            for g in GROUPS:
                for param in g.values:
                    op = g.operation
                    key = lambda case: (f"{where}.{pin}.{op}", case, param)  # noqa: E731
                    if key("layer") not in samples:
                        continue
                    layer = per_round(samples[key("layer")])
                    for base in ("raw", "std"):
                        if key(base) in samples:
                            r = ratio(layer, per_round(samples[key(base)]))
                            if r:
                                figures.append(Figure(where, pin, op, param, base, r))
    whole = []
    for program in sorted({p for g, _, p in samples if g == "whole"}):
        cases = {c: per_round(samples[("whole", c, program)]) for c in ("program", "nothing", "raw")
                 if ("whole", c, program) in samples}
        row = {"program": program, "failed": {}, "figures": {}, "runs": 0,
               "medians": {c: statistics.median(v.values()) for c, v in cases.items()}}
        for case in cases:
            key = ("whole", case, program)
            row["failed"][case] = failed.get(key, 0)
            row["runs"] += sum(len(v) for v in samples[key].values()) + failed.get(key, 0)
        for case, base in (("nothing", "nothing"), ("raw", "raw calls")):
            if case in cases:
                figures.append(Figure("whole", "free", "whole", program, base,
                                      ratio(cases["program"], cases[case])))
                row["figures"][case] = figures[-1]
        whole.append(row)
    return figures, whole


def pinning_effect(figures):
    """[(pinned, free, pinned width, free width)], both over the rounds that
    were measured both ways, so that more rounds of one do not count."""
    free = {(f.where, f.op, f.param, f.base): f for f in figures if f.pin == "free"}
    out = []
    for p in figures:
        f = free.get((p.where, p.op, p.param, p.base))
        if p.pin != "pinned" or f is None:
            continue
        common = [r for r in p.ratios if r in f.ratios]
        _, pl, ph = median_interval([p.ratios[r] for r in common])
        _, fl, fh = median_interval([f.ratios[r] for r in common])
        if pl is not None and fl is not None:
            out.append((p, f, ph - pl, fh - fl))
    return out


def fmt_time(ns):
    for unit, size in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= size:
            return f"{ns / size:.3g} {unit}"
    return f"{ns:.3g} ns"


def case_median(samples, where, pin, op, case, param):
    s = samples.get((f"{where}.{pin}.{op}", case, param))
    return statistics.median(per_round(s).values()) if s else None


def render(samples, figures, whole, results, machine, main_rounds):
    counted = [f for f in figures if f.counted()]
    tally = {v: sum(f.verdict == v for f in counted) for v in ("met", "missed", "not resolved")}
    md = ["# Benchmark results", "",
          "Written by `bash scripts/bench.sh` from one run (`samples.tsv`, every sample; "
          "`machine.txt`, the machine and the settings); how to read it: `bench/README.md`.", "",
          "## Machine and settings", "", "```", machine, "```", ""]

    md += ["## Figures", "",
           f"{len(counted)} figures: {tally['met']} met, {tally['missed']} missed, "
           f"{tally['not resolved']} not resolved at this machine's noise.", "",
           "Median over rounds of the ratio taken round by round, with its interval "
           f"(order statistics) at 1 − {ALPHA}/{LOOKS} = {1 - PER_LOOK:.2%} for each of the "
           f"at most {LOOKS} looks a figure gets (Bonferroni): over all its looks, at least "
           f"{1 - ALPHA:.0%}. "
           f"Targets: layer/raw ≤ {TARGET['raw']}, layer/std ≤ {TARGET['std']}, whole "
           f"program/do-nothing ≤ {TARGET['nothing']}, whole program/raw calls: "
           f"{WITHIN['raw calls']:.2f} within the interval; more rounds stop at an interval "
           f"narrower than {MARGIN}. Layer figures with the timed threads {VERDICT_PIN}. "
           "More rounds: those beyond the run's first ones (" +
           ", ".join(f"{k} {v}" for k, v in main_rounds.items() if k != "more") +
           f"), in batches of {main_rounds.get('more', '–')}, run while the figure was not "
           "resolved, and what ended them.", "",
           "| figure | target | median | interval | rounds | verdict | more rounds |",
           "|---|---|---|---|---|---|---|"]
    for f in counted:
        more = ""
        extra = sum(1 for r in f.rounds if r > main_rounds.get(f.where.split("-")[0], 0))
        if extra:
            if f.verdict != "not resolved":
                more = f"{extra}, then resolved"
            elif f.width is not None and f.width < MARGIN:
                more = f"{extra}, then narrower than the margin {MARGIN}"
            elif extra >= (LOOKS - 1) * main_rounds.get("more", extra + 1):
                more = f"{extra}, then its {LOOKS} looks were spent"
            else:
                more = f"{extra}, until the time budget was spent"
        verdict = f.verdict if f.verdict != "missed" else "**missed**"
        md.append(f"| {f.label()} | {f.shown_target()} | {f.median:.3f} | {f.interval()} | "
                  f"{len(f.rounds)} | {verdict} | {more} |")
    md += ["", "![every layer/raw ratio with its interval](ratios.png)", ""]

    effect = pinning_effect(figures)
    if effect:
        narrower = sum(pw < fw for _, _, pw, fw in effect)
        change = statistics.median(pw / fw for _, _, pw, fw in effect if fw > 0)
        md += ["## Pinned against free threads", "",
               "Every group ran both ways in each round, in a random order: the timed "
               "threads pinned to fixed cores (`pthread_setaffinity_np` natively, "
               "`SetThreadAffinityMask` under Wine) and free. Widths over the rounds both "
               "ways have (more rounds are pinned only and left out here; in `ratios.png` "
               "they narrow the pinned intervals further).", "",
               f"Pinning narrowed {narrower} of {len(effect)} intervals; the median pinned "
               f"width is {change:.2f} times the free one.", "",
               "| where | intervals pinning narrowed | median pinned width / free width |",
               "|---|---|---|"]
        for where in WHERE:
            w = [(pw, fw) for p, _, pw, fw in effect if p.where == where and fw > 0]
            if w:
                md.append(f"| {WHERE[where]} | {sum(pw < fw for pw, fw in w)} of {len(w)} | "
                          f"{statistics.median(pw / fw for pw, fw in w):.2f} |")
        md += ["", "| figure | pinned median | pinned width | free median | free width |",
               "|---|---|---|---|---|"]
        for p, f, pw, fw in effect:
            md.append(f"| {p.label()} | {p.median:.3f} | {pw:.3f} | {f.median:.3f} | {fw:.3f} |")
        md.append("")

    md += ["## Times (medians, threads pinned)", "",
           "| where | operation | threads | layer | raw call | std |", "|---|---|---|---|---|---|"]
    for where in WHERE:
        for g in GROUPS:
            if g.operation == "growth":
                continue
            op = g.operation
            for param in g.values:
                t = [case_median(samples, where, VERDICT_PIN, op, c, param)
                     for c in ("layer", "raw", "std")]
                if t[0] is not None:
                    md.append(f"| {WHERE[where]} | {g.label} vs {RAW_NAME[(where, op)]} "
                              f"| {param if param != '0' else '1'} | " +
                              " | ".join(fmt_time(x) if x else "–" for x in t) + " |")
    md += ["", "## Growth: create N threads, then join all N", "",
           "Time for one batch (median, threads pinned; N = 1 is the create+join row).", "",
           "![create and join N threads](growth.png)", ""]

    md += ["## Whole programs against the do-nothing and raw-calls programs built like them", "",
           "Each program's full run with standard input at its end (hyperfine, not pinned), "
           "in blocks each starting from a different one of the three, against the "
           "do-nothing program and the program with the platform calls made directly, "
           "both compiled and linked exactly like it (a probe makes no layer call: no "
           "raw-calls version); the ratios are taken within each block.", "",
           "| program | program (median) | do-nothing (median) | raw calls (median) "
           "| / do-nothing | interval | / raw calls | interval | runs "
           "| runs with a non-zero status |", "|---|---|---|---|---|---|---|---|---|---|"]
    for row in whole:
        m, figs = row["medians"], row["figures"]
        cells = [fmt_time(m[c]) if c in m else "–" for c in ("program", "nothing", "raw")]
        for case in ("nothing", "raw"):
            f = figs.get(case)
            cells += [f"{f.median:.3f}", f.interval()] if f else ["–", "–"]
        bad = ", ".join(f"{n} {c}" for c, n in row["failed"].items() if n) or "0"
        md.append(f"| {row['program']} | " + " | ".join(cells) + f" | {row['runs']} | {bad} |")
    md.append("")

    md += instructions_file.section(results)
    md += startup.section(results, samples)
    return "\n".join(md)


def write_growth(samples, results):
    """growth.dat: one row per N, a named column per curve, ms per batch."""
    curves = [(w, c) for w in WHERE for c in ("layer", "raw", "std")]
    rows = ["N " + " ".join(f"{w}-{c}" for w, c in curves)]
    # N = 1 is the create group.
    batches = [(g.operation, n) for g in (BY_OPERATION["create"], BY_OPERATION["growth"])
               for n in g.values]
    for op, n in batches:
        t = [case_median(samples, w, VERDICT_PIN, op, c, n) for w, c in curves]
        rows.append(n + " " + " ".join(f"{x / 1e6:.6f}" if x else "NaN" for x in t))
    open(os.path.join(results, "growth.dat"), "w").write("\n".join(rows) + "\n")
    gnuplot(results, "growth.gp")


def write_ratios(figures, results):
    """ratios.dat and ratios.png: every layer/raw ratio with its interval."""
    rows = ["index pinned pinned_low pinned_high free free_low free_high label"]
    layer_raw = [f for f in figures if f.base == "raw" and f.pin == "pinned"]
    free = {(f.where, f.op, f.param): f for f in figures if f.base == "raw" and f.pin == "free"}
    for i, p in enumerate(layer_raw):
        f = free.get((p.where, p.op, p.param))
        cols = [p.median, p.low, p.high] + ([f.median, f.low, f.high] if f else [None] * 3)
        short = {"native": "native", "wine-posix": "Wine POSIX", "wine-win32": "Wine Win32"}
        n = BY_OPERATION[p.op].short.format(p.param)
        rows.append(f"{i} " + " ".join("NaN" if x is None else f"{x:.4f}" for x in cols) +
                    f' "{short[p.where]} {p.op}{n}"')
    open(os.path.join(results, "ratios.dat"), "w").write("\n".join(rows) + "\n")
    gnuplot(results, "ratios.gp", rows=len(layer_raw), target=TARGET["raw"],
            level=100 * (1 - PER_LOOK))


def gnuplot(results, script, **variables):
    """Runs bench/SCRIPT in RESULTS, with VARIABLES set first."""
    settings = "; ".join(f"{k} = {v}" for k, v in variables.items())
    subprocess.run(["gnuplot", *(["-e", settings] if settings else []),
                    os.path.join(HERE, script)], cwd=results, check=True)


def wants_more(figures, batches):
    """The (group, parameter) pairs with a counted figure that wants more
    rounds and a look left: BATCHES, {(group, parameter): batches of more
    rounds it had}; the first rounds are the first look."""
    return sorted({(f.group(), f.param) for f in figures if f.counted() and f.wants_rounds()
                   and batches.get((f.group(), f.param), 0) < LOOKS - 1})


def write(results):
    """results.md, growth and ratios from the run's evidence in RESULTS."""
    samples, failed = samples_file.read(os.path.join(results, "samples.tsv"))
    figures, whole = compute(samples, failed)
    machine = open(os.path.join(results, "machine.txt")).read().strip()
    main_rounds = {}
    for line in machine.splitlines():
        if line.startswith("rounds "):  # rounds native: 30
            name, count = line[len("rounds "):].split(":")
            main_rounds[name.strip()] = int(count)
    with open(os.path.join(results, "results.md"), "w") as f:
        f.write(render(samples, figures, whole, results, machine, main_rounds))
    write_growth(samples, results)
    write_ratios(figures, results)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    write(sys.argv[1])
