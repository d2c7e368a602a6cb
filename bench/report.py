#!/usr/bin/env python3
"""Turns one benchmark run's evidence in bench/results/ (samples.tsv, see
bench/samples.py; machine.txt; instructions.tsv, see bench/instructions.py;
steps.tsv, see bench/steps.py) into results.md, growth.png (bench/scale.py),
ratios.png and startup.png.

Usage: report.py RESULTS_DIR          write the report again

bench/run.py calls it in-process: compute() for the figures, wants_more() for
the groups that want more rounds, write() at the end.

A figure is the median over rounds of a ratio taken round by round, with a
distribution-free interval of that median from order statistics. Each figure
has a band around 1.00 (groups.BAND): it is met when its whole interval lies
in the band, missed when its whole interval lies outside it, and unresolved
otherwise. A figure is looked at up to LOOKS times. Every interval of the
family (the tally's figures and the platform comparisons) is at level
1 - ALPHA / (LOOKS * family size): Bonferroni over both. So the chance that
any interval of any look misses its true ratio is at most ALPHA. Every
verdict of the table thus holds together at 1 - ALPHA.
"""
import math
import os
import statistics
import sys
import types

import instructions as instructions_file
import samples as samples_file
import scale
import startup
import whole as whole_file
from groups import BAND, BY_OPERATION, GROUPS, PINS, WHERE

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
WHOLE_BASE = {"nothing": "do-nothing"}
# The level over the whole family and all looks, and the looks planned for a figure.
ALPHA = 0.05
LOOKS = 4
# The tally counts the pinned figures; the free ones show what pinning did.
VERDICT_PIN = "pinned"
MET, MISSED, UNRESOLVED = "met", "missed", "unresolved"
VERDICTS = (MET, MISSED, UNRESOLVED)
# Under Wine, std:: of the -posix MinGW driver is winpthreads, not the calls
# the Win32 layer passes to: its layer/std figures weigh one platform's
# primitive against another's, a fact of the platforms and not of the layer.
PLATFORM = {"lock": "critical section against winpthreads' mutex",
            "create": "kernel32 thread against winpthreads' thread",
            "growth": "kernel32 threads against winpthreads' threads"}


def per_interval(family):
    """Each interval's share of ALPHA in a family of FAMILY figures."""
    return ALPHA / (LOOKS * max(family, 1))


def judge(low, high, band):
    """The verdict of an interval against the band 1 +- BAND."""
    if low is None:
        return UNRESOLVED
    if 1 - band <= low and high <= 1 + band:
        return MET
    if high < 1 - band or low > 1 + band:
        return MISSED
    return UNRESOLVED


def is_platform(where, base):
    """Whether a figure weighs one platform's primitive against another's."""
    return where == "wine-win32" and base == "std"


def is_counted(where, pin, base):
    """Whether a figure's verdict counts: the pinned layer figures and each
    whole program against its raw-calls version."""
    if where == "whole":
        return base == "raw calls"
    return pin == VERDICT_PIN and not is_platform(where, base)


def is_in_family(where, pin, base):
    """Whether a figure's interval shares the table's level: the counted
    figures and the pinned platform comparisons."""
    return is_counted(where, pin, base) or (pin == VERDICT_PIN and is_platform(where, base))


