#!/usr/bin/env python3
"""Turns one benchmark run's evidence in bench/results/ (samples.tsv, see
bench/samples.py; machine.txt; instructions.tsv, see bench/instructions.py)
into results.md, growth.dat and growth.png, ratios.dat and ratios.png.

Usage: report.py RESULTS_DIR          write the report again

bench/run.py calls it in-process: compute() for the figures, unresolved() for
the groups that want more rounds, write() at the end.

A figure is the median over rounds of a ratio taken round by round, with the
distribution-free 95% interval of that median from order statistics. It is
met when the interval lies at or under the target, missed when it lies above,
and not resolved when it straddles the target.
"""
import math
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import samples as samples_file  # noqa: E402
from groups import BY_OPERATION, GROUPS, PINS, WHERE  # noqa: E402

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
TARGET = {"raw": 1.02, "std": 1.0, "whole": 1.5}
# More rounds stop once an interval is narrower than this.
MARGIN = 0.02
# The verdicts count the pinned figures; the free ones show what pinning did.
VERDICT_PIN = "pinned"


def median_interval(values):
    """(median, low, high) with the 95% order-statistics interval of the
    median, or low and high None with too few values to give 95%."""
    values = sorted(values)
    n = len(values)
    med = statistics.median(values)
    # The largest j with P(Binomial(n, 1/2) < j) <= 2.5%: the interval from
    # the j-th smallest to the j-th largest holds the median with >= 95%.
    below, j = 0.0, 0
    while True:
        below += math.comb(n, j) / 2 ** n
        if below > 0.025:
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
        self.target = TARGET["whole" if where == "whole" else base]
        # The Win32 lock beside std::mutex compares two platform primitives
        # (a critical section, winpthreads' mutex), not the layer with a call.
        self.info = (where, op, base) == ("wine-win32", "lock", "std")

    @property
    def width(self):
        return None if self.low is None else self.high - self.low

    @property
    def verdict(self):
        if self.low is None or self.low <= self.target < self.high:
            return "not resolved"
        return "met" if self.high <= self.target else "missed"

    def counted(self):
        """Whether the verdict counts: the pinned layer figures and the whole runs."""
        return not self.info and (self.pin == VERDICT_PIN or self.where == "whole")

    def wants_rounds(self):
        return (not self.info and self.verdict == "not resolved" and
                (self.width is None or self.width >= MARGIN))

    def group(self):
        return "whole" if self.where == "whole" else f"{self.where}.{self.pin}.{self.op}"

    def label(self):
        if self.where == "whole":
            return f"whole run {self.param} / do-nothing"
        g = BY_OPERATION[self.op]
        return f"{WHERE[self.where]}: {g.label}{g.shown.format(self.param)}: layer/{self.base}"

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
        prog, nothing = samples[("whole", "program", program)], samples[("whole", "nothing", program)]
        r = ratio(per_round(prog), per_round(nothing))
        figures.append(Figure("whole", "free", "whole", program, "nothing", r))
        runs = sum(len(v) for v in prog.values()) + failed.get(("whole", "program", program), 0)
        whole.append((program, statistics.median(per_round(prog).values()),
                      statistics.median(per_round(nothing).values()), figures[-1], runs,
                      failed.get(("whole", "program", program), 0)))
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


