"""Create and join N threads at once, N = 1 (the create group), 10, 100 and
1000. It gives the time per batch at each N. It also gives the cost per
thread: the slope of the batch time over N, fitted round by round. Its section of results.md and its
plot, growth.png; bench/report.py calls both.
"""
import os
import statistics

from groups import BY_OPERATION, WHERE

CASES = ("layer", "raw", "std")
PIN = "pinned"
# N = 1 is the create group: one thread created, then joined.
BATCHES = [("create", n) for n in BY_OPERATION["create"].values] + \
          [("growth", n) for n in BY_OPERATION["growth"].values]


def per_round(samples, where, case, op, n):
    """{round: median ns per batch} of one case at one N."""
    s = samples.get((f"{where}.{PIN}.{op}", case, n), {})
    return {r: statistics.median(v) for r, v in s.items()}


def slopes(samples, where, case):
    """{round: ns per thread}, the least-squares slope of the batch time over
    N in each round that has every N."""
    series = [(int(n), per_round(samples, where, case, op, n)) for op, n in BATCHES]
    rounds = set.intersection(*(set(s) for _, s in series))
    out = {}
    for r in sorted(rounds):
        out[r] = statistics.linear_regression([n for n, _ in series],
                                              [s[r] for _, s in series]).slope
    return out


def interval(values, alpha):
    """'median [low, high]' at level 1 - ALPHA, or the median alone with too
    few rounds for that level."""
    from report import median_interval
    med, low, high = median_interval(values, alpha)
    return f"{med:.3f}" if low is None else f"{med:.3f} [{low:.3f}, {high:.3f}]"


def section(samples, alpha):
    """The lines of results.md's scale section, each interval at 1 - ALPHA."""
    md = ["## Create and join N threads at once", "",
          "Each batch creates N threads, then joins all N (threads pinned; N = 1 is the "
          "create+join group). The cost per thread is the slope of the batch time over N, "
          "fitted by least squares in each round that has every N; shown are the median "
          "over rounds and its interval, at the level of every figure's.", "",
          "| where | case | µs per thread | layer/raw, per thread | rounds |", "|---|---|---|---|---|"]
    for where in WHERE:
        fitted = {case: slopes(samples, where, case) for case in CASES}
        for case in CASES:
            s = fitted[case]
            if len(s) < 2:
                continue
            ratio = "–"
            if case == "layer" and fitted["raw"]:
                common = [r for r in s if r in fitted["raw"] and fitted["raw"][r] > 0]
                if common:
                    ratio = interval([s[r] / fitted["raw"][r] for r in common], alpha)
            md.append(f"| {WHERE[where]} | {case} | {interval([v / 1e3 for v in s.values()], alpha)} "
                      f"| {ratio} | {len(s)} |")
    md += ["", "| where | N | layer, ms | raw, ms | std, ms | layer/raw |",
           "|---|---|---|---|---|---|"]
    for where in WHERE:
        for op, n in BATCHES:
            t = {case: per_round(samples, where, case, op, n) for case in CASES}
            if not t["layer"]:
                continue
            cells = [f"{statistics.median(t[c].values()) / 1e6:.3f}" if t[c] else "–"
                     for c in CASES]
            common = [r for r in t["layer"] if r in t["raw"] and t["raw"][r] > 0]
            ratio = (interval([t["layer"][r] / t["raw"][r] for r in common], alpha)
                     if common else "–")
            md.append(f"| {WHERE[where]} | {n} | " + " | ".join(cells) + f" | {ratio} |")
    md += ["", "![create and join N threads](growth.png)", ""]
    return md


def plot(samples, results):
    """growth.png: milliseconds per batch over N, one curve per case and where."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(figsize=(10, 6.4))
    styles = {"layer": "-", "raw": "--", "std": ":"}
    for i, where in enumerate(WHERE):
        for case in CASES:
            points = [(int(n), statistics.median(s.values()) / 1e6) for op, n in BATCHES
                      if (s := per_round(samples, where, case, op, n))]
            if points:
                axes.plot(*zip(*points), styles[case], marker="o", color=f"C{i}",
                          label=f"{WHERE[where]}: {case}")
    axes.set(xscale="log", yscale="log", xlabel="N threads per batch",
             ylabel="milliseconds per batch",
             title="Create N threads, then join all N (median, threads pinned)")
    axes.grid(True, which="both", alpha=0.3)
    if axes.lines:
        axes.legend(loc="upper left", fontsize="small")
    figure.savefig(os.path.join(results, "growth.png"), dpi=100)
    plt.close(figure)
