#!/usr/bin/env python3
"""Counts the instructions of the layer's calls against the raw calls, exactly,
with Valgrind's callgrind running bench-instructions (bench/instructions.cpp).

Usage: instructions.py PROGRAM BUILD [--calls N] [--out TSV] [--valgrind PATH] [--unoptimised]

Prints one row per operation and side: the calling thread's instructions per
call, split into the program's own code (where the layer is inlined) and the
platform's libraries. Then checks that the layer costs what the raw call costs,
per call, except in create: there the layer picks the thread value or the
negated error and tests its sign. It exits 1 if any check fails. With --out it
appends the rows to a tab-separated file (columns as TSV_COLUMNS).
With --unoptimised (a build whose flags do not optimise for speed, below -O2)
it counts and prints, then skips the checks with status SKIPPED.
"""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

import steps
from harness import c_locale

TSV_COLUMNS = ["build", "operation", "case", "calls", "program", "libraries"]
# create's value select and sign test: cltq, neg, test, cmove, test+js against
# the raw call's test+jne, 5 more on x86-64; i386 folds them into one branch.
CREATE_EXTRA_MAX = 5
# The status of a run that counted but could not check (CTest's skip).
SKIPPED = 77


def self_costs(path, program):
    """{"program": n, "libraries": n}: the file's self cost, by object."""
    names, obj, after_call = {}, None, False
    costs = {"program": 0, "libraries": 0}
    for line in open(path):
        m = re.match(r"(c?ob)=(?:\((\d+)\))? *(.*)", line)
        if m:
            kind, index, name = m.groups()
            if name:
                names[index] = name
            if kind == "ob":
                obj = names.get(index, name)
        elif line.startswith("calls="):
            after_call = True  # the next cost line is the callee's, inclusive
        elif re.match(r"[+\-*0-9]", line):
            if after_call:
                after_call = False
            elif len(line.split()) > 1:
                where = "program" if obj == program else "libraries"
                costs[where] += int(line.split()[1])
    return costs