def render(samples, figures, whole, instructions, machine, main_rounds):
    counted = [f for f in figures if f.counted()]
    tally = {v: sum(f.verdict == v for f in counted) for v in ("met", "missed", "not resolved")}
    md = ["# Benchmark results", "",
          "Written by `bash scripts/bench.sh` from one run (`samples.tsv`, every sample; "
          "`machine.txt`, the machine and the settings); how to read it: `bench/README.md`.", "",
          "## Machine and settings", "", "```", machine, "```", ""]

    md += ["## Figures", "",
           f"{len(counted)} figures: {tally['met']} met, {tally['missed']} missed, "
           f"{tally['not resolved']} not resolved at this machine's noise.", "",
           "Median over rounds of the ratio taken round by round, with its 95% interval "
           f"(order statistics); layer figures with the timed threads {VERDICT_PIN}. "
           "More rounds: those beyond the run's first ones (" +
           ", ".join(f"{k} {v}" for k, v in main_rounds.items()) +
           "), run while the figure was not resolved, and what ended them.", "",
           "| figure | target | median | 95% interval | rounds | verdict | more rounds |",
           "|---|---|---|---|---|---|---|"]
    for f in counted:
        more = ""
        extra = sum(1 for r in f.rounds if r > main_rounds.get(f.where.split("-")[0], 0))
        if extra:
            if f.verdict != "not resolved":
                more = f"{extra}, then resolved"
            elif f.width is not None and f.width < MARGIN:
                more = f"{extra}, then narrower than the margin {MARGIN}"
            else:
                more = f"{extra}, until the time budget was spent"
        verdict = f.verdict if f.verdict != "missed" else "**missed**"
        md.append(f"| {f.label()} | ≤ {f.target} | {f.median:.3f} | {f.interval()} | "
                  f"{len(f.rounds)} | {verdict} | {more} |")
    md += ["", "![every layer/raw ratio with its interval](ratios.png)", ""]

    info = [f for f in figures if f.info and f.pin == VERDICT_PIN]
    if info:
        md += ["## Platform primitives side by side (information, not a target of the layer)", "",
               "The Win32 layer's lock is the critical section by design (initialised with "
               "spin count 1024, as the Win32 program does); `std::mutex` from the `-posix` "
               "driver is winpthreads' mutex, a different platform primitive. Their ratio says "
               "which primitive is faster here, not what the layer costs.", "",
               "| threads | critical section | std::mutex | critical section / std::mutex, "
               "median | 95% interval |", "|---|---|---|---|---|"]
        for f in info:
            cs = case_median(samples, f.where, f.pin, "lock", "layer", f.param)
            sm = case_median(samples, f.where, f.pin, "lock", "std", f.param)
            md.append(f"| {f.param} | {fmt_time(cs)} | {fmt_time(sm)} | {f.median:.3f} | "
                      f"{f.interval()} |")
        md.append("")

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

    md += ["## Whole programs against the toolchain's do-nothing program", "",
           "Each program's full run with standard input at its end (hyperfine, not pinned), "
           "in blocks that alternate which of the two goes first; the ratio is taken within "
           "each block.", "",
           "| program | program (median) | do-nothing (median) | ratio | 95% interval "
           "| runs | runs with a non-zero status |", "|---|---|---|---|---|---|---|"]
    for program, prog, nothing, f, runs, bad in whole:
        md.append(f"| {program} | {fmt_time(prog)} | {fmt_time(nothing)} | {f.median:.3f} | "
                  f"{f.interval()} | {runs} | {bad} |")
    md.append("")

    if instructions:
        md += ["## Instructions per call (callgrind)", "",
               "The calling thread's instructions per call, after a warm-up, as "
               "`bench/instructions.py` counts them: the program's own code (the loop and the "
               "inlined layer) + the platform's libraries. Equal but for create, where the "
               "layer picks the thread value or the negated error and tests its sign.", "",
               "| build | operation | calls | layer: program + libraries | raw: program + "
               "libraries | layer − raw, program | layer − raw, libraries |",
               "|---|---|---|---|---|---|---|"]
        for (build, op), sides in instructions.items():
            n = sides["layer"]["calls"]
            lp, ll = sides["layer"]["program"] / n, sides["layer"]["libraries"] / n
            rp, rl = sides["raw"]["program"] / n, sides["raw"]["libraries"] / n
            md.append(f"| {build} | {op} | {n} | {lp:.1f} + {ll:.1f} | {rp:.1f} + {rl:.1f} | "
                      f"{lp - rp:+.1f} | {ll - rl:+.1f} |")
        md.append("")
    return "\n".join(md)


def read_instructions(path):
    out = {}
    if os.path.exists(path):
        lines = open(path).read().splitlines()
        cols = lines[0].split("\t")
        for line in lines[1:]:
            row = dict(zip(cols, line.split("\t")))
            out.setdefault((row["build"], row["operation"]), {})[row["case"]] = {
                k: int(row[k]) for k in ("calls", "program", "libraries")}
    return out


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
    gnuplot(results, "ratios.gp", rows=len(layer_raw), target=TARGET["raw"])


def gnuplot(results, script, **variables):
    """Runs bench/SCRIPT in RESULTS, with VARIABLES set first."""
    settings = "; ".join(f"{k} = {v}" for k, v in variables.items())
    subprocess.run(["gnuplot", *(["-e", settings] if settings else []),
                    os.path.join(HERE, script)], cwd=results, check=True)


def unresolved(figures):
    """The (group, parameter) pairs with a counted figure that wants more rounds."""
    return sorted({(f.group(), f.param) for f in figures if f.counted() and f.wants_rounds()})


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
    instructions = read_instructions(os.path.join(results, "instructions.tsv"))
    with open(os.path.join(results, "results.md"), "w") as f:
        f.write(render(samples, figures, whole, instructions, machine, main_rounds))
    write_growth(samples, results)
    write_ratios(figures, results)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    write(sys.argv[1])
