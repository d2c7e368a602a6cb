#!/usr/bin/env python3
"""The one samples file of a benchmark run, bench/results/samples.tsv: one line
per sample, in the columns of COLUMNS, every time in nanoseconds.

  round      the round (for whole programs, the block) it was taken in
  group      where.pinning.operation, e.g. native.pinned.lock, wine-win32.free.growth;
             whole programs: whole
  case       layer, raw or std; for whole programs: program or nothing
  parameter  threads contending, threads per batch, 0 for yield; for whole
             programs: which program
  value      ns per operation (per batch for growth, per run for whole
             programs); "failed" for a run that ended with a non-zero status

Usage (bench.sh appends what these print to the samples file):
  samples.py benchmark DIR   DIR/<round>-<pinned|free>-<n>.json from Google Benchmark
  samples.py hyperfine BLOCK PROGRAM FILE   one hyperfine block's JSON
"""
import json
import os
import sys

COLUMNS = ["round", "group", "case", "parameter", "value"]
SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def read(path):
    """{(group, case, parameter): {round: value}}; failed runs are left out,
    and counted in the second result: {(group, case, parameter): count}."""
    samples, failed = {}, {}
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        assert header == COLUMNS, f"{path}: columns {header}, expected {COLUMNS}"
        for line in f:
            round_, group, case, param, value = line.rstrip("\n").split("\t")
            key = (group, case, param)
            if value == "failed":
                failed[key] = failed.get(key, 0) + 1
            else:
                samples.setdefault(key, {}).setdefault(int(round_), []).append(float(value))
    return samples, failed


def benchmark(folder):
    for name in sorted(os.listdir(folder)):
        round_, pin = name.split("-")[:2]
        for b in json.load(open(os.path.join(folder, name)))["benchmarks"]:
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            parts = b["run_name"].split("/")
            op, case = parts[0].split("_", 1)
            if op == "lock":
                param = parts[-1].split(":")[1]
            elif op == "growth":
                param = parts[1]
            else:
                param = "1" if op == "create" else "0"
            value = b["real_time"] * SCALE[b["time_unit"]]
            print(f"{round_}\tnative.{pin}.{op}\t{case}\t{param}\t{value:.3f}")


def hyperfine(block, program, path):
    for r in json.load(open(path))["results"]:
        case = "nothing" if "bench-nothing" in r["command"] else "program"
        for t, code in zip(r["times"], r["exit_codes"]):
            value = f"{t * 1e9:.0f}" if code == 0 else "failed"
            print(f"{block}\twhole\t{case}\t{program}\t{value}")


if __name__ == "__main__":
    if sys.argv[1] == "benchmark":
        benchmark(sys.argv[2])
    else:
        hyperfine(*sys.argv[2:5])
