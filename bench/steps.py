#!/usr/bin/env python3
"""Counts, exactly, the instructions each whole program's main thread runs,
from its first instruction to its exit, against its raw-calls program's
(the build's pairing, bench/whole.py), by single-stepping both with
bench-stepper (bench/stepper.c). Each count is split by function of the
program's own file; what runs outside it (the loader, shared libraries) is
"libraries".

Usage: steps.py STEPPER WHOLE_TSV BUILD [--out TSV] [--cpuid-cost N]

Prints each program's totals and every function whose count differs. Then
checks that the start-up, every instruction before main's first (the
loader, the C library's start-up), counts the same. It exits 1 if not.
From main on the two may differ: createThread returns the thread value,
which the caller tests and keeps, and a string function's count depends
on where the program's strings lie. With --out it appends the rows to a
tab-separated file (columns as TSV_COLUMNS), and with --cpuid-cost also the
measured nanoseconds of one cpuid.
"""
import argparse
import bisect
import os
import shutil
import subprocess
import sys
import tempfile

import elftools.elf.elffile

import whole

TSV_COLUMNS = ["build", "program", "case", "where", "count"]
# Rows that are not one function's count.
TOTAL, CPUID, LIBRARIES, CPUID_NS = "instructions", "cpuid", "libraries", "cpuid ns"
# The instructions before main's first: the loader's and the C library's start-up.
START = "before"
SUMS = (TOTAL, CPUID, LIBRARIES, START)
# The program and case of the row that holds the cost of one cpuid.
NO_PROGRAM = "-"


def functions(path):
    """(the file's first page, the sorted start addresses of its functions,
    their (end, name))."""
    with open(path, "rb") as f:
        elf = elftools.elf.elffile.ELFFile(f)
        first = min(s["p_vaddr"] for s in elf.iter_segments() if s["p_type"] == "PT_LOAD")
        spans = {}
        symbols = elf.get_section_by_name(".symtab") or elf.get_section_by_name(".dynsym")
        for s in symbols.iter_symbols():
            if s["st_info"]["type"] == "STT_FUNC" and s["st_value"] and s["st_size"]:
                spans.setdefault(s["st_value"], (s["st_value"] + s["st_size"], s.name))
    starts = sorted(spans)
    return first & ~0xfff, starts, [spans[a] for a in starts]


def step(stepper, path, newline):
    """{TOTAL: n, CPUID: n, LIBRARIES: n, START: n, function: n} of one run."""
    first, starts, spans = functions(path)
    main = next(a for a, (_, name) in zip(starts, spans) if name == "main")
    # An empty environment, the same on every machine: the loader and the C
    # library read it at start-up.
    out = subprocess.run([stepper, "--input", newline, "--start", f"{main - first:x}", path],
                         check=True, capture_output=True, text=True, timeout=300, env={}).stdout
    counts = {LIBRARIES: 0}
    base = 0
    for line in out.splitlines():
        key, *values = line.split()
        if key == "base":
            base = int(values[0], 16)
        elif key == "at":
            address = int(values[0], 16) - base + first
            i = bisect.bisect_right(starts, address) - 1
            name = spans[i][1] if i >= 0 and address < spans[i][0] else "(no function)"
            counts[name] = counts.get(name, 0) + int(values[1])
        else:
            counts[key] = int(values[0])
    counts[LIBRARIES] = counts[TOTAL] - sum(n for k, n in counts.items() if k not in SUMS)
    return counts


def count(stepper, pairs):
    """{deliverable: {"layer": counts, "raw": counts}} for every pair with a
    raw-calls program. Both files run from folders of one name length, under
    one name: the loader and the C library read the program's path."""
    out = {}
    with tempfile.TemporaryDirectory() as work:
        newline = os.path.join(work, "newline")
        with open(newline, "w") as f:
            f.write("\n")
        for deliverable, pair in pairs.items():
            if pair.raw is None:
                continue
            out[deliverable] = {}
            for case, file in (("layer", pair.program), ("raw", pair.raw)):
                folder = os.path.join(work, case[0])
                os.makedirs(folder, exist_ok=True)
                copy = os.path.join(folder, os.path.basename(pair.program))
                shutil.copy2(file, copy)
                out[deliverable][case] = step(stepper, copy, newline)
    return out


def differences(sides):
    """{where: layer − raw} of every count that differs."""
    layer, raw = sides["layer"], sides["raw"]
    return {k: layer.get(k, 0) - raw.get(k, 0) for k in sorted(set(layer) | set(raw))
            if layer.get(k, 0) != raw.get(k, 0)}


def check(counts):
    """The failed checks, as lines of text."""
    return [f"{deliverable}: its start-up runs {extra:+d} instructions in the layer's program"
            for deliverable, sides in counts.items()
            for where, extra in differences(sides).items() if where == START]


def read(path):
    """{(build, program): {case: {where: count}}} of a steps.tsv, empty if
    there is none; the measured cost of one cpuid is under (build, NO_PROGRAM)."""
    out = {}
    if os.path.exists(path):
        lines = open(path).read().splitlines()
        for line in lines[1:]:
            build, program, case, where, n = line.split("\t")
            out.setdefault((build, program), {}).setdefault(case, {})[where] = \
                float(n) if where == CPUID_NS else int(n)
    return out


def cpuid_cost(stepper, n):
    out = subprocess.run([stepper, "--cpuid-cost", str(n)], check=True, capture_output=True,
                         text=True, timeout=300).stdout
    return float(out.split()[1])


def main():
    args = argparse.ArgumentParser()
    args.add_argument("stepper")
    args.add_argument("pairs")
    args.add_argument("build")
    args.add_argument("--out")
    args.add_argument("--cpuid-cost", type=int)
    a = args.parse_args()
    counts = count(a.stepper, whole.companions(a.pairs))
    if not counts:
        sys.exit(f"{a.pairs} pairs no program with a raw-calls program")
    print(f"main thread's instructions, {a.build}: layer against raw calls")
    for deliverable, sides in counts.items():
        print(f"  {deliverable}: {sides['layer'][TOTAL]} against {sides['raw'][TOTAL]}, "
              f"cpuid {sides['layer'][CPUID]} against {sides['raw'][CPUID]}")
        for where, extra in differences(sides).items():
            if where != TOTAL:
                print(f"    {'start-up' if where == START else where}: {extra:+d}")
    if a.out:
        new = not os.path.exists(a.out)
        with open(a.out, "a") as f:
            if new:
                f.write("\t".join(TSV_COLUMNS) + "\n")
            for deliverable, sides in counts.items():
                for case, c in sides.items():
                    f.writelines(f"{a.build}\t{deliverable}\t{case}\t{where}\t{n}\n"
                                 for where, n in c.items())
            if a.cpuid_cost:
                cost = cpuid_cost(a.stepper, a.cpuid_cost)
                f.write(f"{a.build}\t{NO_PROGRAM}\t{NO_PROGRAM}\t{CPUID_NS}\t{cost:.1f}\n")
    failures = check(counts)
    for line in failures:
        print("FAILED", line)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
