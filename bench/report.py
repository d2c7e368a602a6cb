#!/usr/bin/env python3
"""Turns one benchmark run's raw output into bench/results/: results.md (the
tables and the figures checked), growth.dat and growth.png (the chart).

Usage: report.py RAW_DIR RESULTS_DIR
RAW_DIR holds native/<round>-<group>.json (Google Benchmark), wine-posix.tsv and
wine-win32.tsv (the Windows harness), whole/<label>/<block>.json (hyperfine)
and machine.txt.
"""
import json
import os
import re
import statistics
import subprocess
import sys

WHERE = {
    "native": "Linux x86-64, POSIX layer",
    "wine-posix": "Wine, POSIX layer (Windows build, winpthreads)",
    "wine-win32": "Wine, Win32 layer (kernel32)",
}
RAW_NAME = {
    ("native", "lock"): "pthread_mutex_lock+unlock",
    ("native", "create"): "pthread_create+join",
    ("native", "yield"): "sched_yield",
    ("wine-posix", "lock"): "pthread_mutex_lock+unlock",
    ("wine-posix", "create"): "pthread_create+join",
    ("wine-posix", "yield"): "sched_yield",
    ("wine-win32", "lock"): "Enter/LeaveCriticalSection",
    ("wine-win32", "create"): "CreateThread+WaitForSingleObject+CloseHandle",
    ("wine-win32", "yield"): "SwitchToThread",
}
GROWTH_N = [1, 4, 16, 64, 256, 1024]
LAYER_RAW_LIMIT = 1.02
WHOLE_LIMIT = 1.5


def stats(values):
    values = sorted(values)
    q = statistics.quantiles(values, n=4, method="inclusive") if len(values) > 1 else values * 3
    return {"median": statistics.median(values), "min": values[0], "p25": q[0],
            "p75": q[2], "max": values[-1], "n": len(values)}


class Cases:
    """Samples by case, each with the round it was taken in."""

    def __init__(self, samples):
        self.samples = samples  # {(group, impl, param): {round: ns}}
        # One thread per batch is the single create + join case.
        for impl in ("layer", "raw", "std"):
            if ("create", impl, 1) in samples:
                samples.setdefault(("growth", impl, 1), samples[("create", impl, 1)])

    def __bool__(self):
        return bool(self.samples)

    def get(self, key):
        s = self.samples.get(key)
        return stats(list(s.values())) if s else None

    def ratio(self, a, b):
        """The ratio a/b taken round by round, as stats over the rounds."""
        if a not in self.samples or b not in self.samples:
            return None
        sa, sb = self.samples[a], self.samples[b]
        ratios = [sa[r] / sb[r] for r in sa if r in sb and sb[r] > 0]
        return stats(ratios) if ratios else None


def read_native(folder):
    samples = {}
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for name in sorted(os.listdir(folder)):
        round_ = int(name.split("-")[0])
        for b in json.load(open(os.path.join(folder, name)))["benchmarks"]:
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            parts = b["run_name"].split("/")
            group, impl = parts[0].split("_", 1)
            if group == "lock":
                param = int(parts[-1].split(":")[1])
            elif group == "growth":
                param = int(parts[1])
            elif group == "create":
                param = 1
            else:
                param = 0
            samples.setdefault((group, impl, param), {})[round_] = (
                b["real_time"] * scale[b["time_unit"]])
    return Cases(samples)


def read_harness(path):
    samples = {}
    if os.path.exists(path):
        for line in open(path).read().replace("\r", "").splitlines():
            cols = line.split("\t")
            if cols[0] == "sample" and len(cols) == 6:
                samples.setdefault((cols[2], cols[3], int(cols[4])), {})[int(cols[1])] = (
                    float(cols[5]))
    return Cases(samples)


def fmt_time(ns):
    for unit, size in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= size:
            return f"{ns / size:.3g} {unit}"
    return f"{ns:.3g} ns"


def cell(s):
    if s is None:
        return "–"
    iqr = (s["p75"] - s["p25"]) / s["median"] * 100 if s["median"] else 0
    return f"{fmt_time(s['median'])} (IQR ±{iqr / 2:.1f}%)"


def ratio_cell(r):
    if r is None:
        return "–"
    return f"{r['median']:.3f} ({r['p25']:.3f}–{r['p75']:.3f})"