def median_interval(values, alpha):
    """(median, low, high) with the order-statistics interval of the median
    at level 1 - alpha, or low and high None with too few values to give
    that level."""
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
    def __init__(self, where, pin, op, param, base, ratios, alpha):
        self.where, self.pin, self.op, self.param, self.base = where, pin, op, param, base
        self.rounds = sorted(ratios)
        self.ratios = ratios  # {round: ratio}
        self.alpha = alpha
        self.median, self.low, self.high = median_interval(list(ratios.values()), alpha)
        self.band = BAND[op]

    @property
    def width(self):
        return None if self.low is None else self.high - self.low

    @property
    def verdict(self):
        return judge(self.low, self.high, self.band[0])

    def platform(self):
        return is_platform(self.where, self.base)

    def counted(self):
        return is_counted(self.where, self.pin, self.base)

    def in_family(self):
        return is_in_family(self.where, self.pin, self.base)

    def could_resolve(self, rounds):
        """Whether the interval, narrowed as the square root of ROUNDS over
        its rounds now, would resolve around the same median."""
        if self.low is None:
            return True
        shrink = math.sqrt(len(self.rounds) / rounds)
        return judge(self.median - (self.median - self.low) * shrink,
                     self.median + (self.high - self.median) * shrink,
                     self.band[0]) != UNRESOLVED

    def shown_band(self):
        return f"{1 - self.band[0]:.2f}–{1 + self.band[0]:.2f}"

    def group(self):
        return "whole" if self.where == "whole" else f"{self.where}.{self.pin}.{self.op}"

    def label(self):
        if self.where == "whole":
            return f"whole run {self.param} / {WHOLE_BASE.get(self.base, self.base)}"
        g = BY_OPERATION[self.op]
        label = f"{WHERE[self.where]}: {g.label}{g.shown.format(self.param)}: layer/{self.base}"
        return label + (f" ({PLATFORM[self.op]})" if self.platform() else "")

    def short(self):
        if self.where == "whole":
            return f"{self.param} / {self.base}"
        where = {"native": "native", "wine-posix": "Wine POSIX", "wine-win32": "Wine Win32"}
        shown = BY_OPERATION[self.op].short.format(self.param)
        return f"{where[self.where]} {self.op}{shown} / {self.base}"

    def interval(self):
        if self.low is None:
            return "– (too few rounds)"
        return f"{self.low:.3f}–{self.high:.3f} (width {self.width:.3f})"


def per_round(values):
    return {r: statistics.median(v) for r, v in values.items()}


def ratio(a, b):
    return {r: a[r] / b[r] for r in a if r in b and b[r] > 0}


def compute(samples, failed):
    """Every figure, and the whole programs' table rows. The family's size,
    and so each interval's level, follows from which figures the samples
    hold, not from their values."""
    made = []  # (Figure's arguments but alpha)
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
                                made.append((where, pin, op, param, base, r))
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
                made.append(("whole", "free", "whole", program, base,
                             ratio(cases["program"], cases[case])))
                row["figures"][case] = len(made) - 1
        whole.append(row)
    family = sum(is_in_family(where, pin, base) for where, pin, _, _, base, _ in made)
    figures = [Figure(*m, alpha=per_interval(family)) for m in made]
    for row in whole:
        row["figures"] = {case: figures[i] for case, i in row["figures"].items()}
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
        _, pl, ph = median_interval([p.ratios[r] for r in common], p.alpha)
        _, fl, fh = median_interval([f.ratios[r] for r in common], p.alpha)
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


def tally(figures):
    """{verdict: how many} over the figures whose verdict counts."""
    counted = [f for f in figures if f.counted()]
    return {v: sum(f.verdict == v for f in counted) for v in VERDICTS}


def more_rounds(f, main_rounds):
    """What the figure's more rounds were and what ended them."""
    extra = sum(1 for r in f.rounds if r > main_rounds.get(f.where.split("-")[0], 0))
    if not extra:
        return ""
    if f.verdict != UNRESOLVED:
        return f"{extra}, then resolved"
    more = main_rounds.get("more whole" if f.where == "whole" else "more", extra)
    left = LOOKS - 1 - extra // more
    if left <= 0:
        return f"{extra}, then its {LOOKS} looks were spent"
    if not f.could_resolve(len(f.rounds) + left * more):
        return f"{extra}, then too close to its band's edge to resolve in its looks"
    return f"{extra}, until the time budget was spent"


def figure_rows(figures, main_rounds):
    rows = ["| figure | band | median | interval | rounds | verdict | more rounds |",
            "|---|---|---|---|---|---|---|"]
    for f in figures:
        verdict = f.verdict if f.verdict != MISSED else f"**{MISSED}**"
        rows.append(f"| {f.label()} | {f.shown_band()} | {f.median:.3f} | {f.interval()} | "
                    f"{len(f.rounds)} | {verdict} | {more_rounds(f, main_rounds)} |")
    return rows