def count(program, calls, valgrind):
    """{(operation, case): {"program": n, "libraries": n}}, totals over `calls`."""
    program = os.path.realpath(program)
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([valgrind, "--tool=callgrind", "--separate-threads=yes",
                        f"--callgrind-out-file={out}/cg", program, str(calls)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        counts = {}
        # One file per dump and thread; the calling thread is the first, -01.
        for path in glob.glob(f"{out}/cg.*-01"):
            desc = next(l for l in open(path) if l.startswith("desc: Trigger"))
            name = desc.split(": ")[-1].strip()
            if name.endswith((" layer", " raw")):
                operation, case = name.rsplit(" ", 1)
                counts[(operation, case)] = self_costs(path, program)
    return counts


def check(counts, calls):
    """The failed checks, as lines of text."""
    failures = []
    for operation in sorted({op for op, _ in counts}):
        layer, raw = counts[(operation, "layer")], counts[(operation, "raw")]
        for where in ("program", "libraries"):
            extra = round((layer[where] - raw[where]) / calls)
            allowed = (0, CREATE_EXTRA_MAX) if (operation, where) == ("create", "program") else (0, 0)
            if not allowed[0] <= extra <= allowed[1]:
                failures.append(f"{operation}, {where}: layer {layer[where] / calls:.1f} against "
                                f"raw {raw[where] / calls:.1f} per call ({extra:+d}; allowed "
                                f"{allowed[0]} to {allowed[1]})")
    return failures


def read(path):
    """{(build, operation): {case: {"calls": n, "program": n, "libraries": n}}}
    of an instructions.tsv, empty if there is none."""
    out = {}
    if os.path.exists(path):
        lines = open(path).read().splitlines()
        cols = lines[0].split("\t")
        for line in lines[1:]:
            row = dict(zip(cols, line.split("\t")))
            out.setdefault((row["build"], row["operation"]), {})[row["case"]] = {
                k: int(row[k]) for k in ("calls", "program", "libraries")}
    return out


def verdict(operation, extra):
    """The verdict on a layer − raw difference per call, by part."""
    if not any(extra.values()):
        return "equal"
    allowed = all(0 <= n <= CREATE_EXTRA_MAX if (operation, where) == ("create", "program")
                  else n == 0 for where, n in extra.items())
    return ("the value pick and sign test" if allowed else "**differs**") + \
        f" ({extra['program']:+d} in the program)"


def demangled(names):
    """NAMES as C++ source writes them, in the C locale."""
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                         env=c_locale.environment(), check=True).stdout
    return dict(zip(names, out.splitlines()))


def section(results):
    """results.md's instruction counts: each operation's per call, and each
    whole program's main thread (bench/steps.py), layer against raw calls."""
    counts = read(os.path.join(results, "instructions.tsv"))
    md = []
    if counts:
        md += ["## Instructions per operation (callgrind)", "",
               "The calling thread's instructions per call, after a warm-up, as "
               "`bench/instructions.py` counts them: the program's own code (the loop and the "
               "inlined layer) + the platform's libraries. The target is equality; create may "
               f"add up to {CREATE_EXTRA_MAX}, to pick the thread value or the negated error and "
               "test its sign.", "",
               "| build | operation | calls | layer: program + libraries | raw: program + "
               "libraries | layer − raw, program | layer − raw, libraries | verdict |",
               "|---|---|---|---|---|---|---|---|"]
        for (build, op), sides in counts.items():
            n = sides["layer"]["calls"]
            layer, raw = sides["layer"], sides["raw"]
            extra = {w: round((layer[w] - raw[w]) / n) for w in ("program", "libraries")}
            md.append(f"| {build} | {op} | {n} | {layer['program'] / n:.1f} + "
                      f"{layer['libraries'] / n:.1f} | {raw['program'] / n:.1f} + "
                      f"{raw['libraries'] / n:.1f} | {extra['program']:+d} | "
                      f"{extra['libraries']:+d} | {verdict(op, extra)} |")
        md.append("")
    whole = steps.read(os.path.join(results, "steps.tsv"))
    if whole:
        md += ["## Instructions of each whole program's main thread (single-stepped)", "",
               "Every instruction the main thread runs from the program's first to its exit, "
               "under ptrace (`bench/steps.py`), the program against its raw-calls version, "
               "both run from folders of one name's length in an empty environment. The "
               "start-up, every instruction before main's first (the loader, the C library's start-up), must count the "
               "same. From main on, the table names each function whose count differs: "
               "createThread returns the thread value, which the caller tests and keeps, and "
               "a string function's count depends on where the program's strings lie.", "",
               "| program | layer | raw | layer − raw | start-up, layer − raw | cpuid (layer, raw) "
               "| where the counts differ from main on |",
               "|---|---|---|---|---|---|---|"]
        names = demangled(sorted({w for sides in whole.values() for c in sides.values()
                                  for w in c}))
        for (build, program), sides in whole.items():
            if program == steps.NO_PROGRAM:
                continue
            layer, raw = sides["layer"], sides["raw"]
            differ = steps.differences(sides)
            where = ", ".join(f"`{names[w]}` {n:+d}" for w, n in differ.items()
                              if w not in steps.SUMS or w == steps.LIBRARIES) or "nowhere"
            md.append(f"| {build}/{program} | {layer[steps.TOTAL]} | {raw[steps.TOTAL]} | "
                      f"{layer[steps.TOTAL] - raw[steps.TOTAL]:+d} | "
                      f"{differ.get(steps.START, 0):+d} | {layer[steps.CPUID]}, "
                      f"{raw[steps.CPUID]} | {where} |")
        md.append("")
    return md


def main():
    args = argparse.ArgumentParser()
    args.add_argument("program")
    args.add_argument("build")
    args.add_argument("--calls", type=int, default=1000)
    args.add_argument("--out")
    args.add_argument("--valgrind", default="valgrind")
    args.add_argument("--unoptimised", action="store_true")
    a = args.parse_args()
    counts = count(a.program, a.calls, a.valgrind)
    if len(counts) < 2 or len(counts) % 2:
        sys.exit(f"expected a layer and a raw dump per operation, got {sorted(counts)}")
    print(f"instructions per call, {a.build}, {a.calls} calls: program code + libraries")
    for (operation, case), c in sorted(counts.items()):
        print(f"  {operation:12} {case:5} {c['program'] / a.calls:8.1f} + "
              f"{c['libraries'] / a.calls:8.1f}")
    if a.out:
        new = not os.path.exists(a.out)
        with open(a.out, "a") as f:
            if new:
                f.write("\t".join(TSV_COLUMNS) + "\n")
            for (operation, case), c in sorted(counts.items()):
                f.write(f"{a.build}\t{operation}\t{case}\t{a.calls}\t{c['program']}\t"
                        f"{c['libraries']}\n")
    if a.unoptimised:
        print("skipped: the checks, as below -O2 the layer may stay a call and the loops are laid out apart")
        sys.exit(SKIPPED)
    failures = check(counts, a.calls)
    for line in failures:
        print("FAILED", line)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
