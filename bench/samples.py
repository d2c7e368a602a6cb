"""The one samples file of a benchmark run, bench/results/samples.tsv: one line
per sample, in the columns of COLUMNS, every time in nanoseconds.

  round      the round it was taken in
  group      where.pinning.operation, e.g. native.pinned.lock, wine-win32.free.growth;
             whole programs: whole
  case       layer, raw or std; for whole programs: program, nothing (the
             do-nothing program), raw (the program with the platform calls
             made directly) or floor (a static program with no C library
             that only exits)
  parameter  threads contending, threads per batch, 0 for yield; for whole
             programs: which program, as build/deliverable
  value      ns per operation (per batch for growth, per run for whole
             programs); "failed" for a run that ended with a non-zero status

bench/run.py appends the rows these writers give to the samples file.
"""
import json
import re

from groups import BY_OPERATION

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


# operation<case>/name:value/... as bench/native_bench.cpp names its cases.
RUN_NAME = re.compile(r"(\w+)<(\w+)>((?:/[\w:]+)*)$")


def benchmark(round_, path):
    """The rows of one Google Benchmark JSON file, taken in round ROUND_."""
    rows = []
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        op, case, parts = RUN_NAME.match(b["run_name"]).groups()
        args = dict(part.split(":") for part in parts.split("/") if ":" in part)
        parameter = BY_OPERATION[op].parameter
        param = args[parameter] if parameter else BY_OPERATION[op].values[0]
        pin = "pinned" if args["pin"] == "1" else "free"
        value = b["real_time"] * SCALE[b["time_unit"]]
        rows.append(f"{round_}\tnative.{pin}.{op}\t{case}\t{param}\t{value:.3f}")
    return rows


def whole(round_, program, case, ns):
    """The row of one whole program's run; NS None for a run that failed."""
    value = "failed" if ns is None else f"{ns:.0f}"
    return f"{round_}\twhole\t{case}\t{program}\t{value}"