def machine_section(r):
    return ["## Machine and settings", "", "```", r.machine, "```", ""]


def figures_section(r):
    counted = [f for f in r.figures if f.counted()]
    family = sum(f.in_family() for f in r.figures)
    t = tally(r.figures)
    level = per_interval(family)
    return ["## Figures", "",
            f"{len(counted)} figures: {t[MET]} met, {t[MISSED]} missed, {t[UNRESOLVED]} "
            "unresolved.", "",
            f"Every verdict of this table and of the platform comparisons holds together at "
            f"{1 - ALPHA:.0%} or more. Each interval is at 1 − {ALPHA}/({LOOKS} × {family}) = "
            f"{1 - level:.4%}: Bonferroni over the {LOOKS} looks a figure may get and the "
            f"{family} figures of the family.", "",
            "A figure is the median over rounds of the ratio taken round by round, with its "
            "interval from order statistics. Met: the whole interval lies in the band. "
            "Missed: the whole interval lies outside it. Otherwise unresolved. "
            f"Layer figures have their timed threads {VERDICT_PIN}.", "",
            "More rounds are those beyond the run's first ones (" +
            ", ".join(f"{k} {v}" for k, v in r.main_rounds.items()
                      if not k.startswith("more")) +
            f"), in batches of {r.main_rounds.get('more', '–')} "
            f"({r.main_rounds.get('more whole', '–')} for a whole program). A figure got them while "
            "unresolved and near enough resolving; the last column says what ended them.", "",
            "| operation | band | why |", "|---|---|---|"] + \
        [f"| {BY_OPERATION[op].label if op in BY_OPERATION else 'whole program / raw calls'} | "
         f"{1 - half:.2f}–{1 + half:.2f} | {why} |" for op, (half, why) in BAND.items()] + \
        [""] + \
        figure_rows(counted, r.main_rounds) + \
        ["", "![every figure's interval against its band](ratios.png)", ""]


def platform_section(r):
    platform = [f for f in r.figures if f.in_family() and not f.counted()]
    if not platform:
        return []
    return ["## Platform comparisons", "",
            "Under Wine, `std::` of the MinGW driver is winpthreads: the Win32 layer against "
            "it weighs kernel32's primitive against winpthreads'. These are facts of the "
            "platforms, outside the tally, at the table's level.", ""] + \
        figure_rows(platform, r.main_rounds) + [""]