def mark(ok):
    return "yes" if ok else "**no**"


def read_whole(root):
    """{label: {"ratios": [...], "program": [medians], "nothing": [medians]}}"""
    out = {}
    if not os.path.isdir(root):
        return out
    for label in sorted(os.listdir(root)):
        entry = {"ratios": [], "program": [], "nothing": [], "runs": 0, "failed": 0}
        for name in sorted(os.listdir(os.path.join(root, label))):
            results = json.load(open(os.path.join(root, label, name)))["results"]
            nothing = [r for r in results if "bench-nothing" in r["command"]]
            program = [r for r in results if "bench-nothing" not in r["command"]]
            if not nothing or not program:
                continue
            medians = []
            for r in (program[0], nothing[0]):
                # A run that ended with a non-zero status is counted, not timed.
                ok = [t for t, code in zip(r["times"], r["exit_codes"]) if code == 0]
                entry["failed"] += len(r["times"]) - len(ok)
                medians.append(statistics.median(ok) if ok else None)
            entry["runs"] += len(program[0]["times"])
            if None in medians:
                continue
            entry["ratios"].append(medians[0] / medians[1])
            entry["program"].append(medians[0])
            entry["nothing"].append(medians[1])
        if entry["ratios"]:
            out[label] = entry
    return out


def main():
    raw, results = sys.argv[1], sys.argv[2]
    os.makedirs(results, exist_ok=True)
    data = {"native": read_native(os.path.join(raw, "native")),
            "wine-posix": read_harness(os.path.join(raw, "wine-posix.tsv")),
            "wine-win32": read_harness(os.path.join(raw, "wine-win32.tsv"))}
    whole = read_whole(os.path.join(raw, "whole"))
    machine = open(os.path.join(raw, "machine.txt")).read().strip()
    settings = open(os.path.join(raw, "settings.txt")).read().strip()

    md = ["# Benchmark results", "",
          "Written by `bash scripts/bench.sh` from one run; every ratio below compares "
          "cases measured in that same run. Times are medians; the spread is half the "
          "interquartile range of the samples, as a share of the median.", "",
          "## Machine", "", "```", machine, "```", "", "## Settings", "", settings, ""]

    checks = []
    table = ["## Layer against the raw calls and the standard library", "",
             "Ratios are taken round by round (the cases of one row are measured back "
             "to back in each round) and shown as the median over the rounds with the "
             "interquartile range in brackets.", "",
             "| where | operation | threads | layer | raw call | std | layer/raw | layer/std |",
             "|---|---|---|---|---|---|---|---|"]
    for where, cases in data.items():
        if not cases:
            continue
        for group, params in (("lock", [1, 2, 4]), ("create", [1]), ("yield", [0])):
            for param in params:
                layer = cases.get((group, "layer", param))
                raw_case = cases.get((group, "raw", param))
                std = cases.get((group, "std", param))
                if layer is None:
                    continue
                lr = cases.ratio((group, "layer", param), (group, "raw", param))
                ls = cases.ratio((group, "layer", param), (group, "std", param))
                op = {"lock": "lock+unlock", "create": "create+join", "yield": "yield"}[group]
                table.append(
                    f"| {WHERE[where]} | {op} vs {RAW_NAME[(where, group)]} | "
                    f"{param if param else '1'} | {cell(layer)} | {cell(raw_case)} | "
                    f"{cell(std) if std else '–'} | {ratio_cell(lr)} | {ratio_cell(ls)} |")
                if lr is not None:
                    checks.append((f"{WHERE[where]}: {op}, {param or 1} thread(s): layer/raw "
                                   f"= {lr['median']:.3f} <= {LAYER_RAW_LIMIT}",
                                   lr["median"] <= LAYER_RAW_LIMIT))
                if ls is not None:
                    checks.append((f"{WHERE[where]}: {op}, {param or 1} thread(s): layer/std "
                                   f"= {ls['median']:.3f} <= 1", ls["median"] <= 1.0))
    table.append("")

    growth = ["## Growth: create N threads, then join all N", "",
              "Time for one batch (median).", "",
              "| N | " + " | ".join(f"{w} {i}" for w in data if data[w]
                                   for i in ("layer", "raw", "std")) + " |",
              "|---|" + "---|" * (3 * sum(1 for w in data if data[w]))]
    dat = ["# N " + " ".join(f"{w}-{i}" for w in data for i in ("layer", "raw", "std")) +
           "  (milliseconds per batch, median; -1: not measured)"]
    for n in GROWTH_N:
        row, datrow = [str(n)], [str(n)]
        for where in data:
            for impl in ("layer", "raw", "std"):
                s = data[where].get(("growth", impl, n))
                if data[where]:
                    row.append(fmt_time(s["median"]) if s else "–")
                datrow.append(f"{s['median'] / 1e6:.6f}" if s else "-1")
        growth.append("| " + " | ".join(row) + " |")
        dat.append(" ".join(datrow))
    growth += ["", "![create and join N threads](growth.png)", ""]
    for where, cases in data.items():
        for n in GROWTH_N:
            for base in ("raw", "std"):
                r = cases.ratio(("growth", "layer", n), ("growth", base, n))
                if r is None:
                    continue
                limit = LAYER_RAW_LIMIT if base == "raw" else 1.0
                checks.append((f"{WHERE[where]}: growth N={n}: layer/{base} = "
                               f"{r['median']:.3f} <= {limit}", r["median"] <= limit))

    whole_md = ["## Whole programs against the toolchain's do-nothing program", "",
                "Each program's full run with standard input at its end (hyperfine), in "
                "blocks that alternate which of the two goes first; the ratio is taken "
                "within each block.", "",
                "| program | program (median) | do-nothing (median) | ratio, median of blocks "
                "| ratio min–max | runs each | runs with a non-zero status |",
                "|---|---|---|---|---|---|---|"]
    for label, e in whole.items():
        r = statistics.median(e["ratios"])
        whole_md.append(
            f"| {label} | {fmt_time(statistics.median(e['program']) * 1e9)} | "
            f"{fmt_time(statistics.median(e['nothing']) * 1e9)} | {r:.3f} | "
            f"{min(e['ratios']):.3f}–{max(e['ratios']):.3f} | {e['runs']} | {e['failed']} |")
        checks.append((f"whole run {label}: {r:.3f} x do-nothing <= {WHOLE_LIMIT}",
                       r <= WHOLE_LIMIT))
    skipped = os.path.join(raw, "skipped.txt")
    if os.path.exists(skipped) and open(skipped).read().strip():
        whole_md += ["", "Not measured: " + "; ".join(
            open(skipped).read().strip().splitlines()) + "."]
    whole_md.append("")

    summary = ["## Figures", "",
               f"{sum(ok for _, ok in checks)} of {len(checks)} met.", "",
               "| figure | met |", "|---|---|"]
    summary += [f"| {text} | {mark(ok)} |" for text, ok in checks]
    summary.append("")

    with open(os.path.join(results, "results.md"), "w") as f:
        f.write("\n".join(md + summary + table + growth + whole_md))
    with open(os.path.join(results, "growth.dat"), "w") as f:
        f.write("\n".join(dat) + "\n")
    plot(results)


