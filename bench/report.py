#!/usr/bin/env python3
"""Turns one benchmark run's raw output into bench/results/: results.md (the
tables and the figures checked), growth.dat and growth.png (the chart).

Usage: report.py RAW_DIR RESULTS_DIR
RAW_DIR holds native.json (Google Benchmark), wine-posix.tsv and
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


def read_native(path):
    data = json.load(open(path))
    samples = {}
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for b in data["benchmarks"]:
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
        samples.setdefault((group, impl, param), []).append(
            b["real_time"] * scale[b["time_unit"]])
    return {k: stats(v) for k, v in samples.items()}


def read_harness(path):
    out = {}
    if not os.path.exists(path):
        return out
    lines = open(path).read().replace("\r", "").splitlines()
    header = None
    for line in lines:
        cols = line.split("\t")
        if cols[0] == "group":
            header = cols
            continue
        if header is None or len(cols) != len(header):
            continue
        row = dict(zip(header, cols))
        out[(row["group"], row["impl"], int(row["param"]))] = {
            k: float(row[k]) for k in ("median", "min", "p25", "p75", "max")} | {
            "n": int(row["samples"])}
    # One thread per batch is the single create + join case.
    for impl in ("layer", "raw", "std"):
        if ("create", impl, 1) in out:
            out.setdefault(("growth", impl, 1), out[("create", impl, 1)])
    return out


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


def ratio(a, b):
    if a is None or b is None or not b["median"]:
        return None
    return a["median"] / b["median"]


def mark(ok):
    return "yes" if ok else "**no**"


def read_whole(root):
    """{label: {"ratios": [...], "program": [medians], "nothing": [medians]}}"""
    out = {}
    if not os.path.isdir(root):
        return out
    for label in sorted(os.listdir(root)):
        entry = {"ratios": [], "program": [], "nothing": [], "runs": 0}
        for name in sorted(os.listdir(os.path.join(root, label))):
            results = json.load(open(os.path.join(root, label, name)))["results"]
            nothing = [r for r in results if "bench-nothing" in r["command"]][0]
            program = [r for r in results if "bench-nothing" not in r["command"]][0]
            entry["ratios"].append(program["median"] / nothing["median"])
            entry["program"].append(program["median"])
            entry["nothing"].append(nothing["median"])
            entry["runs"] += len(program["times"])
        if entry["ratios"]:
            out[label] = entry
    return out


def main():
    raw, results = sys.argv[1], sys.argv[2]
    os.makedirs(results, exist_ok=True)
    data = {"native": read_native(os.path.join(raw, "native.json")),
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
                lr, ls = ratio(layer, raw_case), ratio(layer, std)
                op = {"lock": "lock+unlock", "create": "create+join", "yield": "yield"}[group]
                table.append(
                    f"| {WHERE[where]} | {op} vs {RAW_NAME[(where, group)]} | "
                    f"{param if param else '1'} | {cell(layer)} | {cell(raw_case)} | "
                    f"{cell(std) if std else '–'} | "
                    f"{lr:.3f} | {f'{ls:.3f}' if ls else '–'} |")
                if lr is not None:
                    checks.append((f"{WHERE[where]}: {op}, {param or 1} thread(s): layer/raw "
                                   f"= {lr:.3f} <= {LAYER_RAW_LIMIT}", lr <= LAYER_RAW_LIMIT))
                if ls is not None:
                    checks.append((f"{WHERE[where]}: {op}, {param or 1} thread(s): layer/std "
                                   f"= {ls:.3f} <= 1", ls <= 1.0))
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
    for where in data:
        for n in GROWTH_N:
            layer = data[where].get(("growth", "layer", n))
            std = data[where].get(("growth", "std", n))
            raw_case = data[where].get(("growth", "raw", n))
            if layer and raw_case:
                checks.append((f"{WHERE[where]}: growth N={n}: layer/raw = "
                               f"{ratio(layer, raw_case):.3f} <= {LAYER_RAW_LIMIT}",
                               ratio(layer, raw_case) <= LAYER_RAW_LIMIT))
            if layer and std:
                checks.append((f"{WHERE[where]}: growth N={n}: layer/std = "
                               f"{ratio(layer, std):.3f} <= 1", ratio(layer, std) <= 1.0))

    whole_md = ["## Whole programs against the toolchain's do-nothing program", "",
                "Each program's full run with standard input at its end (hyperfine), in "
                "blocks that alternate which of the two goes first; the ratio is taken "
                "within each block.", "",
                "| program | program (median) | do-nothing (median) | ratio, median of blocks "
                "| ratio min–max | runs each |", "|---|---|---|---|---|---|"]
    for label, e in whole.items():
        r = statistics.median(e["ratios"])
        whole_md.append(
            f"| {label} | {fmt_time(statistics.median(e['program']) * 1e9)} | "
            f"{fmt_time(statistics.median(e['nothing']) * 1e9)} | {r:.3f} | "
            f"{min(e['ratios']):.3f}–{max(e['ratios']):.3f} | {e['runs']} |")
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