def pinning_section(r):
    effect = pinning_effect(r.figures)
    if not effect:
        return []
    narrower = sum(pw < fw for _, _, pw, fw in effect)
    change = statistics.median(pw / fw for _, _, pw, fw in effect if fw > 0)
    md = ["## Pinned against free threads", "",
          "Every group ran both ways in each round, in a random order: the timed "
          "threads pinned to fixed cores (`pthread_setaffinity_np` natively, "
          "`SetThreadAffinityMask` under Wine) and free. Widths over the rounds both "
          "ways have (more rounds are pinned only and left out here).", "",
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
    return md + [""]


def times_section(r):
    md = ["## Times (medians, threads pinned)", "",
          "| where | operation | threads | layer | raw call | std |", "|---|---|---|---|---|---|"]
    for where in WHERE:
        for g in GROUPS:
            if g.operation == "growth":
                continue
            op = g.operation
            for param in g.values:
                t = [case_median(r.samples, where, VERDICT_PIN, op, c, param)
                     for c in ("layer", "raw", "std")]
                if t[0] is not None:
                    md.append(f"| {WHERE[where]} | {g.label} vs {RAW_NAME[(where, op)]} "
                              f"| {param if param != '0' else '1'} | " +
                              " | ".join(fmt_time(x) if x else "–" for x in t) + " |")
    return md + [""]


def family_alpha(figures):
    """Each interval's share of ALPHA in the table's family."""
    return per_interval(sum(f.in_family() for f in figures))


def growth_section(r):
    return scale.section(r.samples, family_alpha(r.figures))


def whole_section(r):
    return whole_file.section(r.samples, r.failed, family_alpha(r.figures))


def instructions_section(r):
    return instructions_file.section(r.results) if r.results else []


def startup_section(r):
    return startup.section(r.results, r.samples) if r.results else []


# results.md's sections in order: each takes the run (render's namespace:
# samples, failed, figures, whole, machine, main_rounds, results) and gives
# its lines.
SECTIONS = (machine_section, figures_section, platform_section, pinning_section, times_section,
            growth_section, whole_section, instructions_section, startup_section)


def render(samples, figures, whole, machine, main_rounds, results=None, failed=None):
    r = types.SimpleNamespace(samples=samples, figures=figures, whole=whole, machine=machine,
                              main_rounds=main_rounds, results=results, failed=failed or {})
    md = ["# Benchmark results", "",
          "Written by `bash scripts/bench.sh` from one run (`samples.tsv`, every sample; "
          "`machine.txt`, the machine and the settings); how to read it: `bench/README.md`.", ""]
    for section in SECTIONS:
        md += section(r)
    return "\n".join(md)


# The plot's colour of each verdict.
COLOUR = {MET: "#2e7d32", MISSED: "#c62828", UNRESOLVED: "#f9a825"}


def write_ratios(figures, path):
    """PATH, a PNG: every interval of the family against its band, the
    platform comparisons last, coloured by verdict."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot
    shown = ([f for f in figures if f.counted()] +
             [f for f in figures if f.in_family() and not f.counted()])
    fig, ax = pyplot.subplots(figsize=(10, 1.5 + 0.24 * len(shown)))
    for y, f in enumerate(shown):
        half = f.band[0]
        ax.fill_betweenx([y - 0.4, y + 0.4], 1 - half, 1 + half, color="#e0e0e0", lw=0)
        if f.low is None:
            ax.plot([f.median], [y], "x", color=COLOUR[f.verdict])
        else:
            ax.errorbar([f.median], [y], xerr=[[f.median - f.low], [f.high - f.median]],
                        fmt="o", ms=3, capsize=2, color=COLOUR[f.verdict])
    ax.axvline(1.0, color="#444444", lw=0.8)
    ax.set_yticks(range(len(shown)))
    ax.set_yticklabels([f.short() + (" (platform)" if not f.counted() else "") for f in shown],
                       fontsize=7)
    ax.set_ylim(len(shown) - 0.5, -0.5)
    ax.set_xlabel("ratio: median over rounds with its interval; grey: the band")
    level = 1 - figures[0].alpha if figures else 1
    ax.set_title(f"every figure against its band, intervals at {level:.4%} each", fontsize=9)
    for verdict, colour in COLOUR.items():
        ax.plot([], [], "o", color=colour, label=verdict)
    ax.legend(loc="lower right", fontsize=7)
    ax.grid(axis="x", lw=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    pyplot.close(fig)


def wants_more(figures, batches, more):
    """The (group, parameter) pairs with a counted figure that is unresolved,
    has a look left and could resolve by its last look: BATCHES, {(group,
    parameter): batches of MORE rounds it had}; the first rounds are the
    first look."""
    wanted = set()
    for f in figures:
        left = LOOKS - 1 - batches.get((f.group(), f.param), 0)
        if (f.counted() and f.verdict == UNRESOLVED and left > 0 and
                f.could_resolve(len(f.rounds) + left * more)):
            wanted.add((f.group(), f.param))
    return sorted(wanted)


def write(results):
    """results.md, growth.png and ratios.png from the run's evidence in RESULTS."""
    samples, failed = samples_file.read(os.path.join(results, "samples.tsv"))
    figures, whole = compute(samples, failed)
    machine = open(os.path.join(results, "machine.txt")).read().strip()
    main_rounds = {}
    for line in machine.splitlines():
        if line.startswith("rounds "):  # rounds native: 30
            name, count = line[len("rounds "):].split(":")
            main_rounds[name.strip()] = int(count)
    with open(os.path.join(results, "results.md"), "w") as f:
        f.write(render(samples, figures, whole, machine, main_rounds, results, failed))
    scale.plot(samples, results)
    write_ratios(figures, os.path.join(results, "ratios.png"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    write(sys.argv[1])