def plot(results):
    # Columns of growth.dat: 1 N, then layer/raw/std for native, wine-posix, wine-win32.
    curves = [(2, "native: layer (POSIX)", "#1f77b4", 1), (3, "native: pthread_create", "#1f77b4", 2),
              (4, "native: std::thread", "#ff7f0e", 1),
              (5, "Wine: POSIX layer", "#2ca02c", 1), (6, "Wine: raw winpthreads", "#2ca02c", 2),
              (7, "Wine: std::thread (-posix driver)", "#d62728", 1),
              (8, "Wine: Win32 layer", "#9467bd", 1), (9, "Wine: raw CreateThread", "#9467bd", 2)]
    plots = ", ".join(
        f"'growth.dat' using 1:(${c} > 0 ? ${c} : 1/0) with linespoints dt {dt} lw 2 "
        f"lc rgb '{color}' title '{title}'" for c, title, color, dt in curves)
    script = f"""
set terminal pngcairo size 1000,640 font ',11' noenhanced
set output 'growth.png'
set title 'Create N threads, then join all N (median of one run)'
set xlabel 'N threads per batch'
set ylabel 'milliseconds per batch'
set logscale xy
set xtics (1, 4, 16, 64, 256, 1024)
set xrange [0.8:1300]
set grid
set key top left
plot {plots}
"""
    subprocess.run(["gnuplot"], input=script, text=True, cwd=results, check=True)


if __name__ == "__main__":
    main()
